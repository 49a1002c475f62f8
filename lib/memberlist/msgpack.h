// A small msgpack encoder and a generic decoder, with the settings the gossip peers use: the Go
// codec's default MsgpackHandle (no WriteExt), so text and byte strings both travel in the old
// "raw" family (fixraw, raw16, raw32; never str8 or bin), integers take their shortest form and
// nil byte slices are nil. The decoder accepts every msgpack form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ow::lib::memberlist::msgpack {

using Bytes = std::vector<uint8_t>;

class Encoder {
 public:
  explicit Encoder(Bytes& out) : out_(out) {}

  void Nil();
  void Bool(bool v);
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Str(std::string_view s);
  void Raw(std::span<const uint8_t> b);
  // A Go byte slice: empty counts as a nil slice and is written as nil.
  void BytesOrNil(std::span<const uint8_t> b);
  void MapHeader(size_t n);
  void ArrayHeader(size_t n);

 private:
  void RawHeader(size_t n);
  void Put16(uint16_t v);
  void Put32(uint32_t v);
  void Put64(uint64_t v);

  Bytes& out_;
};

// One decoded msgpack object.
struct Value {
  enum class Kind : uint8_t { kNil, kBool, kUint, kInt, kFloat, kStr, kBin, kArray, kMap, kExt };
  Kind kind = Kind::kNil;
  bool boolean = false;
  uint64_t uint = 0;  // kUint
  int64_t sint = 0;   // kInt (always negative: non-negative integers decode as kUint)
  double real = 0;    // kFloat
  Bytes bytes;        // kStr, kBin, kExt
  int8_t ext_type = 0;
  // kArray: the elements; kMap: key, value, key, value, ...
  std::vector<Value> items;

  bool IsNil() const { return kind == Kind::kNil; }
  // The value stored under a text key of a map; nullptr when absent or not a map.
  const Value* Find(std::string_view key) const;
};

// Where the decoder takes its bytes from.
class Reader {
 public:
  virtual ~Reader() = default;
  // Exactly n bytes into dst, or an error.
  virtual Result<void> Read(uint8_t* dst, size_t n) = 0;
  // At most this many bytes can still be read (SIZE_MAX: no bound known). Lengths beyond it are
  // refused before anything is allocated for them.
  virtual size_t Left() const { return SIZE_MAX; }
  // True when the Left() bytes are all at hand, so that a length within them may be allocated
  // at once; otherwise buffers grow as the bytes arrive.
  virtual bool AtHand() const { return false; }
};

class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  Result<void> Read(uint8_t* dst, size_t n) override;
  size_t Left() const override { return data_.size() - pos_; }
  bool AtHand() const override { return true; }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }
  size_t Offset() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// At most `limit` bytes of another reader; reading beyond fails with `what` in the error.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& inner, size_t limit, std::string what)
      : inner_(inner), limit_(limit), what_(std::move(what)) {}
  Result<void> Read(uint8_t* dst, size_t n) override;
  size_t Left() const override;
  bool AtHand() const override { return inner_.AtHand(); }
  size_t Consumed() const { return used_; }

 private:
  Reader& inner_;
  size_t limit_;
  size_t used_ = 0;
  std::string what_;
};

// Reads n bytes into out: refused when n is beyond what the reader can hold, and read in pieces
// from a reader whose bytes are not at hand, so that a hostile length costs nothing before the
// bytes arrive.
Result<void> ReadFull(Reader& r, uint64_t n, Bytes& out);

// The unsigned integer in the next `bytes` (at most 8) bytes, big-endian, as headers carry it.
Result<uint64_t> ReadBE(Reader& r, int bytes);

// Largest single string, most objects in one decoded value (every object is one byte of input
// at least, so the input length bounds them too) and deepest nesting this decoder takes on.
inline constexpr size_t kMaxStringBytes = 64u << 20;
inline constexpr size_t kMaxObjects = 1u << 16;
inline constexpr int kMaxDepth = 32;

// Most one value may hold in all, nested values included: bytes of its strings, and items of
// its arrays and maps (a map entry counts as two).
struct Limits {
  size_t bytes = kMaxStringBytes;
  size_t items = kMaxObjects;
};

struct FieldLimits {
  std::string_view key;
  Limits limits;
};

// What a message body, a map of fields, may hold: each listed field its own limits, the value
// under any other key (and a body that is no map) `other`, each key `key`, and at most `entries`
// entries. A length beyond them is refused as soon as it is read.
struct MapLimits {
  std::span<const FieldLimits> fields;
  Limits other;
  Limits key;
  size_t entries = 0;
};

// Decodes one object.
Result<Value> Decode(Reader& reader);
Result<Value> Decode(std::span<const uint8_t> data);
// Decodes one message body within its limits.
Result<Value> Decode(Reader& reader, const MapLimits& limits);

// Field readers for decoding Go structs from maps. A missing key or nil reads as the zero value,
// as the Go decoder leaves such fields alone.
Result<uint64_t> GetUint(const Value& map, std::string_view key, uint64_t max);
Result<int64_t> GetInt(const Value& map, std::string_view key);
Result<bool> GetBool(const Value& map, std::string_view key);
Result<std::string> GetString(const Value& map, std::string_view key);
Result<Bytes> GetBytes(const Value& map, std::string_view key);

}  // namespace ow::lib::memberlist::msgpack
