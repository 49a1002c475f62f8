/*
 * Turns a stream of length-prefixed messages into local values. DecodeValue frames one message at
 * a time: a negative identifier leads to Receive, which stores a type description, and any other
 * leads to Top, which reads one value and ends the call. Before the fields of a record are read,
 * PlanFor matches the described fields with the local ones and checks their types; Struct, Value
 * and Skip then walk the bytes by that plan. Descriptions and plans are kept in Wire for the life
 * of the decoder, so a type must be described before the first value that uses it.
 */
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/nesting.h"
#include "lib/gob/gob.h"
#include "lib/gob/wire.h"

// Ends the calling function with the failure of a Result<> step.
#define OW_GOB_TRY(expr)                                                                        \
  do {                                                                                          \
    if (auto ow_gob_r = (expr); !ow_gob_r) return std::unexpected(std::move(ow_gob_r.error())); \
  } while (false)

namespace ow::lib::gob {
namespace {

using detail::Kind;
using detail::TypeInfo;
using wire::Reader;

// Nesting of records, lists and maps within one value. Go's own values are far shallower; the
// limit keeps a hostile stream (a type that contains itself) from exhausting the stack of any
// thread that decodes (as deep as the agent reads any other text from outside).
constexpr int kMaxDepth = kMaxNesting;

struct WireField {
  std::string name;
  // Not checked on receipt: the type it names may be described by a later message, as long as that
  // comes before the value.
  std::int32_t id = 0;
};

// A type description received on the stream (Go's wireType, the one member that is set).
struct WireType {
  // The form decides which members below count: elem for arrays and slices, key and elem for maps,
  // len for arrays, fields for records. An external type has only its name.
  enum class Form { kArray, kSlice, kStruct, kMap, kExternal };
  Form form = Form::kStruct;
  std::string name;
  std::int32_t key = 0;
  std::int32_t elem = 0;
  std::int64_t len = 0;
  std::vector<WireField> fields;
};

// How the fields of one described record land in one local record.
struct Plan {
  std::vector<int> local;  // per wire field: index of the local field, -1 to skip
  // Wire fields that have a local partner; Top refuses a record when there are none although both
  // sides have fields.
  int matched = 0;
};

std::unexpected<Error> FieldRange() { return Fail("gob: bad data: field numbers out of bounds"); }
std::unexpected<Error> TooDeep() { return Fail("gob: invalid nesting depth"); }

// Reads the body of a record whose fields are numbered 0 .. count-1: field deltas until the
// terminating 0, calling read(number) for each field present.
template <class F>
Result<> ReadFields(Reader& r, int count, F&& read) {
  // Starts one before the first field, so that a delta of 1 means field 0. With count 3, the
  // deltas 1, 2, 0 read fields 0 and 2 while last goes from -1 to 0 to 2.
  std::int64_t last = -1;
  for (;;) {
    std::uint64_t delta;
    OW_GOB_TRY(r.Uint(delta));
    if (delta == 0) return {};
    // The right side is how many field numbers are left: with count 3 and last 0 it is 2, so a
    // delta of 3 fails. last never passes count - 1, so the difference is not negative and the
    // cast keeps its value. Comparing before adding keeps a huge delta from overflowing last.
    if (delta > static_cast<std::uint64_t>(count - 1 - last)) return FieldRange();
    last += static_cast<std::int64_t>(delta);
    // The callback has to consume the whole field, because the next delta follows it directly.
    OW_GOB_TRY(read(static_cast<int>(last)));
  }
}

Result<> ReadId(Reader& r, std::int32_t& out) {
  std::int64_t v;
  OW_GOB_TRY(r.Int(v));
  // Wider numbers are refused, not cut, since a cut one could name another type. Negative ones
  // pass: the sign tells descriptions from values in DecodeValue.
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return Fail("gob: type identifier out of range");
  }
  out = static_cast<std::int32_t>(v);
  return {};
}

Result<> ReadCommon(Reader& r, WireType& t) {
  return ReadFields(r, 2, [&](int n) -> Result<> {
    if (n == 0) {
      std::string_view name;
      OW_GOB_TRY(r.Bytes(name));
      // Copied out of the view because the description outlives the message it was read from.
      t.name = std::string(name);
      return {};
    }
    std::int32_t ignored;  // the message's own identifier is the one that counts, as in Go
    return ReadId(r, ignored);
  });
}

Result<> ReadDescription(Reader& r, WireType& t) {
  int forms = 0;
  OW_GOB_TRY(ReadFields(r, wire::field::kWireTypeCount, [&](int n) -> Result<> {
    ++forms;
    switch (n) {
      case wire::field::kArrayT:
        t.form = WireType::Form::kArray;
        return ReadFields(r, 3, [&](int m) -> Result<> {
          if (m == 0) return ReadCommon(r, t);
          if (m == 1) return ReadId(r, t.elem);
          return r.Int(t.len);
        });
      case wire::field::kSliceT:
        t.form = WireType::Form::kSlice;
        return ReadFields(r, 2, [&](int m) -> Result<> {
          if (m == 0) return ReadCommon(r, t);
          return ReadId(r, t.elem);
        });
      case wire::field::kStructT:
        t.form = WireType::Form::kStruct;
        return ReadFields(r, 2, [&](int m) -> Result<> {
          if (m == 0) return ReadCommon(r, t);
          std::size_t count;
          OW_GOB_TRY(r.Count(count));
          // Members left off the wire keep their defaults, so a field sent without a name has an
          // empty one here. PlanFor refuses it once a value needs the record.
          t.fields.resize(count);
          for (WireField& f : t.fields) {
            OW_GOB_TRY(ReadFields(r, 2, [&](int k) -> Result<> {
              if (k == 1) return ReadId(r, f.id);
              std::string_view name;
              OW_GOB_TRY(r.Bytes(name));
              f.name = std::string(name);
              return {};
            }));
          }
          return {};
        });
      case wire::field::kMapT:
        t.form = WireType::Form::kMap;
        return ReadFields(r, 3, [&](int m) -> Result<> {
          if (m == 0) return ReadCommon(r, t);
          if (m == 1) return ReadId(r, t.key);
          return ReadId(r, t.elem);
        });
      default:  // a type with its own encoding method (GobEncoder, BinaryMarshaler, ...)
        t.form = WireType::Form::kExternal;
        // Only the name is learned; nothing tells how such values are built, which is why Skip
        // takes each as a single run of bytes.
        return ReadFields(r, 1, [&](int) { return ReadCommon(r, t); });
    }
  }));
  // With no member set, the default form would pass for a record without fields; with two, the
  // second would have overwritten what the first stored.
  if (forms != 1) return Fail("gob: bad type description");
  return {};
}

// Returns nullptr for a type that is not built in. CheckSkippable and Top also use this as their
// test for built-in types, so an identifier added here needs its own case in Skip.
const char* BuiltinName(std::int32_t id) {
  switch (id) {
    case wire::kBool:
      return "bool";
    case wire::kInt:
      return "int";
    case wire::kUint:
      return "uint";
    case wire::kFloat:
      return "float";
    case wire::kBytes:
      return "bytes";
    case wire::kString:
      return "string";
    case wire::kComplex:
      return "complex";
    case wire::kInterface:
      return "interface";
    default:
      return nullptr;
  }
}

Result<> SetInt(const TypeInfo& t, void* out, std::int64_t v, std::string_view what) {
  if (t.bits < 64) {
    // For 8 bits the limit is 1 << 7 = 128, so -128 passes and 128 fails. Fields of 64 bits bypass
    // the test: all values fit, and 1 << 63 is no positive std::int64_t.
    std::int64_t limit = std::int64_t{1} << (t.bits - 1);
    if (v < -limit || v >= limit)
      return Fail("value for \"" + std::string(what) + "\" out of range");
  }
  t.set_int(out, v);
  return {};
}

Result<> SetUint(const TypeInfo& t, void* out, std::uint64_t v, std::string_view what) {
  // The width comes first because shifting a 64-bit number by 64 is undefined. For 16 bits, 65535
  // >> 16 is 0 and passes, while 65536 >> 16 is 1 and fails.
  if (t.bits < 64 && v >> t.bits != 0) {
    return Fail("value for \"" + std::string(what) + "\" out of range");
  }
  t.set_uint(out, v);
  return {};
}

}  // namespace

