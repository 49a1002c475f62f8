// How C++ values map onto the types of the Go gob wire format.
//
// A record (a Go struct) is described once by a table of its fields, each a name and a member
// pointer; the kind of each field follows from the member's C++ type:
//
//   struct Rank0 {
//     std::string Port;
//     std::string GossipKey;
//   };
//   // Found by argument-dependent lookup, so it lives beside the struct.
//   inline const ow::lib::gob::Record<Rank0>& GobRecord(const Rank0*) {
//     static const ow::lib::gob::Record<Rank0> record("mpi.Rank0", {
//         {"Port", &Rank0::Port},
//         {"GossipKey", &Rank0::GossipKey},
//     });
//     return record;
//   }
//
// C++ type                      Go type on the wire
// bool                          bool
// int8_t .. int64_t             int8 .. int64 (signed integer)
// uint8_t .. uint64_t           uint8 .. uint64 (unsigned integer)
// enumerations                  as their underlying integer type
// std::string                   string
// std::vector<std::uint8_t>     []byte
// std::vector<E>                []E
// std::map<K, V>                map[K]V (entries sent in key order)
// a type with a GobRecord       struct, fields in table order
//
// Field names are Go's exported names: they start with a capital letter. The record name is Go's
// name of the type, optionally with its package ("mpi.Rank0"); the wire carries the part after
// the dot, the package only shows in the names Go gives to unnamed types such as []mpi.Rank0.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace ow::lib::gob {

template <class T>
class Record;

namespace detail {

enum class Kind : std::uint8_t { kBool, kInt, kUint, kString, kBytes, kSlice, kMap, kStruct };

struct TypeInfo;

struct FieldInfo {
  std::string name;
  const TypeInfo* type = nullptr;
  // The field inside a record object.
  std::function<void*(void*)> member;
};

// The description of one C++ type as the codec sees it, with type-erased access to its values.
// One instance per C++ type (a function-local static), so its address is the type's identity.
struct TypeInfo {
  Kind kind = Kind::kBool;
  int bits = 0;                    // kInt, kUint: width of the C++ integer
  std::string name;                // Go's Name(): empty for unnamed types
  std::string go_string;           // Go's String(): "[]string", "map[string]int64", "mpi.Rank0"
  const TypeInfo* key = nullptr;   // kMap
  const TypeInfo* elem = nullptr;  // kSlice, kMap
  std::vector<FieldInfo> fields;   // kStruct
  std::string invalid;             // kStruct: why the field table cannot be used; empty when fine

