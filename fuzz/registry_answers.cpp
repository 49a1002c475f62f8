// A registry's answers as the registry client reads them: the Docker-Content-Digest header, a
// header line, the Bearer challenge, a redirect and the token and error bodies. The input is
// split at its first four line ends into the digest header, the challenge, the redirect's
// location and the URL it was answered for; the rest is the body. Whatever passes a check must
// be safe where it goes next: a digest names one file of the store, a URL is an http(s) URL
// whose host is where the connection goes, a token fits in a request header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/registry/answers.h"

namespace registry = ow::lib::registry;

namespace {

bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

void CheckURL(const std::string& url) {
  const std::string scheme = url.substr(0, url.find("://"));
  std::string lower = scheme;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower != "http" && lower != "https") std::abort();
  if (!Printable(url)) std::abort();
  const std::string host = registry::HostOf(registry::Origin(url));
  if (host.empty() || host.find('@') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (int i = 0; i < 4; ++i) {
    const auto nl = in.find('\n');
    fields.push_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  const std::string_view digest = fields[0], challenge = fields[1], location = fields[2],
                         current = fields[3], body = in;

  if (auto d = registry::CheckedContentDigest(digest)) {
    // One name in one directory: no separator, no dot names, nothing but the digest's own.
    if (d->size() != 71 || d->find('/') != std::string::npos || *d == "." || *d == "..") {
      std::abort();
    }
    if (!registry::IsSha256Digest(*d)) std::abort();
  }
  for (std::string_view line : {digest, challenge, location}) {
    if (auto h = registry::ParseHeaderLine(line)) {
      for (char c : h->first) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
    }
  }
  (void)registry::ChallengeParams(challenge);
  if (auto url = registry::TokenURL(challenge)) CheckURL(*url);
  if (auto url = registry::CheckedURL(current, "url")) {
    if (auto target = registry::RedirectTarget(*url, location)) CheckURL(*target);
  }
  if (auto token = registry::TokenFromResponse(body)) {
    if (token->empty() || !Printable(*token)) std::abort();
  }
  (void)registry::ErrorDetail(body);
  return 0;
}
