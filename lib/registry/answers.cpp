/*
 * Parses and checks the texts a registry sends, without doing any network work itself. A bearer
 * challenge is split into parameters, its realm is checked as a URL, and service and scope are
 * appended to make the token request; the answer to that request is then reduced to a token.
 * Redirect targets are made absolute and pass the same URL check. Functions that can refuse return
 * an error quoting a shortened piece of the input, while ErrorDetail falls back to raw text,
 * because it only describes a failure that has already happened.
 */
#include "lib/registry/answers.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "lib/base/json.h"
#include "lib/gocompat/text/text.h"

namespace ow::lib::registry {
namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7f
// may be.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts 0x21 to 0x7e. Bytes from 0x80 up fail either way: as negative numbers where char is
// signed, by the upper bound where it is not.
bool Printable(char c) { return c > 0x20 && c < 0x7f; }

// Percent-encoding of everything but the unreserved characters of RFC 3986.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // The high four bits come first: ':' is 0x3a and becomes "%3A", '/' is 0x2f and becomes
      // "%2F".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

bool IsSha256Digest(std::string_view digest) {
  // 71 is 7 for "sha256:" plus 64 digits; checking it first also makes the offset of 7 below
  // valid. Upper-case digits are refused, so a digest has a single spelling and can be compared as
  // text.
  if (digest.size() != 71 || !digest.starts_with("sha256:")) return false;
  return std::all_of(digest.begin() + 7, digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> CheckedContentDigest(std::string_view header) {
  if (!IsSha256Digest(header)) {
    return Fail("registry reported digest " + gocompat::Quote(CutText(header)) +
                ", not \"sha256:\" and 64 lower-case hexadecimal digits");
  }
  return std::string(header);
}

std::optional<std::pair<std::string, std::string>> ParseHeaderLine(std::string_view line) {
  // Tested before the colon, because the reason phrase of a status line may contain one.
  if (line.starts_with("HTTP/")) return std::nullopt;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return std::make_pair(AsciiLower(line.substr(0, colon)), std::string(value));
}

std::map<std::string, std::string> ChallengeParams(std::string_view s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    // The name runs up to the next "="; when there is none left, the rest of the text is dropped.
    const auto eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = AsciiLower(s.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash is left out and the character after it taken as it is, so an escaped quote
        // does not end the value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      // Steps over the closing quote. If it was missing, i is now one past the size, which the
      // loop conditions allow for.
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') value += s[i++];
    }
    // A name given twice keeps its last value.
    out[key] = std::move(value);
  }
  return out;
}

std::string Origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return AsciiLower(url.substr(0, path));
}

std::string HostOf(std::string_view origin) {
  const auto p = origin.find("://");
  return std::string(p == std::string_view::npos ? origin : origin.substr(p + 3));
}

Result<std::string> CheckedURL(std::string_view url, std::string_view what) {
  const auto refuse = [&](std::string_view why) {
    return Fail(std::string(what) + " " + gocompat::Quote(CutText(url)) + " " + std::string(why));
  };
  // Without "://" this is the whole text; the condition below refuses that case before the scheme
  // counts.
  const std::string scheme = AsciiLower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https")) {
    return refuse("is not an http or https URL");
  }
  if (!std::all_of(url.begin(), url.end(), Printable)) {
    return refuse("holds a blank, a control or a non-ASCII character");
  }
  const std::string host = HostOf(Origin(url));
  if (host.empty()) return refuse("names no host");
  // The host decides where credentials go: it must be the host the connection is made to.
  if (host.find('@') != std::string::npos || host.find('\\') != std::string::npos) {
    return refuse("holds user information");
  }
  // The URL is returned as given, not in lower case, since paths and queries are case-sensitive.
  return std::string(url);
}

Result<std::string> TokenURL(std::string_view challenge) {
  // The scheme is matched in any case, and 7 is the length of "bearer ". FetchToken relies on this
  // check when it cuts off the same 7 characters.
  if (challenge.size() < 7 || AsciiLower(challenge.substr(0, 7)) != "bearer ") {
    return Fail("not a bearer challenge");
  }
  auto params = ChallengeParams(challenge.substr(7));
  // operator[] yields an empty string for a missing name, so a missing and an empty parameter are
  // treated alike here and below.
  if (params["realm"].empty()) return Fail("bearer challenge without realm");
  auto realm = CheckedURL(params["realm"], "bearer challenge realm");
  if (!realm) return Fail(std::move(realm.error()));
  std::string url = std::move(*realm);
  std::string query;
  for (const char* key : {"service", "scope"}) {
    if (!params[key].empty()) {
      // A scope of "repository:a/b:pull" is added as "scope=repository%3Aa%2Fb%3Apull".
      query += (query.empty() ? "" : "&") + std::string(key) + "=" + QueryEscape(params[key]);
    }
  }
  if (!query.empty()) {
    // A fragment would end the URL before the query.
    if (url.find('#') != std::string::npos) url.resize(url.find('#'));
    // A realm that already has a query is extended with "&".
    url += (url.find('?') == std::string::npos ? "?" : "&") + query;
  }
  return url;
}

Result<std::string> TokenFromResponse(std::string_view body) {
  std::string token;
  try {
    const auto j = ParseJson(body);
    if (!j.is_object()) return Fail("token response is not a JSON object");
    for (const char* key : {"token", "access_token"}) {
      // A value that is not a string is passed over, and an empty "token" does not stop the
      // search, so "access_token" still gets its turn.
      if (auto it = j.find(key); it != j.end() && it->is_string()) {
        token = it->get<std::string>();
        if (!token.empty()) break;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("token response: ") + e.what());
  }
  if (token.empty()) return Fail("token response without a token");
  // A line break in the token would end the header line it is placed in.
  if (!std::all_of(token.begin(), token.end(), Printable)) {
    return Fail("token response: the token holds a blank, a control or a non-ASCII character");
  }
  return token;
}

std::string ErrorDetail(std::string_view body) {
  try {
    const auto j = ParseJson(body);
    std::string out;
    if (j.is_object()) {
      if (auto errors = j.find("errors"); errors != j.end() && errors->is_array()) {
        for (const auto& e : *errors) {
          if (!e.is_object()) continue;
          // A missing or non-string field counts as empty, so an entry with only a code still
          // gives "CODE: ".
          const auto text = [&](const char* key) {
            auto it = e.find(key);
            return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
          };
          if (!out.empty()) out += "; ";
          out += text("code") + ": " + text("message");
        }
      }
    }
    if (!out.empty()) return CutText(out);
  } catch (const nlohmann::json::exception&) {
  }
  // Reached when the body is not JSON or lists no errors. An empty body gives an empty text, which
  // StatusError then leaves out.
  std::string start(body.substr(0, 200));
  while (!start.empty() && (start.back() == '\n' || start.back() == '\r')) start.pop_back();
  return start;
}

Result<std::string> RedirectTarget(std::string_view current, std::string_view location) {
  if (location.empty()) return Fail("redirect without a location");
  std::string url;
  if (!Origin(location).empty()) {
    url = std::string(location);
  } else if (location.starts_with("//")) {
    // A network-path reference keeps only the scheme.
    url = std::string(current.substr(0, current.find("://") + 1)) + std::string(location);
  } else {
    url = Origin(current) + (location.starts_with("/") ? "" : "/") + std::string(location);
  }
  // The check runs on the assembled URL, so every form passes through it.
  return CheckedURL(url, "redirect to");
}

}  // namespace ow::lib::registry