  // Access to values; only the members for `kind` are set.
  bool (*get_bool)(const void*) = nullptr;
  void (*set_bool)(void*, bool) = nullptr;
  std::int64_t (*get_int)(const void*) = nullptr;
  void (*set_int)(void*, std::int64_t) = nullptr;
  std::uint64_t (*get_uint)(const void*) = nullptr;
  void (*set_uint)(void*, std::uint64_t) = nullptr;
  std::string_view (*get_bytes)(const void*) = nullptr;        // kString, kBytes
  void (*set_bytes)(void*, std::string_view) = nullptr;        // kString, kBytes
  std::size_t (*size)(const void*) = nullptr;                  // kSlice, kMap
  const void* (*element)(const void*, std::size_t) = nullptr;  // kSlice
  void* (*mutable_element)(void*, std::size_t) = nullptr;      // kSlice
  void (*reset)(void*, std::size_t) = nullptr;  // kSlice: n fresh elements in place of the old
  // kMap: visits the entries in order, stopping at the first failure.
  Result<> (*for_each)(const void*,
                       const std::function<Result<>(const void*, const void*)>&) = nullptr;
  // kMap: makes a zero key and value, lets `fill` set them and stores the entry if it succeeds.
  Result<> (*insert)(void*, const std::function<Result<>(void*, void*)>&) = nullptr;
};

// Builds the description of a record from its name and field table; checks the table.
void InitRecord(TypeInfo& info, std::string_view name, std::vector<FieldInfo> fields);

template <class T>
const TypeInfo& TypeOf();

template <class T>
concept HasRecord = requires(const T* p) {
  { GobRecord(p) } -> std::convertible_to<const Record<T>&>;
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
concept PlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// The integer type that holds T: itself, or an enumeration's underlying type.
template <class T, bool = std::is_enum_v<T>>
struct Integer {
  using type = T;
};
template <class T>
struct Integer<T, true> {
  using type = std::underlying_type_t<T>;
};

template <class T>
std::string IntegerName() {
  return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}

template <class T>
TypeInfo MakeInfo() {
  TypeInfo info;
  if constexpr (std::is_same_v<T, bool>) {
    info.kind = Kind::kBool;
    info.name = info.go_string = "bool";
    info.get_bool = [](const void* p) { return *static_cast<const bool*>(p); };
    info.set_bool = [](void* p, bool v) { *static_cast<bool*>(p) = v; };
  } else if constexpr (std::is_enum_v<T> || PlainInteger<T>) {
    using U = typename Integer<T>::type;
    static_assert(PlainInteger<U>, "gob: enumerations need an integer underlying type");
    info.bits = sizeof(U) * 8;
    info.name = info.go_string = IntegerName<U>();
    if constexpr (std::is_signed_v<U>) {
      info.kind = Kind::kInt;
      info.get_int = [](const void* p) {
        return static_cast<std::int64_t>(static_cast<U>(*static_cast<const T*>(p)));
      };
      info.set_int = [](void* p, std::int64_t v) {
        *static_cast<T*>(p) = static_cast<T>(static_cast<U>(v));
      };
    } else {
      info.kind = Kind::kUint;
      info.get_uint = [](const void* p) {
        return static_cast<std::uint64_t>(static_cast<U>(*static_cast<const T*>(p)));
      };
      info.set_uint = [](void* p, std::uint64_t v) {
        *static_cast<T*>(p) = static_cast<T>(static_cast<U>(v));
      };
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    info.kind = Kind::kString;
    info.name = info.go_string = "string";
    info.get_bytes = [](const void* p) {
      return std::string_view(*static_cast<const std::string*>(p));
    };
    info.set_bytes = [](void* p, std::string_view v) { static_cast<std::string*>(p)->assign(v); };
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    info.kind = Kind::kBytes;
    info.go_string = "[]uint8";
    info.get_bytes = [](const void* p) {
      const auto& v = *static_cast<const T*>(p);
      return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    };
    info.set_bytes = [](void* p, std::string_view v) {
      static_cast<T*>(p)->assign(v.begin(), v.end());
    };
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    static_assert(!std::is_same_v<E, bool>, "gob: std::vector<bool> has no addressable elements");
    info.kind = Kind::kSlice;
    info.elem = &TypeOf<E>();
    info.go_string = "[]" + info.elem->go_string;
    info.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    info.element = [](const void* p, std::size_t i) -> const void* {
      return &(*static_cast<const T*>(p))[i];
    };
    info.mutable_element = [](void* p, std::size_t i) -> void* {
      return &(*static_cast<T*>(p))[i];
    };
    info.reset = [](void* p, std::size_t n) {
      auto& v = *static_cast<T*>(p);
      v.clear();
      v.resize(n);
    };
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    info.kind = Kind::kMap;
    info.key = &TypeOf<K>();
    info.elem = &TypeOf<V>();
    info.go_string = "map[" + info.key->go_string + "]" + info.elem->go_string;
    info.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    info.for_each = [](const void* p,
                       const std::function<Result<>(const void*, const void*)>& visit) -> Result<> {
      for (const auto& [k, v] : *static_cast<const T*>(p)) {
        if (auto r = visit(&k, &v); !r) return r;
      }
      return {};
    };
    info.insert = [](void* p, const std::function<Result<>(void*, void*)>& fill) -> Result<> {
      K k{};
      V v{};
      if (auto r = fill(&k, &v); !r) return r;
      static_cast<T*>(p)->insert_or_assign(std::move(k), std::move(v));
      return {};
    };
  } else {
    static_assert(sizeof(T) == 0, "gob: no wire type for this C++ type (see lib/gob/type.h)");
  }
  return info;
}

template <class T>
const TypeInfo& TypeOf() {
  if constexpr (HasRecord<T>) {
    return GobRecord(static_cast<const T*>(nullptr)).Info();
  } else {
    static const TypeInfo info = MakeInfo<T>();
    return info;
  }
}

}  // namespace detail

// The field table of record type T.
template <class T>
class Record {
 public:
  class Field {
   public:
    // A field named `name` held in `member`.
    template <class M>
    requires(!std::is_function_v<M>) Field(std::string_view name, M T::*member)
        : info_{std::string(name), &detail::TypeOf<M>(),
                [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); }} {}

   private:
    friend class Record;
    detail::FieldInfo info_;
  };

  // `name` is Go's name of the type ("Rank0" or "mpi.Rank0"); `fields` in declaration order.
  Record(std::string_view name, std::initializer_list<Field> fields) {
    std::vector<detail::FieldInfo> infos;
    infos.reserve(fields.size());
    for (const Field& f : fields) infos.push_back(f.info_);
    detail::InitRecord(info_, name, std::move(infos));
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const detail::TypeInfo& Info() const { return info_; }

 private:
  detail::TypeInfo info_;
};

// Type identifiers as Go gives them out: fixed ones below 65 for the basic types, and from 65
// upward for the other types in the order in which they are first encoded (a record before the
// types of its fields, a list or map after its element types). Go numbers types once per
// process; Process() is that numbering, separate registries serve tests and special streams.
// Thread-safe.
class TypeRegistry {
 public:
  struct Entry {
    std::int32_t id = 0;
    std::string name;  // the name the type's description carries
  };

  TypeRegistry() = default;
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  static TypeRegistry& Process();

  // The identifier and description name of `type`, numbering it and the types within it when
  // it is first seen.
  Entry Lookup(const detail::TypeInfo& type);

 private:
  std::int32_t Build(const detail::TypeInfo& type, const std::string& name);

  std::mutex mu_;
  std::int32_t last_id_ = 64;
  std::unordered_map<const detail::TypeInfo*, Entry> entries_;
};

}  // namespace ow::lib::gob
