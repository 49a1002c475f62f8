// The identity of the user on whose behalf a call is made, as the caller
// presents it (one JSON object in one binary metadata entry), and the text
// forms policy questions use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace ow::iam::iamtypes {

// The deepest nesting of JSON values an identity may hold, the identity object itself counting
// as one level. Copies and the writer walk the claims recursively; the bound keeps them far from
// the end of a thread's stack whatever size of metadata the transport lets through.
inline constexpr int kMaxIdentityDepth = 1000;

class Identity {
 public:
  std::string ID;
  std::string UserName;
  std::string FullName;
  std::string Email;
  bool EmailVerified = false;
  std::optional<std::vector<std::string>> Groups;                   // null when never set
  std::optional<std::map<std::string, nlohmann::json>> Attributes;  // claims, by name

  // The JSON form: the seven members in field order, null for unset lists and maps. Claims
  // nested deeper than kMaxIdentityDepth fail.
  Result<std::string> ToJSON() const;
  // Reads the JSON form: any member order, unknown members ignored, names matched
  // exactly or else without regard to case; a member of the wrong kind fails; null
  // reads as an empty identity; nesting deeper than kMaxIdentityDepth fails.
  static Result<Identity> FromJSON(std::string_view json);

  std::string SubjectID() const;                        // "uuid/<ID>"
  std::vector<std::string> BareSubjects() const;        // Email, UserName
  std::vector<std::string> AttributedSubjects() const;  // "email/...", "username/..."
  std::vector<std::string> AttributeList() const;
  std::vector<std::string> AllSubjects() const;
  std::vector<std::string> GroupMemberships() const;
  std::vector<std::string> Adjectives();
  std::string Issuer() const;
  // The realm from the "iss" claim (".+/realms/(?P<SourceRealm>.+)$"), cached in this copy.
  std::string BareRealm();
  std::string Realm();  // "SourceRealm/" + BareRealm()

 private:
  std::string ParseCacheRealm();
  std::optional<std::string> bare_realm_;
};

// The metadata key ("-bin": the value is raw bytes) and the context key.
inline constexpr std::string_view kUserIdentityKeyName = "_orbweave_user_identity";
inline constexpr std::string_view kUserIdentityKeyBinName = "_orbweave_user_identity-bin";
inline constexpr ContextKey<Identity> kUserIdentityKey{"user identity"};

// A copy of the call's identity, if it carries one.
std::optional<Identity> IdentityFrom(const Context& ctx);
ContextPtr WithIdentity(const ContextPtr& ctx, Identity identity);

}  // namespace ow::iam::iamtypes
