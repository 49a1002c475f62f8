/*
 * Writes msgpack by appending to a caller's byte vector, and decodes one object at a time from a
 * Reader into a tree of Value. A Decode call starts a fresh Budget and hands it to DecodeAt, which
 * reads a descriptor byte and recurses through DecodeMap and DecodeItems for containers. The
 * reader's position and the budgets are shared by the whole recursion, and an announced length is
 * checked against them before storage is set aside for it. The Get functions then pick typed
 * fields out of a decoded map.
 */
#include "lib/memberlist/msgpack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace ow::lib::memberlist::msgpack {

// High byte first, so 300 goes out as 01 2c. Put32 and Put64 are built on this, which settles the
// byte order for all of them.
void Encoder::Put16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void Encoder::Put32(uint32_t v) {
  Put16(static_cast<uint16_t>(v >> 16));
  Put16(static_cast<uint16_t>(v));
}

void Encoder::Put64(uint64_t v) {
  Put32(static_cast<uint32_t>(v >> 32));
  Put32(static_cast<uint32_t>(v));
}

void Encoder::Nil() { out_.push_back(0xc0); }

void Encoder::Bool(bool v) { out_.push_back(v ? 0xc3 : 0xc2); }

// The ranges are tested in ascending order, so the first that fits is the shortest form: 127 is
// the single byte 7f, 128 becomes cc 80.
void Encoder::Uint(uint64_t v) {
  if (v <= 0x7f) {
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    out_.push_back(0xcc);
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    out_.push_back(0xcd);
    Put16(static_cast<uint16_t>(v));
  } else if (v <= 0xffffffffu) {
    out_.push_back(0xce);
    Put32(static_cast<uint32_t>(v));
  } else {
    out_.push_back(0xcf);
    Put64(v);
  }
}

// Non-negative values go through Uint, so 200 is cc c8 and not a signed form. The negative ranges
// widen step by step in the same way.
void Encoder::Int(int64_t v) {
  if (v >= 0) {
    Uint(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    // The low byte of -32 to -1 is e0 to ff, which is already the one-byte negative form.
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v >= std::numeric_limits<int8_t>::min()) {
    out_.push_back(0xd0);
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v >= std::numeric_limits<int16_t>::min()) {
    out_.push_back(0xd1);
    Put16(static_cast<uint16_t>(v));
  } else if (v >= std::numeric_limits<int32_t>::min()) {
    out_.push_back(0xd2);
    Put32(static_cast<uint32_t>(v));
  } else {
    out_.push_back(0xd3);
    Put64(static_cast<uint64_t>(v));
  }
}

// There is no one-byte length form here, so 32 to 255 bytes also take the two-byte length: 32 is
// da 00 20.
void Encoder::RawHeader(size_t n) {
  if (n < 32) {
    out_.push_back(static_cast<uint8_t>(0xa0 | n));
  } else if (n < 65536) {
    out_.push_back(0xda);
    Put16(static_cast<uint16_t>(n));
  } else {
    out_.push_back(0xdb);
    Put32(static_cast<uint32_t>(n));
  }
}

void Encoder::Str(std::string_view s) {
  RawHeader(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

// The span must not point into the output vector itself, because appending the header may move
// that buffer.
void Encoder::Raw(std::span<const uint8_t> b) {
  RawHeader(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Encoder::BytesOrNil(std::span<const uint8_t> b) {
  if (b.empty()) {
    Nil();
  } else {
    Raw(b);
  }
}

// n counts entries, so the caller must follow with 2 * n objects, key before value. The encoder
// keeps no count of what comes after.
void Encoder::MapHeader(size_t n) {
  if (n < 16) {
    out_.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n < 65536) {
    out_.push_back(0xde);
    Put16(static_cast<uint16_t>(n));
  } else {
    out_.push_back(0xdf);
    Put32(static_cast<uint32_t>(n));
  }
}

void Encoder::ArrayHeader(size_t n) {
  if (n < 16) {
    out_.push_back(static_cast<uint8_t>(0x90 | n));
  } else if (n < 65536) {
    out_.push_back(0xdc);
    Put16(static_cast<uint16_t>(n));
  } else {
    out_.push_back(0xdd);
    Put32(static_cast<uint32_t>(n));
  }
}

// A linear scan in which the first of duplicate keys wins. The pointer leads into items, so it is
// valid only while this Value lives and its items are unchanged.
const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::kMap) return nullptr;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    const Value& k = items[i];
    // Keys written in the bin form match as well as text keys; a key of another kind is passed
    // over.
    if ((k.kind == Kind::kStr || k.kind == Kind::kBin) &&
        std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size()) == key) {
      return &items[i + 1];
    }
  }
  return nullptr;
}

Result<void> SpanReader::Read(uint8_t* dst, size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n could. A refused
  // read leaves the position where it was.
  if (data_.size() - pos_ < n) return Fail("unexpected EOF");
  // A zero-length read may come with null pointers, which memcpy does not allow.
  if (n > 0) std::memcpy(dst, data_.data() + pos_, n);
  pos_ += n;
  return {};
}

Result<void> LimitedReader::Read(uint8_t* dst, size_t n) {
  // used_ never exceeds limit_, so the difference cannot wrap.
  if (n > limit_ - used_)
    return Fail(what_ + " is larger than limit (" + std::to_string(limit_) + ")");
  if (auto ok = inner_.Read(dst, n); !ok) return ok;
  // Counted only after the inner read succeeds, so Consumed() leaves out a failed read.
  used_ += n;
  return {};
}

// Over a stream with no known bound the inner value is SIZE_MAX and the own limit decides.
size_t LimitedReader::Left() const { return std::min(limit_ - used_, inner_.Left()); }

Result<void> ReadFull(Reader& r, uint64_t n, Bytes& out) {
  out.clear();
  // Left() is a size_t, so a length that passes this check also fits the size_t casts below.
  if (n > r.Left()) {
    return Fail("length " + std::to_string(n) + " exceeds the " + (r.AtHand() ? "input" : "limit") +
                " (" + std::to_string(r.Left()) + " bytes)");
  }
  if (r.AtHand()) {
    out.resize(static_cast<size_t>(n));
    return r.Read(out.data(), out.size());
  }
  constexpr uint64_t kChunk = 64 << 10;
  // The size of out runs at most 64 KiB ahead of the bytes that have arrived. If a piece fails,
  // out keeps the earlier pieces and an unfilled tail, so callers must not use it after an error.
  while (out.size() < n) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(kChunk, n - out.size()));
    size_t old = out.size();
    out.resize(old + take);
    if (auto ok = r.Read(out.data() + old, take); !ok) return ok;
  }
  return {};
}

