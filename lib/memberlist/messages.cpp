#include "lib/memberlist/messages.h"

#include <limits>

namespace ow::lib::memberlist {

using msgpack::Encoder;
using msgpack::Value;

// Keys are written in the byte order of the Go field names, as the Go codec sorts them.

void EncodeBody(const Ping& m, Encoder& e) {
  size_t n = 2 + (m.source_addr.empty() ? 0 : 1) + (m.source_node.empty() ? 0 : 1) +
             (m.source_port == 0 ? 0 : 1);
  e.MapHeader(n);
  e.Str("Node");
  e.Str(m.node);
  e.Str("SeqNo");
  e.Uint(m.seq_no);
  if (!m.source_addr.empty()) {
    e.Str("SourceAddr");
    e.Raw(m.source_addr);
  }
  if (!m.source_node.empty()) {
    e.Str("SourceNode");
    e.Str(m.source_node);
  }
  if (m.source_port != 0) {
    e.Str("SourcePort");
    e.Uint(m.source_port);
  }
}

void EncodeBody(const IndirectPingReq& m, Encoder& e) {
  size_t n = 5 + (m.source_addr.empty() ? 0 : 1) + (m.source_node.empty() ? 0 : 1) +
             (m.source_port == 0 ? 0 : 1);
  e.MapHeader(n);
  e.Str("Nack");
  e.Bool(m.nack);
  e.Str("Node");
  e.Str(m.node);
  e.Str("Port");
  e.Uint(m.port);
  e.Str("SeqNo");
  e.Uint(m.seq_no);
  if (!m.source_addr.empty()) {
    e.Str("SourceAddr");
    e.Raw(m.source_addr);
  }
  if (!m.source_node.empty()) {
    e.Str("SourceNode");
    e.Str(m.source_node);
  }
  if (m.source_port != 0) {
    e.Str("SourcePort");
    e.Uint(m.source_port);
  }
  e.Str("Target");
  e.BytesOrNil(m.target);
}

void EncodeBody(const AckResp& m, Encoder& e) {
  e.MapHeader(2);
  e.Str("Payload");
  e.BytesOrNil(m.payload);
  e.Str("SeqNo");
  e.Uint(m.seq_no);
}

void EncodeBody(const NackResp& m, Encoder& e) {
  e.MapHeader(1);
  e.Str("SeqNo");
  e.Uint(m.seq_no);
}

void EncodeBody(const ErrResp& m, Encoder& e) {
  e.MapHeader(1);
  e.Str("Error");
  e.Str(m.error);
}

namespace {

// Suspect and Dead carry the same fields.
template <typename Report>
void EncodeReport(const Report& m, Encoder& e) {
  e.MapHeader(3);
  e.Str("From");
  e.Str(m.from);
  e.Str("Incarnation");
  e.Uint(m.incarnation);
  e.Str("Node");
  e.Str(m.node);
}

}  // namespace

void EncodeBody(const Suspect& m, Encoder& e) { EncodeReport(m, e); }

void EncodeBody(const Alive& m, Encoder& e) {
  e.MapHeader(6);
  e.Str("Addr");
  e.BytesOrNil(m.addr);
  e.Str("Incarnation");
  e.Uint(m.incarnation);
  e.Str("Meta");
  e.BytesOrNil(m.meta);
  e.Str("Node");
  e.Str(m.node);
  e.Str("Port");
  e.Uint(m.port);
  e.Str("Vsn");
  e.BytesOrNil(m.vsn);
}

void EncodeBody(const Dead& m, Encoder& e) { EncodeReport(m, e); }

void EncodeBody(const PushPullHeader& m, Encoder& e) {
  e.MapHeader(3);
  e.Str("Join");
  e.Bool(m.join);
  e.Str("Nodes");
  e.Int(m.nodes);
  e.Str("UserStateLen");
  e.Int(m.user_state_len);
}

void EncodeBody(const UserMsgHeader& m, Encoder& e) {
  e.MapHeader(1);
  e.Str("UserMsgLen");
  e.Int(m.user_msg_len);
}

void EncodeBody(const PushNodeState& m, Encoder& e) {
  e.MapHeader(7);
  e.Str("Addr");
  e.BytesOrNil(m.addr);
  e.Str("Incarnation");
  e.Uint(m.incarnation);
  e.Str("Meta");
  e.BytesOrNil(m.meta);
  e.Str("Name");
  e.Str(m.name);
  e.Str("Port");
  e.Uint(m.port);
  e.Str("State");
  e.Int(m.state);
  e.Str("Vsn");
  e.BytesOrNil(m.vsn);
}

void EncodeBody(const Compress& m, Encoder& e) {
  e.MapHeader(2);
  e.Str("Algo");
  e.Uint(m.algo);
  e.Str("Buf");
  e.BytesOrNil(m.buf);
}

namespace {

constexpr uint64_t kU8 = std::numeric_limits<uint8_t>::max();
constexpr uint64_t kU16 = std::numeric_limits<uint16_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

Result<void> RequireMap(const Value& v) {
  if (v.kind == Value::Kind::kMap || v.kind == Value::Kind::kNil) return {};
  return Fail("msgpack: message body is not a map");
}

// Assigns a decoded field or returns its error from the enclosing function.
#define OW_ML_FIELD(dst, expr)                                                 \
  do {                                                                         \
    auto r_ = (expr);                                                          \
    if (!r_) return std::unexpected(std::move(r_.error()));                    \
    dst = static_cast<std::remove_reference_t<decltype(dst)>>(std::move(*r_)); \
  } while (0)

}  // namespace

Result<void> DecodeBody(const Value& v, Ping& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.seq_no, msgpack::GetUint(v, "SeqNo", kU32));
  OW_ML_FIELD(m.node, msgpack::GetString(v, "Node"));
  OW_ML_FIELD(m.source_addr, msgpack::GetBytes(v, "SourceAddr"));
  OW_ML_FIELD(m.source_port, msgpack::GetUint(v, "SourcePort", kU16));
  OW_ML_FIELD(m.source_node, msgpack::GetString(v, "SourceNode"));
  return {};
}

