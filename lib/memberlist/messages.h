// The protocol's messages. Each travels as one type byte followed by the msgpack map of its
// fields, keyed by the Go field names in sorted order (as the Go codec writes struct maps).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/memberlist/msgpack.h"

namespace ow::lib::memberlist {

using Bytes = std::vector<uint8_t>;

enum class MessageType : uint8_t {
  kPing = 0,
  kIndirectPing = 1,
  kAckResp = 2,
  kSuspect = 3,
  kAlive = 4,
  kDead = 5,
  kPushPull = 6,
  kCompound = 7,
  kUser = 8,
  kCompress = 9,
  kEncrypt = 10,
  kNackResp = 11,
  kHasCrc = 12,
  kErr = 13,
  kHasLabel = 244,
};

// Versions of the core protocol this implementation understands.
inline constexpr uint8_t kProtocolVersionMin = 1;
inline constexpr uint8_t kProtocolVersion2Compatible = 2;
inline constexpr uint8_t kProtocolVersionMax = 5;

inline constexpr size_t kMetaMaxSize = 512;
inline constexpr int kCompoundHeaderOverhead = 2;
inline constexpr int kCompoundOverhead = 2;
inline constexpr int kUserMsgOverhead = 1;
inline constexpr uint32_t kMaxPushStateBytes = 20 * 1024 * 1024;
inline constexpr int kMaxPushPullRequests = 128;

// Direct probe; Node lets the target check it is the one meant.
struct Ping {
  uint32_t seq_no = 0;
  std::string node;
  Bytes source_addr;  // omitted when empty
  uint16_t source_port = 0;
  std::string source_node;
};

struct IndirectPingReq {
  uint32_t seq_no = 0;
  Bytes target;
  uint16_t port = 0;
  std::string node;
  bool nack = false;
  Bytes source_addr;  // omitted when empty
  uint16_t source_port = 0;
  std::string source_node;
};

struct AckResp {
  uint32_t seq_no = 0;
  Bytes payload;
};

struct NackResp {
  uint32_t seq_no = 0;
};

struct ErrResp {
  std::string error;
};

struct Suspect {
  uint32_t incarnation = 0;
  std::string node;
  std::string from;
};

struct Alive {
  uint32_t incarnation = 0;
  std::string node;
  Bytes addr;
  uint16_t port = 0;
  Bytes meta;
  Bytes vsn;  // pmin, pmax, pcur, dmin, dmax, dcur
};

struct Dead {
  uint32_t incarnation = 0;
  std::string node;
  std::string from;  // equal to node for a voluntary leave
};

struct PushPullHeader {
  int64_t nodes = 0;
  int64_t user_state_len = 0;
  bool join = false;
};

struct UserMsgHeader {
  int64_t user_msg_len = 0;
};

struct PushNodeState {
  std::string name;
  Bytes addr;
  uint16_t port = 0;
  Bytes meta;
  uint32_t incarnation = 0;
  int64_t state = 0;
  Bytes vsn;
};

struct Compress {
  uint8_t algo = 0;  // 0: LZW
  Bytes buf;
};

void EncodeBody(const Ping& m, msgpack::Encoder& e);
void EncodeBody(const IndirectPingReq& m, msgpack::Encoder& e);
void EncodeBody(const AckResp& m, msgpack::Encoder& e);
void EncodeBody(const NackResp& m, msgpack::Encoder& e);
void EncodeBody(const ErrResp& m, msgpack::Encoder& e);
void EncodeBody(const Suspect& m, msgpack::Encoder& e);
void EncodeBody(const Alive& m, msgpack::Encoder& e);
void EncodeBody(const Dead& m, msgpack::Encoder& e);
void EncodeBody(const PushPullHeader& m, msgpack::Encoder& e);
void EncodeBody(const UserMsgHeader& m, msgpack::Encoder& e);
void EncodeBody(const PushNodeState& m, msgpack::Encoder& e);
void EncodeBody(const Compress& m, msgpack::Encoder& e);

Result<void> DecodeBody(const msgpack::Value& v, Ping& m);
Result<void> DecodeBody(const msgpack::Value& v, IndirectPingReq& m);
Result<void> DecodeBody(const msgpack::Value& v, AckResp& m);
Result<void> DecodeBody(const msgpack::Value& v, NackResp& m);
Result<void> DecodeBody(const msgpack::Value& v, ErrResp& m);
Result<void> DecodeBody(const msgpack::Value& v, Suspect& m);
Result<void> DecodeBody(const msgpack::Value& v, Alive& m);
Result<void> DecodeBody(const msgpack::Value& v, Dead& m);
Result<void> DecodeBody(const msgpack::Value& v, PushPullHeader& m);
Result<void> DecodeBody(const msgpack::Value& v, UserMsgHeader& m);
Result<void> DecodeBody(const msgpack::Value& v, PushNodeState& m);
Result<void> DecodeBody(const msgpack::Value& v, Compress& m);

// What each body may hold, field by field (lengths past a field's limits are refused as soon as
// they are read).
const msgpack::MapLimits& BodyLimits(const Ping&);
const msgpack::MapLimits& BodyLimits(const IndirectPingReq&);
const msgpack::MapLimits& BodyLimits(const AckResp&);
const msgpack::MapLimits& BodyLimits(const NackResp&);
const msgpack::MapLimits& BodyLimits(const ErrResp&);
const msgpack::MapLimits& BodyLimits(const Suspect&);
const msgpack::MapLimits& BodyLimits(const Alive&);
const msgpack::MapLimits& BodyLimits(const Dead&);
const msgpack::MapLimits& BodyLimits(const PushPullHeader&);
const msgpack::MapLimits& BodyLimits(const UserMsgHeader&);
const msgpack::MapLimits& BodyLimits(const PushNodeState&);
const msgpack::MapLimits& BodyLimits(const Compress&);

// The type byte followed by the body.
template <class M>
Bytes Encode(MessageType type, const M& m) {
  Bytes out;
  out.push_back(static_cast<uint8_t>(type));
  msgpack::Encoder e(out);
  EncodeBody(m, e);
  return out;
}

// Decodes one body from a reader (a packet's rest or a stream).
template <class M>
Result<M> DecodeFrom(msgpack::Reader& r) {
  M m;
  auto v = msgpack::Decode(r, BodyLimits(m));
  if (!v) return std::unexpected(v.error());
  if (auto ok = DecodeBody(*v, m); !ok) return std::unexpected(ok.error());
  return m;
}

// Decodes a body (the bytes after the type byte).
template <class M>
Result<M> Decode(std::span<const uint8_t> body) {
  msgpack::SpanReader r(body);
  return DecodeFrom<M>(r);
}

}  // namespace ow::lib::memberlist