// bytes must not exceed 8, the size of buf. The bytes 01 2c give (1 << 8) | 0x2c = 300.
Result<uint64_t> ReadBE(Reader& r, int bytes) {
  uint8_t buf[8];
  if (auto ok = r.Read(buf, static_cast<size_t>(bytes)); !ok) return std::unexpected(ok.error());
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | buf[i];
  return v;
}

namespace {

// What is left of one field's limits while its value is decoded.
struct FieldBudget {
  std::string what;
  // limit stays as it was given and left counts down; the difference is what has been used, which
  // the error text needs.
  Limits limit;
  Limits left;
};

FieldBudget StartField(std::string what, const Limits& limits) {
  return FieldBudget{std::move(what), limits, limits};
}

// part selects which of the two counters to charge, bytes or items. A null field means no field
// limits apply and the charge succeeds.
Result<void> TakeFromField(FieldBudget* field, uint64_t n, size_t Limits::*part,
                           std::string_view unit) {
  if (field == nullptr) return {};
  if (n > field->left.*part) {
    // The error gives the total that would have been reached: with 510 bytes used and 255 more
    // asked for, it says 765.
    const uint64_t used = field->limit.*part - field->left.*part;
    return Fail("msgpack: field " + field->what + ": " + std::to_string(used + n) + " " +
                std::string(unit) + ", more than the limit of " +
                std::to_string(field->limit.*part));
  }
  field->left.*part -= static_cast<size_t>(n);
  return {};
}

// The overall cap comes first, then the input, then the field, and this order decides which error
// is seen when several apply. The field is charged before its bytes are read.
Result<void> ReadBytes(Reader& r, uint64_t n, Bytes& out, FieldBudget* field) {
  if (n > kMaxStringBytes) return Fail("msgpack: string of " + std::to_string(n) + " bytes");
  if (n > r.Left()) {
    return Fail("msgpack: string of " + std::to_string(n) + " bytes exceeds the input");
  }
  if (auto ok = TakeFromField(field, n, &Limits::bytes, "bytes"); !ok) return ok;
  return ReadFull(r, n, out);
}

// What one Decode call may still create.
struct Budget {
  // Counts down over the whole decode, nested containers included, and is never refilled. The
  // outermost object is not charged.
  size_t objects = kMaxObjects;
  // The limits of the message body being decoded, if any.
  const MapLimits* body = nullptr;
};

Result<Value> DecodeAt(Reader& r, int depth, Budget& budget, FieldBudget* field);

// Charges a container for its direct items as soon as its header is read; nested containers pay
// for their own when they are reached. Maps pass twice their entry count.
Result<void> TakeItems(Reader& r, uint64_t n, Budget& budget, FieldBudget* field) {
  // Every item takes a byte at least.
  if (n > r.Left()) {
    return Fail("msgpack: container of " + std::to_string(n) + " items exceeds the input");
  }
  if (auto ok = TakeFromField(field, n, &Limits::items, "items"); !ok) return ok;
  if (n > budget.objects) return Fail("msgpack: container of " + std::to_string(n) + " items");
  budget.objects -= static_cast<size_t>(n);
  return {};
}

Result<void> DecodeItems(Reader& r, uint64_t n, int depth, Budget& budget, FieldBudget* field,
                         Value& v) {
  if (auto ok = TakeItems(r, n, budget, field); !ok) return ok;
  // A Value takes far more memory than the one input byte that vouches for it, so the reservation
  // stops at 1024 and the vector grows from there as items really decode.
  v.items.reserve(static_cast<size_t>(std::min<uint64_t>(n, 1024)));
  for (uint64_t i = 0; i < n; ++i) {
    auto item = DecodeAt(r, depth + 1, budget, field);
    if (!item) return std::unexpected(item.error());
    v.items.push_back(std::move(*item));
  }
  return {};
}

// The first listed field with this key wins. The result refers into body or its field list, which
// must outlive it.
const Limits& LimitsOfKey(const MapLimits& body, const Value& key) {
  if (key.kind == Value::Kind::kStr || key.kind == Value::Kind::kBin) {
    const std::string_view text(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    for (const FieldLimits& f : body.fields) {
      if (f.key == text) return f.limits;
    }
  }
  return body.other;
}

// The entries of a message body, each value within the limits of its field.
Result<void> DecodeBodyEntries(Reader& r, uint64_t entries, Budget& budget, Value& v) {
  // DecodeMap comes here only when budget.body is set.
  const MapLimits& body = *budget.body;
  // TakeItems checks this too, but doing it first reports a short input as such and not as too
  // many entries. Entry counts come from at most four bytes, so doubling them cannot overflow 64
  // bits.
  if (2 * entries > r.Left()) {
    return Fail("msgpack: container of " + std::to_string(2 * entries) +
                " items exceeds the input");
  }
  if (entries > body.entries) {
    return Fail("msgpack: message body of " + std::to_string(entries) +
                " entries, more than the limit of " + std::to_string(body.entries));
  }
  // The entries are charged to the overall object budget only; no field exists yet to charge them
  // to.
  if (auto ok = TakeItems(r, 2 * entries, budget, nullptr); !ok) return ok;
  v.items.reserve(static_cast<size_t>(2 * entries));
  for (uint64_t i = 0; i < entries; ++i) {
    // Each key starts with the full key limits, so a long key takes nothing from the next one.
    FieldBudget key_budget = StartField("key", body.key);
    auto key = DecodeAt(r, 1, budget, &key_budget);
    if (!key) return std::unexpected(key.error());
    const std::string name = key->kind == Value::Kind::kStr || key->kind == Value::Kind::kBin
                                 ? std::string(key->bytes.begin(), key->bytes.end())
                                 : std::string("under a key that is no string");
    // The key has to be decoded first, because it selects the limits for its value.
    FieldBudget value_budget = StartField(name, LimitsOfKey(body, *key));
    auto value = DecodeAt(r, 1, budget, &value_budget);
    if (!value) return std::unexpected(value.error());
    // Key and value are added together once both have decoded, which keeps items in the pairs that
    // Find steps through.
    v.items.push_back(std::move(*key));
    v.items.push_back(std::move(*value));
  }
  return {};
}

// A map: a message body's entries at the top of a body decode, else items as any container.
Result<void> DecodeMap(Reader& r, uint64_t entries, int depth, Budget& budget, FieldBudget* field,
                       Value& v) {
  // Only the outermost map is a message body. A map nested in a field is charged to that field
  // like other containers.
  if (depth == 0 && budget.body != nullptr) return DecodeBodyEntries(r, entries, budget, v);
  return DecodeItems(r, 2 * entries, depth, budget, field, v);
}

// Decodes one object, recursing for containers. A failed length or scalar read returns at once,
// while failures of strings and containers are kept in ok and returned at the end.
Result<Value> DecodeAt(Reader& r, int depth, Budget& budget, FieldBudget* field) {
  // The outermost object has depth 0, so a value inside 32 nested arrays still decodes and one
  // inside 33 does not. This also bounds the recursion.
  if (depth > kMaxDepth) return Fail("msgpack: nesting too deep");
  // A body that is no map takes the limits of an unknown field.
  FieldBudget whole;
  if (depth == 0 && budget.body != nullptr) {
    whole = StartField("body", budget.body->other);
    // whole lives on this frame, which outlasts the nested calls that charge it. A body that is a
    // map ignores it and starts a budget for each key and value.
    field = &whole;
  }
  uint8_t b;
  if (auto ok = r.Read(&b, 1); !ok) return std::unexpected(ok.error());
  Value v;
  using K = Value::Kind;
  auto length = [&](int bytes) { return ReadBE(r, bytes); };
  Result<void> ok;
  if (b <= 0x7f) {
    v.kind = K::kUint;
    v.uint = b;
  } else if (b >= 0xe0) {
    v.kind = K::kInt;
    // The byte is its own two's complement value: ff is -1, e0 is -32.
    v.sint = static_cast<int8_t>(b);
  } else if ((b & 0xe0) == 0xa0) {
    v.kind = K::kStr;
    ok = ReadBytes(r, b & 0x1f, v.bytes, field);
  } else if ((b & 0xf0) == 0x90) {
    v.kind = K::kArray;
    ok = DecodeItems(r, b & 0x0f, depth, budget, field, v);
  } else if ((b & 0xf0) == 0x80) {
    v.kind = K::kMap;
    ok = DecodeMap(r, b & 0x0f, depth, budget, field, v);
  } else {
    switch (b) {
      case 0xc0:
        v.kind = K::kNil;
        break;
      case 0xc2:
      case 0xc3:
        v.kind = K::kBool;
        v.boolean = b == 0xc3;
        break;
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        // The distance from cc is the power of two of the width: cc to cf read 1, 2, 4 or 8 bytes.
        auto n = length(1 << (b - 0xcc));
        if (!n) return std::unexpected(n.error());
        v.kind = K::kUint;
        v.uint = *n;
        break;
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        int bytes = 1 << (b - 0xd0);
        auto n = length(bytes);
        if (!n) return std::unexpected(n.error());
        int64_t s;
        // ReadBE does not extend the sign, so d1 ff 7f arrives as 65407; the cast to the width
        // that was read turns it into -129.
        switch (bytes) {
          case 1:
            s = static_cast<int8_t>(*n);
            break;
          case 2:
            s = static_cast<int16_t>(*n);
            break;
          case 4:
            s = static_cast<int32_t>(*n);
            break;
          default:
            s = static_cast<int64_t>(*n);
        }
        // Storing non-negative values as kUint gives each integer one kind whatever form it came
        // in, which GetUint relies on.
        if (s >= 0) {
          v.kind = K::kUint;
          v.uint = static_cast<uint64_t>(s);
        } else {
          v.kind = K::kInt;
          v.sint = s;
        }
        break;
      }
      case 0xca: {
        auto n = length(4);
        if (!n) return std::unexpected(n.error());
        v.kind = K::kFloat;
        v.real = std::bit_cast<float>(static_cast<uint32_t>(*n));
        break;
      }
      case 0xcb: {
        auto n = length(8);
        if (!n) return std::unexpected(n.error());
        v.kind = K::kFloat;
        v.real = std::bit_cast<double>(*n);
        break;
      }
      case 0xd9:
      case 0xda:
      case 0xdb: {
        auto n = length(1 << (b - 0xd9));
        if (!n) return std::unexpected(n.error());
        v.kind = K::kStr;
        ok = ReadBytes(r, *n, v.bytes, field);
        break;
      }
      case 0xc4:
      case 0xc5:
      case 0xc6: {
        auto n = length(1 << (b - 0xc4));
        if (!n) return std::unexpected(n.error());
        v.kind = K::kBin;
        ok = ReadBytes(r, *n, v.bytes, field);
        break;
      }
      case 0xdc:
      case 0xdd: {
        auto n = length(b == 0xdc ? 2 : 4);
        if (!n) return std::unexpected(n.error());
        v.kind = K::kArray;
        ok = DecodeItems(r, *n, depth, budget, field, v);
        break;
      }
      case 0xde:
      case 0xdf: {
        auto n = length(b == 0xde ? 2 : 4);
        if (!n) return std::unexpected(n.error());
        v.kind = K::kMap;
        ok = DecodeMap(r, *n, depth, budget, field, v);
        break;
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        uint64_t n;
        if (b >= 0xd4) {
          // d4 to d8 imply 1, 2, 4, 8 or 16 bytes of data; c7 to c9 carry a length of 1, 2 or 4
          // bytes instead.
          n = uint64_t{1} << (b - 0xd4);
        } else {
          auto len = length(1 << (b - 0xc7));
          if (!len) return std::unexpected(len.error());
          n = *len;
        }
        uint8_t type;
        // The type byte stands between the length and the data, and n does not include it.
        if (auto t = r.Read(&type, 1); !t) return std::unexpected(t.error());
        v.kind = K::kExt;
        v.ext_type = static_cast<int8_t>(type);
        ok = ReadBytes(r, n, v.bytes, field);
        break;
      }
      // c1 is the one byte that gets here.
      default:
        return Fail("msgpack: invalid descriptor byte " + std::to_string(b));
    }
  }
  if (!ok) return std::unexpected(ok.error());
  return v;
}

std::string FieldError(std::string_view key, std::string_view what) {
  std::string s = "msgpack: field ";
  s += key;
  s += ": ";
  s += what;
  return s;
}

}  // namespace

