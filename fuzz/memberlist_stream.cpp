// Gossip streams through the member's own connection handler: the label header, an encrypted
// envelope (unencrypted ones are let through too) and a compressed one, then a push/pull
// exchange that the member answers with its own state and merges (node states, protocol check,
// user state), a user message, a ping or anything else. The connection is a socket pair: the
// member's answers stay in the process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fuzz/memberlist_recorder.h"
#include "lib/memberlist/messages.h"
#include "tests/support/memberlist_harness_testing.h"

namespace ml = ow::lib::memberlist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto recorder = std::make_shared<ow::fuzz::MemberlistRecorder>(ml::Bytes{'{', '}'});
  ml::Config config;
  config.name = "fuzz";
  config.secret_key = ml::Bytes(32, 0x42);
  config.gossip_verify_incoming = false;
  // Answers go out uncompressed: compressing them is no reading of input, and costs a run more
  // than the rest of it. Compressed input is read all the same.
  config.enable_compression = false;
  // A stream that ends early must not hold the input long.
  config.tcp_timeout = std::chrono::seconds(2);
  // The member expects the label the stream carries, so that labelled streams get further.
  if (size >= 2 && data[0] == static_cast<uint8_t>(ml::MessageType::kHasLabel) &&
      size >= 2u + data[1]) {
    config.label.assign(reinterpret_cast<const char*>(data) + 2, data[1]);
  }
  config.delegate = recorder;
  config.events = recorder;
  auto member = ml::MemberHarness::New(std::move(config));
  if (!member) return 0;
  (void)(*member)->Stream(std::span<const uint8_t>(data, size));
  (*member)->FlushEvents();
  return 0;
}
