#include "lib/memberlist/messages.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <limits>
#include <numeric>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ow::lib::memberlist {
namespace {

using msgpack::Encoder;
using msgpack::Value;

// One field of a message: its Go name (the map key), the member holding it, whether an empty
// value is left out of the map (Go's "omitempty"), and the most its value may hold.
template <class M, class T>
struct Field {
  std::string_view name;
  T M::*member;
  bool omit_empty;
  msgpack::Limits limits;
};
template <class M, class T>
constexpr Field<M, T> Always(std::string_view name, T M::*member, msgpack::Limits limits) {
  return {name, member, false, limits};
}
template <class M, class T>
constexpr Field<M, T> OmitEmpty(std::string_view name, T M::*member, msgpack::Limits limits) {
  return {name, member, true, limits};
}

// What a field's value may hold. A number or a flag: nothing long is either. A node name: a host
// name is 253 bytes at most. An IP address: 16 bytes. Node metadata: the protocol's own limit.
// The protocol versions: six bytes. An ack's payload and an error text: a datagram's worth. A
// compressed buffer: as much as a state exchange may carry.
constexpr msgpack::Limits kScalar{64, 16};
constexpr msgpack::Limits kName{1024, 16};
constexpr msgpack::Limits kAddr{16, 16};
constexpr msgpack::Limits kMeta{kMetaMaxSize, kMetaMaxSize};
constexpr msgpack::Limits kVsn{16, 16};
constexpr msgpack::Limits kPayload{64 << 10, 64 << 10};
constexpr msgpack::Limits kText{64 << 10, 16};
constexpr msgpack::Limits kBuffer{kMaxPushStateBytes, msgpack::kMaxObjects};
// Fields of later protocol versions are skipped, within these limits; a body has few fields.
constexpr msgpack::Limits kUnknown{4 << 10, 256};
constexpr msgpack::Limits kKey{64, 16};
constexpr size_t kMaxFields = 64;

// The fields of each message in the order of the Go struct, which is the order they are read in.
template <class M>
struct Fields;

#define OW_ML_FIELDS(Type, ...)                                 \
  template <>                                                   \
  struct Fields<Type> {                                         \
    using S = Type;                                             \
    static constexpr auto kList = std::make_tuple(__VA_ARGS__); \
  };
OW_ML_FIELDS(Ping, Always("SeqNo", &S::seq_no, kScalar), Always("Node", &S::node, kName),
             OmitEmpty("SourceAddr", &S::source_addr, kAddr),
             OmitEmpty("SourcePort", &S::source_port, kScalar),
             OmitEmpty("SourceNode", &S::source_node, kName))
OW_ML_FIELDS(IndirectPingReq, Always("SeqNo", &S::seq_no, kScalar),
             Always("Target", &S::target, kAddr), Always("Port", &S::port, kScalar),
             Always("Node", &S::node, kName), Always("Nack", &S::nack, kScalar),
             OmitEmpty("SourceAddr", &S::source_addr, kAddr),
             OmitEmpty("SourcePort", &S::source_port, kScalar),
             OmitEmpty("SourceNode", &S::source_node, kName))
OW_ML_FIELDS(AckResp, Always("SeqNo", &S::seq_no, kScalar),
             Always("Payload", &S::payload, kPayload))
OW_ML_FIELDS(NackResp, Always("SeqNo", &S::seq_no, kScalar))
OW_ML_FIELDS(ErrResp, Always("Error", &S::error, kText))
OW_ML_FIELDS(Suspect, Always("Incarnation", &S::incarnation, kScalar),
             Always("Node", &S::node, kName), Always("From", &S::from, kName))
OW_ML_FIELDS(Alive, Always("Incarnation", &S::incarnation, kScalar),
             Always("Node", &S::node, kName), Always("Addr", &S::addr, kAddr),
             Always("Port", &S::port, kScalar), Always("Meta", &S::meta, kMeta),
             Always("Vsn", &S::vsn, kVsn))
OW_ML_FIELDS(Dead, Always("Incarnation", &S::incarnation, kScalar), Always("Node", &S::node, kName),
             Always("From", &S::from, kName))
OW_ML_FIELDS(PushPullHeader, Always("Nodes", &S::nodes, kScalar),
             Always("UserStateLen", &S::user_state_len, kScalar), Always("Join", &S::join, kScalar))
OW_ML_FIELDS(UserMsgHeader, Always("UserMsgLen", &S::user_msg_len, kScalar))
OW_ML_FIELDS(PushNodeState, Always("Name", &S::name, kName), Always("Addr", &S::addr, kAddr),
             Always("Port", &S::port, kScalar), Always("Meta", &S::meta, kMeta),
             Always("Incarnation", &S::incarnation, kScalar), Always("State", &S::state, kScalar),
             Always("Vsn", &S::vsn, kVsn))
OW_ML_FIELDS(Compress, Always("Algo", &S::algo, kScalar), Always("Buf", &S::buf, kBuffer))
#undef OW_ML_FIELDS

template <class M>
constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(Fields<M>::kList)>>;

// The fields in the byte order of their names: the Go codec writes struct maps sorted.
template <class M>
constexpr auto kWriteOrder = [] {
  const auto names =
      std::apply([](const auto&... f) { return std::array{f.name...}; }, Fields<M>::kList);
  std::array<std::size_t, kFieldCount<M>> order{};
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}();

// The limits of a message's body, from its field table.
template <class M>
const msgpack::MapLimits& MapLimitsOf() {
  static const auto kFieldLimits = std::apply(
      [](const auto&... f) {
        return std::array{msgpack::FieldLimits{f.name, f.limits}...};
      },
      Fields<M>::kList);
  static const msgpack::MapLimits kLimits{kFieldLimits, kUnknown, kKey, kMaxFields};
  return kLimits;
}

// Calls f with field `i` of the table.
template <class M, class F, std::size_t... Is>
void VisitField(std::size_t i, F&& f, std::index_sequence<Is...>) {
  ((i == Is ? f(std::get<Is>(Fields<M>::kList)) : void()), ...);
}

template <class M, class T>
bool Written(const M& m, const Field<M, T>& field) {
  if (!field.omit_empty) return true;
  const T& v = m.*field.member;
  if constexpr (std::same_as<T, std::string> || std::same_as<T, Bytes>) {
    return !v.empty();
  } else {
    return v != T{};
  }
}

void Put(Encoder& e, const std::string& v) { e.Str(v); }
void Put(Encoder& e, const Bytes& v) { e.BytesOrNil(v); }
void Put(Encoder& e, bool v) { e.Bool(v); }
void Put(Encoder& e, int64_t v) { e.Int(v); }
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void Put(Encoder& e, T v) { e.Uint(v); }

// The map of the written fields; its size is counted over the same fields that are written.
template <class M>
void EncodeFields(const M& m, Encoder& e) {
  constexpr auto kIndices = std::make_index_sequence<kFieldCount<M>>();
  std::size_t n = 0;
  std::apply([&](const auto&... f) { n = (std::size_t{0} + ... + (Written(m, f) ? 1 : 0)); },
             Fields<M>::kList);
  e.MapHeader(n);
  for (std::size_t i : kWriteOrder<M>) {
    VisitField<M>(
        i,
        [&](const auto& field) {
          if (!Written(m, field)) return;
          e.Str(field.name);
          Put(e, m.*field.member);
        },
        kIndices);
  }
}

Result<std::string> Get(const Value& v, std::string_view key, std::string*) {
  return msgpack::GetString(v, key);
}
Result<Bytes> Get(const Value& v, std::string_view key, Bytes*) {
  return msgpack::GetBytes(v, key);
}
Result<bool> Get(const Value& v, std::string_view key, bool*) { return msgpack::GetBool(v, key); }
Result<int64_t> Get(const Value& v, std::string_view key, int64_t*) {
  return msgpack::GetInt(v, key);
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) Result<uint64_t> Get(const Value& v, std::string_view key, T*) {
  return msgpack::GetUint(v, key, std::numeric_limits<T>::max());
}

// Reads the fields in table order; the first field that fails names the error.
template <class M>
Result<void> DecodeFields(const Value& v, M& m) {
  if (v.kind != Value::Kind::kMap && v.kind != Value::Kind::kNil) {
    return Fail("msgpack: message body is not a map");
  }
  Result<void> result;
  auto read = [&](const auto& field) {
    if (!result) return;
    auto& dst = m.*field.member;
    using T = std::remove_reference_t<decltype(dst)>;
    auto got = Get(v, field.name, static_cast<T*>(nullptr));
    if (!got) {
      result = std::unexpected(std::move(got.error()));
      return;
    }
    dst = static_cast<T>(std::move(*got));
  };
  std::apply([&](const auto&... f) { (read(f), ...); }, Fields<M>::kList);
  return result;
}

}  // namespace

#define OW_ML_CODEC(Type)                                                         \
  void EncodeBody(const Type& m, Encoder& e) { EncodeFields(m, e); }              \
  Result<void> DecodeBody(const Value& v, Type& m) { return DecodeFields(v, m); } \
  const msgpack::MapLimits& BodyLimits(const Type&) { return MapLimitsOf<Type>(); }
OW_ML_CODEC(Ping)
OW_ML_CODEC(IndirectPingReq)
OW_ML_CODEC(AckResp)
OW_ML_CODEC(NackResp)
OW_ML_CODEC(ErrResp)
OW_ML_CODEC(Suspect)
OW_ML_CODEC(Alive)
OW_ML_CODEC(Dead)
OW_ML_CODEC(PushPullHeader)
OW_ML_CODEC(UserMsgHeader)
OW_ML_CODEC(PushNodeState)
OW_ML_CODEC(Compress)
#undef OW_ML_CODEC

}  // namespace ow::lib::memberlist
