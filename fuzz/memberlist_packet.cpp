// Gossip packets as the member's packet listener takes them apart: the label, the encryption
// (with verification off, so plaintext still gets through), the checksum, compound and
// compressed messages nested a few levels, and the body of every message type.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/memberlist/messages.h"
#include "lib/memberlist/security.h"
#include "lib/memberlist/socket.h"
#include "lib/memberlist/wire.h"

namespace ml = ow::lib::memberlist;

namespace {

constexpr int kMaxDepth = 4;  // as the member's own limit

void Address(const ml::Bytes& ip, uint16_t port) { (void)ml::JoinHostPort(ml::IPString(ip), port); }

void Command(std::span<const uint8_t> buf, int depth) {
  if (buf.empty() || depth > kMaxDepth) return;
  const auto type = static_cast<ml::MessageType>(buf[0]);
  buf = buf.subspan(1);
  switch (type) {
    case ml::MessageType::kCompound:
      if (auto parts = ml::DecodeCompoundMessage(buf)) {
        for (auto part : parts->parts) Command(part, depth + 1);
      }
      return;
    case ml::MessageType::kCompress:
      if (auto payload = ml::DecompressPayload(buf)) Command(*payload, depth + 1);
      return;
    case ml::MessageType::kPing:
      if (auto p = ml::Decode<ml::Ping>(buf)) Address(p->source_addr, p->source_port);
      return;
    case ml::MessageType::kIndirectPing:
      if (auto p = ml::Decode<ml::IndirectPingReq>(buf)) {
        Address(p->target, p->port);
        Address(p->source_addr, p->source_port);
      }
      return;
    case ml::MessageType::kAckResp:
      (void)ml::Decode<ml::AckResp>(buf);
      return;
    case ml::MessageType::kNackResp:
      (void)ml::Decode<ml::NackResp>(buf);
      return;
    case ml::MessageType::kSuspect:
      (void)ml::Decode<ml::Suspect>(buf);
      return;
    case ml::MessageType::kAlive:
      if (auto a = ml::Decode<ml::Alive>(buf)) Address(a->addr, a->port);
      return;
    case ml::MessageType::kDead:
      (void)ml::Decode<ml::Dead>(buf);
      return;
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<ml::Bytes> keys{ml::Bytes(16, 0x42)};
  auto labeled = ml::RemoveLabelHeaderFromPacket(std::span<const uint8_t>(data, size));
  if (!labeled) return 0;
  std::span<const uint8_t> msg = labeled->rest;
  const auto* label = reinterpret_cast<const uint8_t*>(labeled->label.data());
  auto plain =
      ml::DecryptPayload(keys, msg, std::span<const uint8_t>(label, labeled->label.size()));
  if (plain) msg = *plain;
  // The checksum is computed but not required to match: mutated bodies still reach the decoders.
  if (msg.size() >= 5 && msg[0] == static_cast<uint8_t>(ml::MessageType::kHasCrc)) {
    (void)ml::Crc32(msg.subspan(5));
    msg = msg.subspan(5);
  }
  Command(msg, 0);
  return 0;
}