Result<Value> Decode(Reader& reader) {
  Budget budget;
  return DecodeAt(reader, 0, budget, nullptr);
}

// limits is kept by pointer for the length of this call, along with the field list it refers to.
Result<Value> Decode(Reader& reader, const MapLimits& limits) {
  Budget budget;
  budget.body = &limits;
  return DecodeAt(reader, 0, budget, nullptr);
}

// Stops after the first object and does not report what follows it. To go on reading, use a
// SpanReader and its Rest().
Result<Value> Decode(std::span<const uint8_t> data) {
  SpanReader r(data);
  return Decode(r);
}

// max is the largest value the caller's field can take: 70000 with a max of 0xffff is an error,
// not a truncation. A map argument that is no map reads as a missing key, so it gives zero.
Result<uint64_t> GetUint(const Value& map, std::string_view key, uint64_t max) {
  const Value* v = map.Find(key);
  if (v == nullptr || v->IsNil()) return uint64_t{0};
  if (v->kind != Value::Kind::kUint) return Fail(FieldError(key, "not an unsigned integer"));
  if (v->uint > max) return Fail(FieldError(key, "integer overflow"));
  return v->uint;
}

// Both integer kinds are accepted, since non-negative numbers are stored as kUint. Those above the
// int64_t maximum are refused.
Result<int64_t> GetInt(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  if (v == nullptr || v->IsNil()) return int64_t{0};
  if (v->kind == Value::Kind::kInt) return v->sint;
  if (v->kind == Value::Kind::kUint &&
      v->uint <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->uint);
  }
  return Fail(FieldError(key, "not an integer"));
}

