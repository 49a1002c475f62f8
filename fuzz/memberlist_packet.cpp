// Gossip packets through the member's own packet path: label check, decryption (verification
// off, so plaintext gets through too), checksum, compound and compressed nesting, pings and
// indirect pings, acks and nacks, and the alive, suspect and dead messages that the handler
// thread merges into the member table, user messages included. The member binds no socket:
// its answers go nowhere.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz/memberlist_recorder.h"
#include "lib/memberlist/wire.h"
#include "tests/support/memberlist_harness_testing.h"

namespace ml = ow::lib::memberlist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto recorder = std::make_shared<ow::fuzz::MemberlistRecorder>();
  static const ml::SockAddr from = *ml::MakeSockAddr(ml::Bytes{127, 0, 0, 1}, 7947, AF_INET);
  const std::span<const uint8_t> packet(data, size);
  ml::Config config;
  config.name = "fuzz";
  config.secret_key = ml::Bytes(16, 0x42);
  config.gossip_verify_incoming = false;
  // Answers go out uncompressed: compressing them is no reading of input, and costs a run more
  // than the rest of it. Compressed input is read all the same.
  config.enable_compression = false;
  // The member expects the label the packet carries, so that labelled packets get further.
  if (auto labeled = ml::RemoveLabelHeaderFromPacket(packet)) config.label = labeled->label;
  config.delegate = recorder;
  config.events = recorder;
  auto member = ml::MemberHarness::New(std::move(config));
  if (!member) return 0;
  (*member)->Packet(packet, from);
  (*member)->FlushEvents();
  return 0;
}