// What the stream has told so far. Entries are added but never changed or removed, so a plan made
// from a description stays right for later values.
struct Decoder::Wire {
  std::unordered_map<std::int32_t, WireType> types;
  // Keyed by the address of the local TypeInfo, which must therefore stay the same object while
  // the decoder is in use. Nodes of a std::map do not move, so the pointers PlanFor returns
  // survive the adding of further plans.
  std::map<std::pair<std::int32_t, const TypeInfo*>, Plan> plans;
  std::unordered_set<std::int32_t> skippable;  // described types known to be skippable

  const WireType* Find(std::int32_t id) const {
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
  }

  std::string RemoteName(std::int32_t id) const {
    if (const char* name = BuiltinName(id)) return name;
    const WireType* t = Find(id);
    if (t == nullptr) return "<nil>";
    return t->name.empty() ? "type " + std::to_string(id) : t->name;
  }

  Result<> Receive(std::int32_t id, Reader& r) {
    // Built-in identifiers cannot be described anew, and a second description of a known type
    // could contradict plans already made from the first.
    if (id < wire::kFirstUserId || types.contains(id)) {
      return Fail("gob: duplicate type received");
    }
    WireType t;
    OW_GOB_TRY(ReadDescription(r, t));
    // Stored only after it was read in full, so a failed description leaves no half-filled entry.
    types.emplace(id, std::move(t));
    return {};
  }

