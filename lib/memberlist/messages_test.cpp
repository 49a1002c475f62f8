// Message bodies byte for byte as recorded, and what decoding makes of wrong fields.
#include "lib/memberlist/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/hex.h"

namespace ow::lib::memberlist {
namespace {

// Pins the wire form of the message bodies against two golden files, one holding encodings and one
// holding decoding outcomes. Messages() lists the samples, and Enc turns each into hex plus a
// function that decodes and encodes it again. Kinds() lists the keys of each message, which
// Refusals() crosses with values of unfitting type or range. Each golden file is compared as one
// whole text, so adding, dropping or reordering a sample changes the file it is checked against.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Holds samples of different message types in one vector: the type survives only inside the
// function pointer, which Enc fills in for its own M.
struct Encoded {
  std::string name;
  std::string hex;
  // Decodes the body and encodes it again.
  std::string (*again)(std::span<const uint8_t> body);
};

template <class M>
Encoded Enc(std::string name, MessageType type, const M& m) {
  // The lambda captures nothing, because only then does it convert to the plain function pointer
  // in Encoded. It therefore takes the message type from the first byte instead of from `type`.
  return {std::move(name), HexEncode(Encode(type, m)), [](std::span<const uint8_t> body) {
            // Decode expects the bytes after the type byte, so that byte is skipped here; body
            // must hold at least one byte.
            auto d = Decode<M>(body.subspan(1));
            if (!d) return "error " + d.error().Text();
            return HexEncode(Encode(static_cast<MessageType>(body[0]), *d));
          }};
}

std::vector<Encoded> Messages() {
  const Bytes ip4 = {127, 0, 0, 1};
  // 16 bytes, exactly the most an address field may hold.
  const Bytes ip6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes vsn = {1, 5, 2, 2, 5, 4};
  const std::string long_name(40, 'n');  // past the fixraw range
  const Bytes long_meta(300, 0xab);      // a raw16 length
  // The source fields of a ping are left out when empty, so ping.empty is a map of two entries,
  // each *_only sample one of three, and ping.source one of five. PushNodeState has no message
  // type of its own; its samples borrow kPushPull, which decoding does not look at.
  return {
      Enc("ping.empty", MessageType::kPing, Ping{}),
      Enc("ping.plain", MessageType::kPing, Ping{7, "node-a", {}, 0, ""}),
      Enc("ping.source", MessageType::kPing, Ping{4294967295u, "a", ip4, 7946, "b"}),
      Enc("ping.addr_only", MessageType::kPing, Ping{1, "a", ip6, 0, ""}),
      Enc("ping.port_only", MessageType::kPing, Ping{1, "a", {}, 65535, ""}),
      Enc("ping.node_only", MessageType::kPing, Ping{1, "a", {}, 0, long_name}),
      Enc("indirect.empty", MessageType::kIndirectPing, IndirectPingReq{}),
      Enc("indirect.full", MessageType::kIndirectPing,
          IndirectPingReq{300, ip4, 7946, "target", true, ip6, 1, "me"}),
      Enc("indirect.no_source", MessageType::kIndirectPing,
          IndirectPingReq{65536, ip6, 0, "t", false, {}, 0, ""}),
      Enc("ack.empty", MessageType::kAckResp, AckResp{}),
      Enc("ack.payload", MessageType::kAckResp, AckResp{128, long_meta}),
      Enc("nack", MessageType::kNackResp, NackResp{42}),
      Enc("err", MessageType::kErr, ErrResp{"remote error: \xff"}),
      Enc("suspect", MessageType::kSuspect, Suspect{9, "n", "from"}),
      Enc("alive.empty", MessageType::kAlive, Alive{}),
      Enc("alive.full", MessageType::kAlive, Alive{70000, long_name, ip4, 7946, long_meta, vsn}),
      Enc("dead", MessageType::kDead, Dead{0, "n", "n"}),
      Enc("pushpull", MessageType::kPushPull, PushPullHeader{3, 70000, true}),
      Enc("pushpull.negative", MessageType::kPushPull, PushPullHeader{-1, -40000, false}),
      Enc("user", MessageType::kUser, UserMsgHeader{5000000000}),
      Enc("node.empty", MessageType::kPushPull, PushNodeState{}),
      Enc("node.full", MessageType::kPushPull,
          PushNodeState{"name", ip6, 65535, B("meta"), 1, 2, vsn}),
      Enc("node.left", MessageType::kPushPull, PushNodeState{"x", ip4, 1, {}, 0, -3, {}}),
      Enc("compress", MessageType::kCompress, Compress{0, long_meta}),
      Enc("compress.empty", MessageType::kCompress, Compress{255, {}}),
  };
}

const std::string kTestdata = std::string(OW_SOURCE_DIR) + "/lib/memberlist/testdata/";

// A file that can't be opened reads as an empty string, so the comparison fails instead of the
// read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One "name hex" line a message.
std::string Encodings() {
  std::string out;
  for (const auto& m : Messages()) out += m.name + " " + m.hex + "\n";
  return out;
}

TEST(MessagesTest, BodiesAreTheRecordedBytes) {
  EXPECT_EQ(Encodings(), ReadFile(kTestdata + "messages.golden"));
  // The golden text checks encoding; this loop checks that decoding loses nothing, since a dropped
  // or altered field would change the second encoding.
  for (const auto& m : Messages()) {
    Bytes bytes;
    // Two hex digits make one byte: "2a" gives 42.
    for (size_t k = 0; k + 1 < m.hex.size(); k += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(m.hex.substr(k, 2), nullptr, 16)));
    }
    // If decoding fails, again() returns the error text, which then shows up in the mismatch.
    EXPECT_EQ(m.again(bytes), m.hex) << m.name;
  }
}

