/*
 * Derives names and text from protobuf descriptors and messages, and tests strings for a
 * NAME=value shape. The two enum table lookups share one mutex-guarded cache, filled per
 * descriptor on first use, while EnumString asks the descriptor directly. Apart from that cache,
 * the only lasting state is a regex compiled once.
 */
#include "pkg/api/v1/frame.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/text_format.h>
#include <re2/re2.h>

namespace ow::api::v1 {
namespace {

// The closing dot keeps out packages such as orbweave.api.v1beta.
constexpr std::string_view kPackagePrefix = "orbweave.api.v1.";

struct EnumTables {
  EnumNameTable names;
  EnumValueTable values;
};

// Entries are never erased and each sits behind a unique_ptr, so the returned reference outlasts
// the lock, even when a later insert rehashes the map.
const EnumTables& TablesFor(const google::protobuf::EnumDescriptor* descriptor) {
  static std::mutex mu;
  static std::unordered_map<const google::protobuf::EnumDescriptor*, std::unique_ptr<EnumTables>>
      cache;
  std::lock_guard lock(mu);
  auto& slot = cache[descriptor];
  if (!slot) {
    slot = std::make_unique<EnumTables>();
    for (int i = 0; i < descriptor->value_count(); ++i) {
      const auto* v = descriptor->value(i);
      slot->names.emplace(v->number(), v->name());
      slot->values.emplace(v->name(), v->number());
    }
  }
  return *slot;
}

bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const EnumNameTable& EnumNames(const google::protobuf::EnumDescriptor* descriptor) {
  return TablesFor(descriptor).names;
}

const EnumValueTable& EnumValues(const google::protobuf::EnumDescriptor* descriptor) {
  return TablesFor(descriptor).values;
}

std::string EnumString(const google::protobuf::EnumDescriptor* descriptor, int32_t number) {
  // An aliased number gives its first declared name; a number the enum lacks comes out in decimal.
  if (const auto* v = descriptor->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

std::string MessageString(const google::protobuf::Message* message) {
  if (message == nullptr) return "<nil>";
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  printer.PrintToString(*message, &out);
  // The single-line printer leaves a blank after the last field.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

const re2::RE2& EnvVarPattern() {
  static const re2::RE2 pattern(R"(\w+=.+)");
  return pattern;
}

// The match is unanchored, so "--X=1" passes on its "X=1" part, while "A=" fails because something
// must follow the equals sign.
bool MatchesEnvVar(std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), EnvVarPattern());
}

// "foo_bar.baz_1" becomes "FooBarBaz_1": separators vanish only before a lowercase letter, so the
// last underscore stays. A leading underscore turns into X, making "_x" into "XX".
std::string GoCamelCase(std::string_view s) {
  std::string b;
  b.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && IsAsciiLower(s[i + 1])) {
      // dropped: the next letter is raised below
    } else if (c == '.') {
      b.push_back('_');
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      b.push_back('X');
    } else if (c == '_' && i + 1 < s.size() && IsAsciiLower(s[i + 1])) {
      // dropped
    } else if (IsAsciiDigit(c)) {
      b.push_back(c);
    } else {
      if (IsAsciiLower(c)) c = static_cast<char>(c - 'a' + 'A');
      b.push_back(c);
      for (; i + 1 < s.size() && IsAsciiLower(s[i + 1]); ++i) b.push_back(s[i + 1]);
    }
  }
  return b;
}

bool IsApiMessage(const google::protobuf::Descriptor* descriptor) {
  return descriptor != nullptr && descriptor->full_name().starts_with(kPackagePrefix);
}

std::string ApiTypeName(const google::protobuf::Descriptor* descriptor) {
  std::string name = descriptor->full_name();
  const std::string& package = descriptor->file()->package();
  // The extra one removes the dot after the package: "a.b.Outer.Inner" in package "a.b" leaves
  // "Outer.Inner", then "Outer_Inner".
  if (!package.empty() && name.size() > package.size()) name.erase(0, package.size() + 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

}  // namespace ow::api::v1