  // Whether values of `id` can be read past: every type they hold is known.
  Result<> CheckSkippable(std::int32_t id, std::unordered_set<std::int32_t>& visiting, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    if (id == wire::kInterface) return Fail("gob: interface values are not supported");
    // A type that is already being visited ends the walk here; otherwise a record holding a list
    // of its own type would be followed until the depth limit.
    if (BuiltinName(id) != nullptr || skippable.contains(id) || visiting.contains(id)) return {};
    const WireType* t = Find(id);
    if (t == nullptr) return Fail("gob: bad data: undefined type " + std::to_string(id));
    visiting.insert(id);
    switch (t->form) {
      case WireType::Form::kArray:
      case WireType::Form::kSlice:
        OW_GOB_TRY(CheckSkippable(t->elem, visiting, depth + 1));
        break;
      case WireType::Form::kMap:
        OW_GOB_TRY(CheckSkippable(t->key, visiting, depth + 1));
        OW_GOB_TRY(CheckSkippable(t->elem, visiting, depth + 1));
        break;
      case WireType::Form::kStruct:
        for (const WireField& f : t->fields) OW_GOB_TRY(CheckSkippable(f.id, visiting, depth + 1));
        break;
      case WireType::Form::kExternal:
        break;
    }
    // Leaves only the types still being walked. After a failure the entries stay, which has no
    // effect because PlanFor begins each walk with a new set.
    visiting.erase(id);
    skippable.insert(id);
    return {};
  }

  // Whether a local value of `local` can take a value of the described type `id`; false for a
  // plain mismatch, an error when a record inside does not fit.
  Result<bool> Compatible(const TypeInfo& local, std::int32_t id) {
    // Signed and unsigned numbers do not mix, but widths are not compared: the stream has one
    // integer type of each sort, and SetInt and SetUint test the range of each value.
    switch (local.kind) {
      case Kind::kBool:
        return id == wire::kBool;
      case Kind::kInt:
        return id == wire::kInt;
      case Kind::kUint:
        return id == wire::kUint;
      case Kind::kString:
        return id == wire::kString;
      case Kind::kBytes:
        return id == wire::kBytes;
      case Kind::kSlice: {
        const WireType* t = Find(id);
        if (t == nullptr || t->form != WireType::Form::kSlice) return false;
        return Compatible(*local.elem, t->elem);
      }
      case Kind::kMap: {
        const WireType* t = Find(id);
        if (t == nullptr || t->form != WireType::Form::kMap) return false;
        auto key = Compatible(*local.key, t->key);
        // Hands back an error or a plain false unchanged; only a fitting key leads on to the
        // element type.
        if (!key || !*key) return key;
        return Compatible(*local.elem, t->elem);
      }
      case Kind::kStruct: {
        const WireType* t = Find(id);
        if (t == nullptr || t->form != WireType::Form::kStruct) return false;
        // Planning the inner record now reports a mismatch deep inside it before any of the value
        // is read.
        auto plan = PlanFor(id, local);
        if (!plan) return std::unexpected(std::move(plan.error()));
        return true;
      }
    }
    return false;
  }

