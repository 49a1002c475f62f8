#include <algorithm>

#include "lib/gob/gob.h"
#include "lib/gob/wire.h"

namespace ow::lib::gob {
namespace {

using detail::Kind;
using detail::TypeInfo;
using wire::PutBytes;
using wire::PutInt;
using wire::PutUint;
using Bytes = std::vector<std::uint8_t>;

Result<> Check(const TypeInfo& type) {
  switch (type.kind) {
    case Kind::kStruct:
      if (!type.invalid.empty()) return Fail(type.invalid);
      for (const auto& f : type.fields) {
        if (auto r = Check(*f.type); !r) return r;
      }
      return {};
    case Kind::kSlice:
      return Check(*type.elem);
    case Kind::kMap:
      if (auto r = Check(*type.key); !r) return r;
      return Check(*type.elem);
    default:
      return {};
  }
}

// A record field left out of the value: Go sends neither zero numbers, false, empty texts,
// empty lists nor nil maps (an empty map here); nested records always go out.
bool LeftOut(const TypeInfo& type, const void* v) {
  switch (type.kind) {
    case Kind::kBool:
      return !type.get_bool(v);
    case Kind::kInt:
      return type.get_int(v) == 0;
    case Kind::kUint:
      return type.get_uint(v) == 0;
    case Kind::kString:
    case Kind::kBytes:
      return type.get_bytes(v).empty();
    case Kind::kSlice:
    case Kind::kMap:
      return type.size(v) == 0;
    case Kind::kStruct:
      return false;
  }
  return false;
}

void PutValue(const TypeInfo& type, const void* v, Bytes& b);

void PutStruct(const TypeInfo& type, const void* v, Bytes& b) {
  int last = -1;
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    const auto& f = type.fields[i];
    const void* fv = f.member(const_cast<void*>(v));  // read only
    if (LeftOut(*f.type, fv)) continue;
    PutUint(b, static_cast<std::uint64_t>(static_cast<int>(i) - last));
    last = static_cast<int>(i);
    PutValue(*f.type, fv, b);
  }
  PutUint(b, 0);
}

// A value in full, zero or not (list elements, map entries, top-level values, set fields).
void PutValue(const TypeInfo& type, const void* v, Bytes& b) {
  switch (type.kind) {
    case Kind::kBool:
      PutUint(b, type.get_bool(v) ? 1 : 0);
      return;
    case Kind::kInt:
      PutInt(b, type.get_int(v));
      return;
    case Kind::kUint:
      PutUint(b, type.get_uint(v));
      return;
    case Kind::kString:
    case Kind::kBytes:
      PutBytes(b, type.get_bytes(v));
      return;
    case Kind::kSlice: {
      std::size_t n = type.size(v);
      PutUint(b, n);
      for (std::size_t i = 0; i < n; ++i) PutValue(*type.elem, type.element(v, i), b);
      return;
    }
    case Kind::kMap: {
      PutUint(b, type.size(v));
      (void)type.for_each(v, [&](const void* key, const void* value) -> Result<> {
        PutValue(*type.key, key, b);
        PutValue(*type.elem, value, b);
        return {};
      });
      return;
    }
    case Kind::kStruct:
      PutStruct(type, v, b);
      return;
  }
}

std::int32_t IdOf(TypeRegistry& registry, const TypeInfo& type) {
  if (std::int32_t id = wire::BuiltinId(type); id != 0) return id;
  return registry.Lookup(type).id;
}

// Go's CommonType {Name, Id}: a record of its own inside each description.
void PutCommon(Bytes& b, const TypeRegistry::Entry& entry) {
  int last = -1;
  if (!entry.name.empty()) {
    PutUint(b, 1);
    PutBytes(b, entry.name);
    last = 0;
  }
  PutUint(b, static_cast<std::uint64_t>(1 - last));
  PutInt(b, entry.id);
  PutUint(b, 0);
}

// The body of a description message: Go's wireType with the one member for this type set.
void PutDescription(TypeRegistry& registry, const TypeInfo& type, Bytes& b) {
  TypeRegistry::Entry entry = registry.Lookup(type);
  PutInt(b, -static_cast<std::int64_t>(entry.id));
  switch (type.kind) {
    case Kind::kStruct:
      PutUint(b, wire::field::kStructT + 1);
      PutUint(b, 1);  // structType.CommonType
      PutCommon(b, entry);
      if (!type.fields.empty()) {
        PutUint(b, 1);  // structType.Field
        PutUint(b, type.fields.size());
        for (const auto& f : type.fields) {
          PutUint(b, 1);
          PutBytes(b, f.name);
          PutUint(b, 1);
          PutInt(b, IdOf(registry, *f.type));
          PutUint(b, 0);
        }
      }
      PutUint(b, 0);
      break;
    case Kind::kSlice:
      PutUint(b, wire::field::kSliceT + 1);
      PutUint(b, 1);  // sliceType.CommonType
      PutCommon(b, entry);
      PutUint(b, 1);  // sliceType.Elem
      PutInt(b, IdOf(registry, *type.elem));
      PutUint(b, 0);
      break;
    case Kind::kMap:
      PutUint(b, wire::field::kMapT + 1);
      PutUint(b, 1);  // mapType.CommonType
      PutCommon(b, entry);
      PutUint(b, 1);  // mapType.Key
      PutInt(b, IdOf(registry, *type.key));
      PutUint(b, 1);  // mapType.Elem
      PutInt(b, IdOf(registry, *type.elem));
      PutUint(b, 0);
      break;
    default:
      break;  // basic types have no description
  }
  PutUint(b, 0);  // end of wireType
}

Result<> PutMessage(Bytes& out, const Bytes& body) {
  if (body.size() >= wire::kTooBig) return Fail("gob: encoder: message too big");
  PutUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

}  // namespace

bool Encoder::Sent(const TypeInfo& type) const {
  return sent_.contains(&type) ||
         std::find(sending_.begin(), sending_.end(), &type) != sending_.end();
}

// As Go's sendType: the type's description, then those of the types within it.
void Encoder::SendType(const TypeInfo& type, Bytes& out) {
  if (wire::BuiltinId(type) != 0 || Sent(type)) return;
  Bytes body;
  PutDescription(*registry_, type, body);
  PutUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  sending_.push_back(&type);
  switch (type.kind) {
    case Kind::kStruct:
      for (const auto& f : type.fields) SendType(*f.type, out);
      break;
    case Kind::kSlice:
      SendType(*type.elem, out);
      break;
    case Kind::kMap:
      SendType(*type.key, out);
      SendType(*type.elem, out);
      break;
    default:
      break;
  }
}

Result<> Encoder::EncodeValue(const TypeInfo& type, const void* value, Bytes& out) {
  if (auto r = Check(type); !r) return r;
  sending_.clear();
  Bytes staged;
  std::int32_t id = IdOf(*registry_, type);  // numbers the whole type at first use
  SendType(type, staged);
  Bytes body;
  PutInt(body, id);
  if (type.kind == Kind::kStruct) {
    PutStruct(type, value, body);
  } else {
    PutUint(body, 0);  // a top-level value that is not a record sits in field 0
    PutValue(type, value, body);
  }
  if (auto r = PutMessage(staged, body); !r) {
    sending_.clear();
    return r;
  }
  out.insert(out.end(), staged.begin(), staged.end());
  sent_.insert(sending_.begin(), sending_.end());
  sending_.clear();
  return {};
}

}  // namespace ow::lib::gob
