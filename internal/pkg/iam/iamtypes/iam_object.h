// Resource names: the six-part name of a protected thing of the platform
// (realm, account, service, path, resource, details) and its "qel:" text form.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace re2 {
class RE2;
}

namespace ow::iam::iamtypes {

class IamObject {
 public:
  std::string Realm;
  std::string Account;
  std::string Service;
  std::string Path;
  std::string Resource;
  std::vector<std::string> Details;

  const std::string& GetRealm() const { return Realm; }
  const std::string& GetAccount() const { return Account; }
  const std::string& GetService() const { return Service; }
  const std::string& GetPath() const { return Path; }
  const std::string& GetResource() const { return Resource; }
  const std::vector<std::string>& GetDetails() const { return Details; }

  // "qel" and every part, details last, joined by ":" with nothing escaped.
  std::string ToString() const;
  std::string String() const { return ToString(); }

  bool operator==(const IamObject&) const = default;
};

// The pattern of the text form, anchored at the start only.
const re2::RE2& LongFormQELObject();

// Each named group of `pattern` and what it matched in the first match in
// `text` (empty for a group that took no part); an empty map without a match.
std::map<std::string, std::string> FindStringMatchesByParameter(const re2::RE2& pattern,
                                                                std::string_view text);

// Fails with "unable to parse object: <text>" when the text is no resource name.
Result<IamObject> ParseResourceObject(std::string_view text);

}  // namespace ow::iam::iamtypes