  // Matches the fields of the described record `id` to those of `local` by name, as Go does
  // before it reads any value: a known field of another type is an error, an unknown field
  // must be skippable.
  Result<const Plan*> PlanFor(std::int32_t id, const TypeInfo& local) {
    auto key = std::make_pair(id, &local);
    // Only successful plans are kept; a pair that fails is examined again at the next attempt.
    if (auto it = plans.find(key); it != plans.end()) return &it->second;
    if (!local.invalid.empty()) return Fail(local.invalid);
    const WireType* t = Find(id);
    if (t == nullptr || t->form != WireType::Form::kStruct) {
      return Fail("gob: type mismatch in decoder: want struct type " + local.go_string +
                  "; got non-struct");
    }
    // Names decide, not positions. Wire fields A, B, C against local fields C, A give local = {1,
    // -1, 0} and matched = 2, provided that the types fit.
    Plan plan;
    plan.local.assign(t->fields.size(), -1);
    for (std::size_t i = 0; i < t->fields.size(); ++i) {
      const WireField& wf = t->fields[i];
      if (wf.name.empty()) return Fail("gob: empty name for remote field of type " + t->name);
      int found = -1;
      for (std::size_t j = 0; j < local.fields.size(); ++j) {
        if (local.fields[j].name == wf.name) found = static_cast<int>(j);
      }
      if (found < 0) {
        std::unordered_set<std::int32_t> visiting;
        // Checked while planning, since an undefined type would otherwise come to light only in
        // the middle of a value, with part of the output written.
        OW_GOB_TRY(CheckSkippable(wf.id, visiting, 0));
        continue;
      }
      const auto& lf = local.fields[found];
      auto ok = Compatible(*lf.type, wf.id);
      if (!ok) return std::unexpected(std::move(ok.error()));
      // A plain mismatch gets its message here, where the names of the record and the field are
      // known; errors from further inside already carry their own.
      if (!*ok) {
        return Fail("gob: wrong type (" + lf.type->go_string + ") for received field " + t->name +
                    "." + wf.name);
      }
      plan.local[i] = found;
      ++plan.matched;
    }
    return &plans.emplace(key, std::move(plan)).first->second;
  }

  // Reads past one value by its description alone. Most composite values carry no length in bytes,
  // so their parts have to be walked to find the end.
  Result<> Skip(std::int32_t id, Reader& r, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    std::uint64_t u;
    std::string_view s;
    std::size_t n;
    switch (id) {
      case wire::kBool:
      case wire::kInt:
      case wire::kUint:
      case wire::kFloat:
        // A signed number, a boolean and a float each take one unsigned number on the wire, so
        // there is nothing to convert when the value is dropped.
        return r.Uint(u);
      case wire::kBytes:
      case wire::kString:
        return r.Bytes(s);
      case wire::kComplex:
        OW_GOB_TRY(r.Uint(u));
        return r.Uint(u);
      case wire::kInterface:
        return Fail("gob: interface values are not supported");
      default:
        break;
    }
    const WireType* t = Find(id);
    if (t == nullptr) return Fail("gob: bad data: undefined type " + std::to_string(id));
    switch (t->form) {
      case WireType::Form::kArray:
        OW_GOB_TRY(r.Count(n));
        // An array sends its element count although its type fixes it, and the two must agree.
        if (static_cast<std::int64_t>(n) != t->len) return Fail("gob: length mismatch in array");
        for (std::size_t i = 0; i < n; ++i) OW_GOB_TRY(Skip(t->elem, r, depth + 1));
        return {};
      case WireType::Form::kSlice:
        OW_GOB_TRY(r.Count(n));
        for (std::size_t i = 0; i < n; ++i) OW_GOB_TRY(Skip(t->elem, r, depth + 1));
        return {};
      case WireType::Form::kMap:
        OW_GOB_TRY(r.Count(n));
        for (std::size_t i = 0; i < n; ++i) {
          OW_GOB_TRY(Skip(t->key, r, depth + 1));
          OW_GOB_TRY(Skip(t->elem, r, depth + 1));
        }
        return {};
      case WireType::Form::kStruct:
        return ReadFields(r, static_cast<int>(t->fields.size()),
                          [&](int f) { return Skip(t->fields[f].id, r, depth + 1); });
      case WireType::Form::kExternal:
        return r.Bytes(s);
    }
    return {};
  }

