/*
 * Carries a user's identity between JSON text, the call context and the texts used in policy
 * questions. FromJSON and ToJSON both hold to kMaxIdentityDepth, the reader while the parser is
 * still running and the writer by measuring each claim before it copies any. The subject and
 * adjective methods build their texts anew from the fields and claims on each call. The realm is
 * different: it is taken from the "iss" claim once and then kept in bare_realm_. WithIdentity puts
 * an identity into a context, and IdentityFrom hands out a copy of it.
 */
#include "internal/pkg/iam/iamtypes/identity.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <strings.h>

#include <utility>
#include <vector>

namespace ow::iam::iamtypes {
namespace {

using nlohmann::json;

// The member of `object` named `name`: exact match first, then without regard to case.
const json* FindMember(const json& object, const char* name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  // The object iterates in key order, so if several keys differ from `name` only in case, the
  // first in that order wins: for "Email", "EMAIL" is taken before "email".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (strcasecmp(it.key().c_str(), name) == 0) return &*it;
  }
  return nullptr;
}

Result<void> ReadText(const json& object, const char* name, std::string& out) {
  const json* v = FindMember(object, name);
  // A missing or null member is a success that leaves `out` untouched, so the field keeps its
  // default.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return Fail(std::string("json: cannot unmarshal ") + v->type_name() +
                " into Go struct field Identity." + name + " of type string");
  }
  out = v->get<std::string>();
  return {};
}

Error TooDeep() {
  return Error(fmt::format("json: exceeded max depth of {} nested values", kMaxIdentityDepth));
}

// How many objects and arrays deep `value` nests (a scalar: 0), counted without recursion.
int Depth(const json& value) {
  int deepest = 0;
  // Only objects and arrays enter the list, each with its own level. For [[1]] the outer array
  // enters with 1 and the inner with 2, and the result is 2.
  std::vector<std::pair<const json*, int>> todo;
  if (value.is_structured()) todo.emplace_back(&value, 1);
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, level);
    // Once a level lies past the limit the exact depth no longer matters, so the walk stops; the
    // result then only tells that the limit was exceeded.
    if (level > kMaxIdentityDepth) break;
    for (const auto& child : *v) {
      if (child.is_structured()) todo.emplace_back(&child, level + 1);
    }
  }
  return deepest;
}

// Thrown out of the parser when the text nests too deep, before the tree grows any deeper.
struct NestedTooDeep {};

}  // namespace

Result<std::string> Identity::ToJSON() const {
  if (Attributes) {
    // The identity object and the claims object hold each claim.
    for (const auto& [k, v] : *Attributes) {
      // With the limit at 1000, a claim 998 levels deep passes and one of 999 fails. The test must
      // come before the claims are copied and dumped below, since both of those walk them
      // recursively.
      if (Depth(v) + 2 > kMaxIdentityDepth) return Fail(TooDeep());
    }
  }
  // nlohmann keeps insertion order only with ordered_json: build the text by hand.
  std::string out = "{";
  auto member = [&](const char* name, const json& value, bool last = false) {
    out += json(name).dump();
    out += ":";
    // The strict handler throws on text that is not valid UTF-8. The catch below turns that into a
    // failed result, and the part already written is dropped.
    out += value.dump(-1, ' ', false, json::error_handler_t::strict);
    if (!last) out += ",";
  };
  try {
    member("ID", ID);
    member("UserName", UserName);
    member("FullName", FullName);
    member("Email", Email);
    member("EmailVerified", EmailVerified);
    member("Groups", Groups ? json(*Groups) : json(nullptr));
    json attributes = nullptr;
    if (Attributes) {
      attributes = json::object();
      for (const auto& [k, v] : *Attributes) attributes[k] = v;
    }
    member("Attributes", attributes, true);
  } catch (const json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  out += "}";
  return out;
}

Result<Identity> Identity::FromJSON(std::string_view text) {
  json j;
  // The depth the parser passes is that of the value being opened, the outermost being 0.
  auto bounded = [](int depth, json::parse_event_t event, json&) {
    // Depth 0 is the first level, so 999 is the thousandth and last one allowed, and opening a
    // value at 1000 is refused.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxIdentityDepth) {
      // Returning false would only discard this value and let the parser go on through the rest,
      // so an exception is needed to stop it. Its type is not a json::exception and therefore has
      // its own catch.
      throw NestedTooDeep{};
    }
    return true;
  };
  try {
    j = json::parse(text.begin(), text.end(), bounded);
  } catch (const json::exception& e) {
    return Fail(std::string(e.what()));
  } catch (const NestedTooDeep&) {
    return Fail(TooDeep());
  }
  Identity id;
  if (j.is_null()) return id;
  if (!j.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + j.type_name() +
                " into Go value of type iamtypes.Identity");
  }
  // The pointers lead into `id`, so ReadText fills the fields directly. The first member of a
  // wrong kind ends the read, and the partly filled identity is not returned.
  for (auto [name, field] : {std::pair{"ID", &id.ID}, std::pair{"UserName", &id.UserName},
                             std::pair{"FullName", &id.FullName}, std::pair{"Email", &id.Email}}) {
    if (auto r = ReadText(j, name, *field); !r) return std::unexpected(r.error());
  }
  if (const json* v = FindMember(j, "EmailVerified"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) {
      return Fail(std::string("json: cannot unmarshal ") + v->type_name() +
                  " into Go struct field Identity.EmailVerified of type bool");
    }
    id.EmailVerified = v->get<bool>();
  }
  if (const json* v = FindMember(j, "Groups"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) {
      return Fail(std::string("json: cannot unmarshal ") + v->type_name() +
                  " into Go struct field Identity.Groups of type []string");
    }
    // An empty array still sets Groups, which keeps it apart from null: it is written back as []
    // and not as null.
    std::vector<std::string> groups;
    for (const auto& g : *v) {
      if (!g.is_string()) {
        return Fail(std::string("json: cannot unmarshal ") + g.type_name() +
                    " into Go struct field Identity.Groups of type string");
      }
      groups.push_back(g.get<std::string>());
    }
    id.Groups = std::move(groups);
  }
  if (const json* v = FindMember(j, "Attributes"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) {
      return Fail(std::string("json: cannot unmarshal ") + v->type_name() +
                  " into Go struct field Identity.Attributes of type map[string]interface {}");
    }
    std::map<std::string, json> attributes;
    for (auto it = v->begin(); it != v->end(); ++it) attributes[it.key()] = it.value();
    id.Attributes = std::move(attributes);
  }
  return id;
}

