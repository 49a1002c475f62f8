// What a registry answers, read: header lines, Bearer challenges, redirects, token and error
// bodies. These bytes come from the network, from any registry a pull names; each value that
// goes on to name a file, a URL or a request header is checked here before it does.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/cut_text.h"
#include "lib/base/error.h"

namespace ow::lib::registry {

// The longest piece of a registry's or a tool's text that an error carries, and the cut that
// keeps to it (shared with every reader of outside texts).
using ::ow::CutText;
using ::ow::kOutsideTextLimit;

// "sha256:" and 64 lower-case hexadecimal digits: the only digest form that names an image.
bool IsSha256Digest(std::string_view digest);

// A Docker-Content-Digest header: IsSha256Digest, else an error that quotes what came.
Result<std::string> CheckedContentDigest(std::string_view header);

// "Name: value" of one header line: the lower-case name and the value without the blanks
// around it and the line end. None for a status line or a line without a colon.
std::optional<std::pair<std::string, std::string>> ParseHeaderLine(std::string_view line);

// The parameters of a challenge's text after its scheme ("realm=\"...\",service=..."), names
// in lower case.
std::map<std::string, std::string> ChallengeParams(std::string_view params);

// An absolute "http://" or "https://" URL with a host and no user information, in printable
// ASCII without blanks; else an error naming `what`.
Result<std::string> CheckedURL(std::string_view url, std::string_view what);

// The token request of a Bearer challenge ("Bearer realm=...,service=...,scope=..."): the realm
// (a URL as CheckedURL takes it) with the service and scope added to its query.
Result<std::string> TokenURL(std::string_view challenge);

// The token of a token server's answer ("token", else "access_token"): it becomes a request
// header, so only printable ASCII without blanks passes.
Result<std::string> TokenFromResponse(std::string_view body);

// A registry's error body as one text: its "errors" as "code: message" joined by "; ", else the
// start of the body.
std::string ErrorDetail(std::string_view body);

// Where a redirect from `current` (an absolute URL) to `location` (absolute, or a path on the
// same origin) leads, checked as CheckedURL does.
Result<std::string> RedirectTarget(std::string_view current, std::string_view location);

// "scheme://host[:port]" of an absolute URL, lower case, or "" for a relative one.
std::string Origin(std::string_view url);
// The "host[:port]" of an origin.
std::string HostOf(std::string_view origin);

}  // namespace ow::lib::registry
