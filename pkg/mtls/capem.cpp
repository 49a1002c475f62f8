// The certificate-authority bundle that a joining node receives through gossip. Peers write it
// with Go's JSON encoder, so it is read with that decoder's rules: member names match "cert" and
// "key" exactly or else without regard to case, unknown members are ignored, null leaves a field
// empty, and byte fields are standard padded base64.
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/gocompat/gocompat.h"
#include "pkg/mtls/mtls.h"
#include "pkg/mtls/pem.h"

namespace ow::mtls {
namespace {

using Json = nlohmann::ordered_json;

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<CAPEM> UnmarshalCAPEM(std::string_view data) {
  Json doc;
  try {
    doc = Json::parse(data.begin(), data.end());
  } catch (const Json::parse_error& e) {
    if (e.byte >= data.size()) return Fail("unexpected end of JSON input");
    std::string text = e.what();
    if (auto pos = text.find("] "); text.starts_with("[json.exception.") && pos != text.npos) {
      text = text.substr(pos + 2);
    }
    return Fail(std::move(text));
  }

  CAPEM out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Fail(
        fmt::format("json: cannot unmarshal {} into Go value of type mtls.CAPEM", KindName(doc)));
  }
  // Go's decoder reports the first type error after decoding everything else; a base64 error
  // ends decoding at once.
  std::optional<Error> type_error;
  for (const auto& [name, value] : doc.items()) {
    std::string* field = nullptr;
    std::string_view field_name;
    if (name == "cert" || (name != "key" && EqualFold(name, "cert"))) {
      field = &out.Cert;
      field_name = "cert";
    } else if (name == "key" || EqualFold(name, "key")) {
      field = &out.Key;
      field_name = "key";
    } else {
      continue;
    }
    if (value.is_null()) continue;
    if (!value.is_string()) {
      if (!type_error) {
        type_error = Error(
            fmt::format("json: cannot unmarshal {} into Go struct field CAPEM.{} of type []uint8",
                        KindName(value), field_name));
      }
      continue;
    }
    auto bytes = lib::gocompat::DecodeBase64(value.get_ref<const std::string&>());
    if (!bytes) return Fail(std::move(bytes.error()));
    *field = std::move(*bytes);
  }
  if (type_error) return Fail(std::move(*type_error));
  return out;
}

}  // namespace ow::mtls