std::string Identity::SubjectID() const { return "uuid/" + ID; }

std::vector<std::string> Identity::BareSubjects() const { return {Email, UserName}; }

std::vector<std::string> Identity::AttributedSubjects() const {
  return {"email/" + Email, "username/" + UserName};
}

// A text claim gives name, slash and value. Entries of a list are joined to the name without a
// slash, so "groups" with "/ops" and "dev" gives "groups/ops" and "groupsdev". Numbers, objects
// and other kinds are passed over.
std::vector<std::string> Identity::AttributeList() const {
  std::vector<std::string> out;
  if (!Attributes) return out;
  for (const auto& [name, value] : *Attributes) {
    if (value.is_string()) {
      out.push_back(name + "/" + value.get<std::string>());
    } else if (value.is_array()) {
      for (const auto& e : value) {
        if (e.is_string()) out.push_back(name + e.get<std::string>());
      }
    }
  }
  return out;
}

// The uuid subject comes first, followed by the claims in name order, as the map is sorted.
std::vector<std::string> Identity::AllSubjects() const {
  std::vector<std::string> out{SubjectID()};
  for (auto& a : AttributeList()) out.push_back(std::move(a));
  return out;
}

// Reads the "groups" claim and not the Groups field. The claim has to be a list: a single text
// gives nothing here, though AttributeList does include it.
std::vector<std::string> Identity::GroupMemberships() const {
  std::vector<std::string> out;
  if (!Attributes) return out;
  auto it = Attributes->find("groups");
  if (it == Attributes->end() || !it->second.is_array()) return out;
  for (const auto& e : it->second) {
    if (e.is_string()) out.push_back("groups" + e.get<std::string>());
  }
  return out;
}

// Not const, because Realm() may fill the cache. The realm, email and uuid entries are added even
// when empty, for example "email/".
std::vector<std::string> Identity::Adjectives() {
  std::vector<std::string> out = GroupMemberships();
  out.push_back(Realm());
  out.push_back("email/" + Email);
  out.push_back("uuid/" + ID);
  return out;
}

// No claims, no "iss" and an "iss" that is not text all give an empty issuer, in which
// ParseCacheRealm finds no realm.
std::string Identity::Issuer() const {
  if (!Attributes) return {};
  auto it = Attributes->find("iss");
  if (it == Attributes->end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

std::string Identity::ParseCacheRealm() {
  // The first .+ is greedy, so the last "/realms/" with text after it counts:
  // "x/realms/a/realms/b" gives "b", while "x/realms/a/realms/" gives "a/realms/". Something must
  // also stand before the first slash, so "/realms/ops" does not match.
  static const re2::RE2 pattern(".+/realms/(?P<SourceRealm>.+)$");
  std::string realm;
  const std::string issuer = Issuer();
  if (!re2::RE2::PartialMatch(issuer, pattern, &realm)) realm.clear();
  bare_realm_ = realm;
  return realm;
}

// An empty realm is cached too, since the optional is then set. The cache is not renewed when
// Attributes changes later, so the claims must be in place before the first call of this, Realm()
// or Adjectives().
std::string Identity::BareRealm() {
  if (bare_realm_) return *bare_realm_;
  return ParseCacheRealm();
}

std::string Identity::Realm() { return "SourceRealm/" + BareRealm(); }

std::optional<Identity> IdentityFrom(const Context& ctx) {
  if (const Identity* id = ctx.Value(kUserIdentityKey)) return *id;
  return std::nullopt;
}

ContextPtr WithIdentity(const ContextPtr& ctx, Identity identity) {
  // Held as const in the context, so the methods that fill the realm cache can only be called on a
  // copy, such as the one IdentityFrom returns.
  return ctx->WithValue(kUserIdentityKey, std::make_shared<const Identity>(std::move(identity)));
}

}  // namespace ow::iam::iamtypes
