#include "lib/gob/type.h"

#include <unordered_set>

#include "lib/gob/wire.h"

namespace ow::lib::gob {
namespace detail {
namespace {

// Go sends only exported fields; a name that Go could not have written is a mistake in the table.
bool IsExportedName(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void InitRecord(TypeInfo& info, std::string_view name, std::vector<FieldInfo> fields) {
  info.kind = Kind::kStruct;
  info.go_string = std::string(name);
  auto dot = name.rfind('.');
  info.name = std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
  std::unordered_set<std::string_view> seen;
  for (const FieldInfo& f : fields) {
    if (!IsExportedName(f.name)) {
      info.invalid =
          "gob: field name \"" + f.name + "\" of " + info.go_string + " is not an exported Go name";
      break;
    }
    if (!seen.insert(f.name).second) {
      info.invalid = "gob: duplicate field " + f.name + " in " + info.go_string;
      break;
    }
  }
  info.fields = std::move(fields);
}

}  // namespace detail

TypeRegistry& TypeRegistry::Process() {
  static TypeRegistry* registry = new TypeRegistry();  // never destroyed: used until exit
  return *registry;
}

TypeRegistry::Entry TypeRegistry::Lookup(const detail::TypeInfo& type) {
  std::lock_guard lock(mu_);
  std::int32_t id = Build(type, type.name);
  auto it = entries_.find(&type);
  if (it == entries_.end()) return Entry{id, type.name};
  return it->second;
}

// Mirrors Go's newTypeObject: a record takes its number before its fields' types, a list or map
// after its element types; a type keeps the name of the place where it was first met.
std::int32_t TypeRegistry::Build(const detail::TypeInfo& type, const std::string& name) {
  if (std::int32_t id = wire::BuiltinId(type); id != 0) return id;
  if (auto it = entries_.find(&type); it != entries_.end()) return it->second.id;
  using detail::Kind;
  switch (type.kind) {
    case Kind::kStruct: {
      std::int32_t id = ++last_id_;
      entries_.emplace(&type, Entry{id, name});
      for (const auto& f : type.fields) {
        Build(*f.type, f.type->name.empty() ? f.type->go_string : f.type->name);
      }
      return id;
    }
    case Kind::kSlice: {
      Build(*type.elem, type.elem->name);
      std::int32_t id = ++last_id_;
      entries_.emplace(&type, Entry{id, name});
      return id;
    }
    case Kind::kMap: {
      Build(*type.key, "");
      Build(*type.elem, "");
      std::int32_t id = ++last_id_;
      entries_.emplace(&type, Entry{id, name});
      return id;
    }
    default:
      return 0;  // basic types returned above
  }
}

}  // namespace ow::lib::gob