// A body whose listed keys hold `value` (written by `put`).
Bytes BodyWith(const std::vector<std::string>& keys, void (*put)(msgpack::Encoder&)) {
  // No type byte here, unlike in Encode: Outcome passes the result to Decode as it is.
  Bytes out;
  msgpack::Encoder e(out);
  // The header promises one pair for each key, so the loop below must write exactly that many.
  e.MapHeader(keys.size());
  for (const auto& k : keys) {
    e.Str(k);
    put(e);
  }
  return out;
}

template <class M>
std::string Outcome(const Bytes& body) {
  auto d = Decode<M>(body);
  if (!d) return "error " + d.error().Text();
  return "ok";
}

struct Kind {
  std::string name;
  std::vector<std::string> keys;
  std::string (*outcome)(const Bytes&);
};

// Keys stand in sorted order, as the encoder writes them, not in the order they are read. For a
// ping, Node comes first in the bytes but SeqNo is read first, so an all-keys line names SeqNo if
// its value is refused.
std::vector<Kind> Kinds() {
  return {
      {"ping", {"Node", "SeqNo", "SourceAddr", "SourceNode", "SourcePort"}, Outcome<Ping>},
      {"indirect",
       {"Nack", "Node", "Port", "SeqNo", "SourceAddr", "SourceNode", "SourcePort", "Target"},
       Outcome<IndirectPingReq>},
      {"ack", {"Payload", "SeqNo"}, Outcome<AckResp>},
      {"nack", {"SeqNo"}, Outcome<NackResp>},
      {"err", {"Error"}, Outcome<ErrResp>},
      {"suspect", {"From", "Incarnation", "Node"}, Outcome<Suspect>},
      {"alive", {"Addr", "Incarnation", "Meta", "Node", "Port", "Vsn"}, Outcome<Alive>},
      {"dead", {"From", "Incarnation", "Node"}, Outcome<Dead>},
      {"pushpull", {"Join", "Nodes", "UserStateLen"}, Outcome<PushPullHeader>},
      {"user", {"UserMsgLen"}, Outcome<UserMsgHeader>},
      {"node",
       {"Addr", "Incarnation", "Meta", "Name", "Port", "State", "Vsn"},
       Outcome<PushNodeState>},
      {"compress", {"Algo", "Buf"}, Outcome<Compress>},
  };
}

// Each key alone, and all keys at once, holding each value; the first refusal is the one
// named, so the all-keys lines fix the order in which fields are read.
std::string Refusals() {
  // The numbers sit one past the top of uint8_t, uint16_t, uint32_t and int64_t: 256 is too much
  // for Algo but fits a port, while 65536 is too much for a port but fits SeqNo.
  const std::pair<std::string_view, void (*)(msgpack::Encoder&)> values[] = {
      {"array", [](msgpack::Encoder& e) { e.ArrayHeader(0); }},
      {"text", [](msgpack::Encoder& e) { e.Str("x"); }},
      {"true", [](msgpack::Encoder& e) { e.Bool(true); }},
      {"-1", [](msgpack::Encoder& e) { e.Int(-1); }},
      {"256", [](msgpack::Encoder& e) { e.Uint(256); }},
      {"65536", [](msgpack::Encoder& e) { e.Uint(65536); }},
      {"2^32", [](msgpack::Encoder& e) { e.Uint(4294967296ull); }},
      {"2^63", [](msgpack::Encoder& e) { e.Uint(9223372036854775808ull); }},
  };
  std::string out;
  for (const Kind& k : Kinds()) {
    for (const auto& [value_name, put] : values) {
      for (const auto& key : k.keys) {
        out += k.name + " " + key + "=" + std::string(value_name) + ": " +
               k.outcome(BodyWith({key}, put)) + "\n";
      }
      out += k.name + " all=" + std::string(value_name) + ": " + k.outcome(BodyWith(k.keys, put)) +
             "\n";
    }
  }
  return out;
}

// The recorded lines include the error text, so rewording a decoding error changes the golden file
// too.
TEST(MessagesTest, DecodingRefusesAsRecorded) {
  EXPECT_EQ(Refusals(), ReadFile(kTestdata + "refusals.golden"));
}

}  // namespace
}  // namespace ow::lib::memberlist