Result<void> DecodeBody(const Value& v, IndirectPingReq& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.seq_no, msgpack::GetUint(v, "SeqNo", kU32));
  OW_ML_FIELD(m.target, msgpack::GetBytes(v, "Target"));
  OW_ML_FIELD(m.port, msgpack::GetUint(v, "Port", kU16));
  OW_ML_FIELD(m.node, msgpack::GetString(v, "Node"));
  OW_ML_FIELD(m.nack, msgpack::GetBool(v, "Nack"));
  OW_ML_FIELD(m.source_addr, msgpack::GetBytes(v, "SourceAddr"));
  OW_ML_FIELD(m.source_port, msgpack::GetUint(v, "SourcePort", kU16));
  OW_ML_FIELD(m.source_node, msgpack::GetString(v, "SourceNode"));
  return {};
}

Result<void> DecodeBody(const Value& v, AckResp& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.seq_no, msgpack::GetUint(v, "SeqNo", kU32));
  OW_ML_FIELD(m.payload, msgpack::GetBytes(v, "Payload"));
  return {};
}

Result<void> DecodeBody(const Value& v, NackResp& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.seq_no, msgpack::GetUint(v, "SeqNo", kU32));
  return {};
}

Result<void> DecodeBody(const Value& v, ErrResp& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.error, msgpack::GetString(v, "Error"));
  return {};
}

namespace {

template <typename Report>
Result<void> DecodeReport(const Value& v, Report& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.incarnation, msgpack::GetUint(v, "Incarnation", kU32));
  OW_ML_FIELD(m.node, msgpack::GetString(v, "Node"));
  OW_ML_FIELD(m.from, msgpack::GetString(v, "From"));
  return {};
}

}  // namespace

Result<void> DecodeBody(const Value& v, Suspect& m) { return DecodeReport(v, m); }

Result<void> DecodeBody(const Value& v, Alive& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.incarnation, msgpack::GetUint(v, "Incarnation", kU32));
  OW_ML_FIELD(m.node, msgpack::GetString(v, "Node"));
  OW_ML_FIELD(m.addr, msgpack::GetBytes(v, "Addr"));
  OW_ML_FIELD(m.port, msgpack::GetUint(v, "Port", kU16));
  OW_ML_FIELD(m.meta, msgpack::GetBytes(v, "Meta"));
  OW_ML_FIELD(m.vsn, msgpack::GetBytes(v, "Vsn"));
  return {};
}

Result<void> DecodeBody(const Value& v, Dead& m) { return DecodeReport(v, m); }

Result<void> DecodeBody(const Value& v, PushPullHeader& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.nodes, msgpack::GetInt(v, "Nodes"));
  OW_ML_FIELD(m.user_state_len, msgpack::GetInt(v, "UserStateLen"));
  OW_ML_FIELD(m.join, msgpack::GetBool(v, "Join"));
  return {};
}

Result<void> DecodeBody(const Value& v, UserMsgHeader& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.user_msg_len, msgpack::GetInt(v, "UserMsgLen"));
  return {};
}

Result<void> DecodeBody(const Value& v, PushNodeState& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.name, msgpack::GetString(v, "Name"));
  OW_ML_FIELD(m.addr, msgpack::GetBytes(v, "Addr"));
  OW_ML_FIELD(m.port, msgpack::GetUint(v, "Port", kU16));
  OW_ML_FIELD(m.meta, msgpack::GetBytes(v, "Meta"));
  OW_ML_FIELD(m.incarnation, msgpack::GetUint(v, "Incarnation", kU32));
  OW_ML_FIELD(m.state, msgpack::GetInt(v, "State"));
  OW_ML_FIELD(m.vsn, msgpack::GetBytes(v, "Vsn"));
  return {};
}

Result<void> DecodeBody(const Value& v, Compress& m) {
  if (auto ok = RequireMap(v); !ok) return ok;
  OW_ML_FIELD(m.algo, msgpack::GetUint(v, "Algo", kU8));
  OW_ML_FIELD(m.buf, msgpack::GetBytes(v, "Buf"));
  return {};
}

#undef OW_ML_FIELD

}  // namespace ow::lib::memberlist
