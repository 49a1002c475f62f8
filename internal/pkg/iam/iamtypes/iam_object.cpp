/*
 * Prints resource names in their "qel:" form and reads them back through one RE2 pattern.
 * ParseResourceObject runs that pattern through FindStringMatchesByParameter and copies the named
 * groups into the fields, then splits the details. Printing escapes nothing, so a part that holds
 * a colon can read back divided differently.
 */
#include "internal/pkg/iam/iamtypes/iam_object.h"

#include <re2/re2.h>

namespace ow::iam::iamtypes {

std::string IamObject::ToString() const {
  std::string out = "qel:";
  for (const std::string* part : {&Realm, &Account, &Service, &Path}) {
    out += *part;
    out += ':';
  }
  out += Resource;
  for (const std::string& d : Details) {
    out += ':';
    out += d;
  }
  return out;
}

const re2::RE2& LongFormQELObject() {
  static const re2::RE2 pattern = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return re2::RE2(
        R"(^qel:(?P<realm>(?:[[:alnum:]]|\-|\_)+):(?P<account>[^:]*):(?P<service>[[:alpha:]]+):)"
        R"((?P<path>(?:\S+:\/\/\S+?(?::\d+?)?)?[^:]*):(?P<resource>[[:alpha:]]+))"
        R"((?P<details>(?::(?:[^:]+))*))",
        options);
  }();
  return pattern;
}

std::map<std::string, std::string> FindStringMatchesByParameter(const re2::RE2& pattern,
                                                                std::string_view text) {
  std::map<std::string, std::string> out;
  if (!pattern.ok()) return out;
  // Slot 0 holds the whole match, hence one slot more than there are groups.
  std::vector<re2::StringPiece> groups(pattern.NumberOfCapturingGroups() + 1);
  if (!pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                     re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
    return out;
  }
  for (const auto& [name, index] : pattern.NamedCapturingGroups()) {
    out[name] = std::string(groups[index].data(), groups[index].size());
  }
  return out;
}

Result<IamObject> ParseResourceObject(std::string_view text) {
  auto groups = FindStringMatchesByParameter(LongFormQELObject(), text);
  // The pattern has six named groups, so a match fills the map even when parts are empty, and an
  // empty map can stand for failure.
  if (groups.empty()) return Fail("unable to parse object: " + std::string(text));
  IamObject o;
  o.Realm = groups["realm"];
  o.Account = groups["account"];
  o.Service = groups["service"];
  o.Path = groups["path"];
  o.Resource = groups["resource"];
  // A non-empty details group starts with ":"; the piece before it is dropped.
  std::string_view details = groups["details"];
  // For ":d1:d2" the first round drops the colon, keeps "d1" and leaves ":d2"; the second keeps
  // "d2" and ends the loop.
  while (!details.empty()) {
    details.remove_prefix(1);
    const size_t next = details.find(':');
    o.Details.emplace_back(details.substr(0, next));
    details = next == std::string_view::npos ? std::string_view() : details.substr(next);
  }
  return o;
}

}  // namespace ow::iam::iamtypes
