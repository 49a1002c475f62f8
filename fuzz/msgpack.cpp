// msgpack objects one after another, as a push/pull stream carries them. Whatever decodes must
// read back the same after the gossip encoder writes it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "lib/memberlist/msgpack.h"

namespace mp = ow::lib::memberlist::msgpack;

namespace {

// False for the kinds the gossip encoder never writes.
bool Encode(const mp::Value& v, mp::Encoder& e) {
  using K = mp::Value::Kind;
  switch (v.kind) {
    case K::kNil:
      e.Nil();
      return true;
    case K::kBool:
      e.Bool(v.boolean);
      return true;
    case K::kUint:
      e.Uint(v.uint);
      return true;
    case K::kInt:
      e.Int(v.sint);
      return true;
    case K::kStr:
    case K::kBin:
      e.Raw(v.bytes);
      return true;
    case K::kArray:
    case K::kMap: {
      if (v.kind == K::kArray) {
        e.ArrayHeader(v.items.size());
      } else {
        e.MapHeader(v.items.size() / 2);
      }
      for (const mp::Value& item : v.items) {
        if (!Encode(item, e)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Text and byte strings share the raw family on the wire.
bool Same(const mp::Value& a, const mp::Value& b) {
  using K = mp::Value::Kind;
  auto kind = [](K k) { return k == K::kBin ? K::kStr : k; };
  if (kind(a.kind) != kind(b.kind) || a.boolean != b.boolean || a.uint != b.uint ||
      a.sint != b.sint || a.bytes != b.bytes || a.items.size() != b.items.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  return true;
}

void Fields(const mp::Value& map) {
  for (size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const mp::Value& k = map.items[i];
    std::string_view key(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size());
    (void)mp::GetUint(map, key, 0xffff);
    (void)mp::GetInt(map, key);
    (void)mp::GetBool(map, key);
    (void)mp::GetString(map, key);
    (void)mp::GetBytes(map, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mp::SpanReader reader(std::span<const uint8_t>(data, size));
  for (int i = 0; i < 16; ++i) {
    auto v = mp::Decode(reader);
    if (!v) break;
    Fields(*v);
    mp::Bytes again;
    mp::Encoder e(again);
    if (!Encode(*v, e)) continue;
    auto back = mp::Decode(again);
    if (!back || !Same(*v, *back)) std::abort();
  }
  return 0;
}