// Integers are not converted, so a 1 is an error here and not true.
Result<bool> GetBool(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  if (v == nullptr || v->IsNil()) return false;
  if (v->kind != Value::Kind::kBool) return Fail(FieldError(key, "not a boolean"));
  return v->boolean;
}

// Accepts both string kinds and copies the bytes as they are, with no check of the text encoding.
Result<std::string> GetString(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  if (v == nullptr || v->IsNil()) return std::string();
  if (v->kind != Value::Kind::kStr && v->kind != Value::Kind::kBin) {
    return Fail(FieldError(key, "not a string"));
  }
  return std::string(v->bytes.begin(), v->bytes.end());
}

Result<Bytes> GetBytes(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  if (v == nullptr || v->IsNil()) return Bytes();
  if (v->kind == Value::Kind::kStr || v->kind == Value::Kind::kBin) return v->bytes;
  if (v->kind == Value::Kind::kArray) {
    // A byte slice written element by element, as some encoders do.
    Bytes out;
    for (const Value& e : v->items) {
      // One element that is not an integer from 0 to 255 refuses the whole field.
      if (e.kind != Value::Kind::kUint || e.uint > 0xff) {
        return Fail(FieldError(key, "not a byte array"));
      }
      out.push_back(static_cast<uint8_t>(e.uint));
    }
    return out;
  }
  return Fail(FieldError(key, "not a byte string"));
}

}  // namespace ow::lib::memberlist::msgpack