  Result<> Struct(std::int32_t id, const TypeInfo& local, Reader& r, void* out, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    // Top or Compatible has planned this pair before, so this is normally just a lookup.
    auto plan = PlanFor(id, local);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const WireType& t = *Find(id);  // PlanFor found it
    const Plan& p = **plan;
    return ReadFields(r, static_cast<int>(t.fields.size()), [&](int f) -> Result<> {
      // ReadFields keeps f below the number of wire fields, and local has one entry for each of
      // them, so the index needs no check of its own.
      int index = p.local[f];
      if (index < 0) return Skip(t.fields[f].id, r, depth + 1);
      const auto& lf = local.fields[index];
      return Value(*lf.type, t.fields[f].id, r, lf.member(out), lf.name, depth + 1);
    });
  }

  // Reads a value of the described type `id` into `out`; Compatible() has accepted the pair.
  Result<> Value(const TypeInfo& local, std::int32_t id, Reader& r, void* out,
                 std::string_view what, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    switch (local.kind) {
      case Kind::kBool: {
        std::uint64_t v;
        OW_GOB_TRY(r.Uint(v));
        local.set_bool(out, v != 0);
        return {};
      }
      case Kind::kInt: {
        std::int64_t v;
        OW_GOB_TRY(r.Int(v));
        // Compatible accepts any signed width, so this is where 300 for an 8-bit field fails.
        return SetInt(local, out, v, what);
      }
      case Kind::kUint: {
        std::uint64_t v;
        OW_GOB_TRY(r.Uint(v));
        return SetUint(local, out, v, what);
      }
      case Kind::kString:
      case Kind::kBytes: {
        std::string_view v;
        OW_GOB_TRY(r.Bytes(v));
        local.set_bytes(out, v);
        return {};
      }
      case Kind::kSlice: {
        const WireType* t = Find(id);
        if (t == nullptr || t->form != WireType::Form::kSlice) return Fail("gob: type mismatch");
        std::size_t n;
        OW_GOB_TRY(r.Count(n));
        // Comes before the loop because the elements are filled in place by index. They get the
        // same text in what, so a range error inside the list names the field that holds it.
        local.reset(out, n);
        for (std::size_t i = 0; i < n; ++i) {
          OW_GOB_TRY(
              Value(*local.elem, t->elem, r, local.mutable_element(out, i), what, depth + 1));
        }
        return {};
      }
      case Kind::kMap: {
        const WireType* t = Find(id);
        if (t == nullptr || t->form != WireType::Form::kMap) return Fail("gob: type mismatch");
        std::size_t n;
        OW_GOB_TRY(r.Count(n));
        for (std::size_t i = 0; i < n; ++i) {
          // The key precedes its value on the wire, so the two reads in the callback must keep
          // this order. Unlike a list, a map is not reset first.
          OW_GOB_TRY(local.insert(out, [&](void* key, void* value) -> Result<> {
            OW_GOB_TRY(Value(*local.key, t->key, r, key, what, depth + 1));
            return Value(*local.elem, t->elem, r, value, what, depth + 1);
          }));
        }
        return {};
      }
      case Kind::kStruct:
        // Passes depth on unchanged, as Struct adds one for its fields; a record thus counts once
        // towards the limit.
        return Struct(id, local, r, out, depth);
    }
    return {};
  }

