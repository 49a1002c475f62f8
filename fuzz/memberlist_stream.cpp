// Gossip streams as the member's stream handler reads them: the label header, an encrypted or
// compressed envelope, then a push/pull exchange (header, node states, user state), a user
// message, a ping or an error answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/memberlist/messages.h"
#include "lib/memberlist/msgpack.h"
#include "lib/memberlist/security.h"
#include "lib/memberlist/socket.h"
#include "lib/memberlist/wire.h"

namespace ml = ow::lib::memberlist;
namespace mp = ow::lib::memberlist::msgpack;

namespace {

// A length from the stream is read in pieces, as the member does, so that it cannot make us
// allocate before the bytes are there.
bool ReadN(mp::Reader& r, uint64_t n, ml::Bytes& out) {
  out.clear();
  while (out.size() < n) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(1 << 20, n - out.size()));
    const size_t old = out.size();
    out.resize(old + take);
    if (!r.Read(out.data() + old, take)) return false;
  }
  return true;
}

void Body(ml::MessageType type, mp::Reader& r) {
  switch (type) {
    case ml::MessageType::kPushPull: {
      auto header = ml::DecodeFrom<ml::PushPullHeader>(r);
      if (!header || header->nodes < 0 || header->user_state_len < 0) return;
      for (int64_t i = 0; i < header->nodes; ++i) {
        auto s = ml::DecodeFrom<ml::PushNodeState>(r);
        if (!s) return;
        (void)ml::JoinHostPort(ml::IPString(s->addr), s->port);
      }
      ml::Bytes user;
      if (header->user_state_len > 0) ReadN(r, static_cast<uint64_t>(header->user_state_len), user);
      return;
    }
    case ml::MessageType::kUser: {
      auto header = ml::DecodeFrom<ml::UserMsgHeader>(r);
      ml::Bytes msg;
      if (header && header->user_msg_len > 0) {
        ReadN(r, static_cast<uint64_t>(header->user_msg_len), msg);
      }
      return;
    }
    case ml::MessageType::kPing:
      (void)ml::DecodeFrom<ml::Ping>(r);
      return;
    case ml::MessageType::kAckResp:
      (void)ml::DecodeFrom<ml::AckResp>(r);
      return;
    case ml::MessageType::kErr:
      (void)ml::DecodeFrom<ml::ErrResp>(r);
      return;
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<ml::Bytes> keys{ml::Bytes(32, 0x42)};
  mp::SpanReader conn(std::span<const uint8_t>(data, size));
  uint8_t type = 0;
  std::string label;
  if (!conn.Read(&type, 1)) return 0;
  if (type == static_cast<uint8_t>(ml::MessageType::kHasLabel)) {
    uint8_t n = 0;
    if (!conn.Read(&n, 1) || n < 1) return 0;
    label.resize(n);
    if (!conn.Read(reinterpret_cast<uint8_t*>(label.data()), n) || !conn.Read(&type, 1)) return 0;
  }

  mp::Reader* reader = &conn;
  ml::Bytes body;
  std::optional<mp::SpanReader> inner;
  if (type == static_cast<uint8_t>(ml::MessageType::kEncrypt)) {
    ml::Bytes header{type, 0, 0, 0, 0};
    if (!conn.Read(header.data() + 1, 4)) return 0;
    const uint32_t more = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) |
                          (uint32_t{header[3]} << 8) | header[4];
    ml::Bytes cipher;
    if (more > ml::kMaxPushStateBytes || !ReadN(conn, more, cipher)) return 0;
    header.insert(header.end(), label.begin(), label.end());
    auto plain = ml::DecryptPayload(keys, cipher, header);
    if (!plain || plain->empty()) return 0;
    type = (*plain)[0];
    body.assign(plain->begin() + 1, plain->end());
    reader = &inner.emplace(body);
  }
  if (type == static_cast<uint8_t>(ml::MessageType::kCompress)) {
    auto c = ml::DecodeFrom<ml::Compress>(*reader);
    if (!c) return 0;
    auto unpacked = ml::DecompressBuffer(*c);
    if (!unpacked || unpacked->empty()) return 0;
    type = (*unpacked)[0];
    body.assign(unpacked->begin() + 1, unpacked->end());
    reader = &inner.emplace(body);
  }
  Body(static_cast<ml::MessageType>(type), *reader);
  return 0;
}
