// The certificate-authority bundle that a joining node receives through gossip, and the bounds
// of the authority in it. Peers write the bundle with Go's JSON encoder, so it is read with that
// decoder's rules: member names match "cert" and "key" exactly or else without regard to case,
// unknown members are ignored, null leaves a field empty, and byte fields are standard padded
// base64.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

#include <openssl/x509.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/json.h"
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

// The length of the JSON number at the start of `s` (the grammar's longest match), 0 when none.
std::size_t NumberLength(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// Go's decoder takes any number the grammar allows and judges it only where it lands (a number
// for a byte field is a type error, an ignored member is no error at all); the JSON library
// refuses one beyond a double's range outright. Each such number becomes a 0 padded with blanks
// to the same length: the tokens stay as they were, and so do the positions of those after it.
std::string TameHugeNumbers(std::string_view data) {
  std::string out(data);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    // Inside a broken literal ("tru1e999") the digits are no number: the error stays as it is.
    if (i > 0 && std::isalpha(static_cast<unsigned char>(out[i - 1]))) continue;
    const std::size_t n = NumberLength(std::string_view(out).substr(i));
    if (n == 0) continue;
    const std::string token = out.substr(i, n);
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
      out.replace(i, n, "0" + std::string(n - 1, ' '));
    }
    i += n - 1;
  }
  return out;
}

}  // namespace

Result<CAPEM> UnmarshalCAPEM(std::string_view data) {
  Json doc;
  try {
    doc = ParseJson<Json>(TameHugeNumbers(data));
  } catch (const Json::parse_error& e) {
    if (e.byte >= data.size()) return Fail("unexpected end of JSON input");
    std::string text = e.what();
    if (auto pos = text.find("] "); text.starts_with("[json.exception.") && pos != text.npos) {
      text = text.substr(pos + 2);
    }
    return Fail(std::move(text));
  } catch (const Json::exception& e) {
    // Nothing else is expected from the parser; whatever it is, the bytes are refused.
    return Fail(std::string("json: ") + e.what());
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

Result<void> CheckAuthorityKey(std::string_view pem) {
  if (pem.size() <= kMaxAuthorityKeyBytes) return {};
  return Fail(
      fmt::format("certificate authority key of {} bytes is larger than the limit of {} bytes",
                  pem.size(), kMaxAuthorityKeyBytes));
}

Result<std::string> DistinctAuthorities(std::string_view pem) {
  if (pem.size() > kMaxAuthorityBytes) {
    return Fail(
        fmt::format("certificate authority of {} bytes is larger than the limit of {} bytes",
                    pem.size(), kMaxAuthorityBytes));
  }
  CertPool all;
  all.AppendCertsFromPEM(pem);
  CertPool distinct;
  std::set<std::string> seen;
  std::size_t names = 0;
  for (const X509Ptr& cert : all.Certificates()) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) return Fail("certificate authority: cannot encode a certificate");
    const bool fresh =
        seen.emplace(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)).second;
    OPENSSL_free(der);
    if (!fresh) continue;
    if (distinct.Size() == kMaxAuthorities) {
      return Fail(fmt::format("certificate authority holds more than {} distinct certificates",
                              kMaxAuthorities));
    }
    names += 2 + static_cast<std::size_t>(
                     std::max(0, i2d_X509_NAME(X509_get_subject_name(cert.get()), nullptr)));
    if (names > kMaxAuthorityNameBytes) {
      return Fail(fmt::format("certificate authority names take more than the limit of {} bytes",
                              kMaxAuthorityNameBytes));
    }
    distinct.Add(Ref(cert.get()));
  }
  return distinct.PEM();
}

}  // namespace ow::mtls