  Result<> Top(std::int32_t id, const TypeInfo& local, Reader& r, void* out) {
    if (local.kind == Kind::kStruct) {
      // Tested before planning, because PlanFor would report an unknown identifier as a type that
      // is not a record.
      if (BuiltinName(id) == nullptr && Find(id) == nullptr) {
        return Fail("gob: unknown type id or corrupted data");
      }
      auto plan = PlanFor(id, local);
      if (!plan) return std::unexpected(std::move(plan.error()));
      // If both sides have fields and none match, the value is taken to be of an unrelated type. A
      // record without fields on either side is let through.
      if ((*plan)->matched == 0 && !local.fields.empty() && !Find(id)->fields.empty()) {
        return Fail("gob: type mismatch: no fields matched compiling decoder for " + local.name);
      }
      OW_GOB_TRY(Struct(id, local, r, out, 0));
    } else {
      auto ok = Compatible(local, id);
      if (!ok) return std::unexpected(std::move(ok.error()));
      if (!*ok) {
        return Fail("gob: decoding into local type " + local.go_string + ", received remote type " +
                    RemoteName(id));
      }
      // A value that is not a record sits in field 0 and is announced by a 0, where a record would
      // begin with its first delta.
      std::uint64_t delta;
      OW_GOB_TRY(r.Uint(delta));
      if (delta != 0) return Fail("gob: corrupted data: non-zero delta for singleton");
      OW_GOB_TRY(Value(local, id, r, out, local.go_string, 0));
    }
    // The value must fill its message exactly. By now it has been written to out, so this failure
    // leaves out filled.
    if (!r.AtEnd()) return Fail("gob: extra data after the value");
    return {};
  }
};

Decoder::Decoder() : wire_(std::make_unique<Wire>()) {}

Decoder::Decoder(std::span<const std::uint8_t> input)
    : input_(input.begin(), input.end()), wire_(std::make_unique<Wire>()) {}

// Defined here, where Wire is complete, because std::unique_ptr needs the full type to delete it.
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

void Decoder::Append(std::span<const std::uint8_t> input) {
  // Consumed bytes are dropped only once they are about half of the buffer, so the bytes moved
  // stay in proportion to those consumed. With 100 bytes and pos_ 60, 40 are moved; with pos_ 30
  // nothing is.
  if (pos_ > 0 && pos_ >= input_.size() / 2) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  input_.insert(input_.end(), input.begin(), input.end());
}

Result<> Decoder::DecodeValue(const TypeInfo& type, void* out) {
  // After a bad length the start of the next message cannot be found, so each later call returns
  // the same error.
  if (broken_) return Fail(*broken_);
  for (;;) {
    std::span<const std::uint8_t> rest(input_.data() + pos_, input_.size() - pos_);
    if (rest.empty()) {
      // Descriptions were consumed, perhaps by an earlier call, and their value is still owed, so
      // this is not a clean end.
      if (pending_types_) return Fail(Error("unexpected EOF").WithKind(kTruncated));
      return Fail(Error("EOF").WithKind(kEndOfStream));
    }
    std::uint64_t length = 0;
    auto taken = wire::PeekUint(rest, length);
    if (!taken) {
      broken_ = taken.error();
      return Fail(*broken_);
    }
    // Zero bytes taken means that the length itself is incomplete. pos_ has not moved, so a call
    // after Append starts at the same message again. An oversized length is left to the next test,
    // since waiting for more input would not help.
    if (*taken == 0 || (length < wire::kTooBig && length > rest.size() - *taken)) {
      return Fail(Error("unexpected EOF").WithKind(kTruncated));
    }
    if (length == 0 || length >= wire::kTooBig) {
      broken_ = Error("gob: invalid message length");
      return Fail(*broken_);
    }
    Reader r(rest.subspan(*taken, length));
    // Moved on before the body is examined: when something inside the message fails, the next call
    // continues with the following one. A length of 20 that takes one byte moves pos_ by 21.
    pos_ += *taken + length;
    std::int32_t id;
    OW_GOB_TRY(ReadId(r, id));
    if (id >= 0) {
      pending_types_ = false;
      return wire_->Top(id, type, r, out);
    }
    // The smallest 32-bit number has no positive counterpart, so -id below would overflow.
    if (id == std::numeric_limits<std::int32_t>::min()) return Fail("gob: bad type identifier");
    OW_GOB_TRY(wire_->Receive(-id, r));
    if (!r.AtEnd()) return Fail("gob: extra data in buffer");
    // A description yields no value, so the loop goes on to the next message.
    pending_types_ = true;
  }
}

}  // namespace ow::lib::gob
