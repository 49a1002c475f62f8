// Shell-pattern matching of host paths (used by FS::Glob).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ow::osfs {

// Whether `name` matches the shell pattern as a whole. '*' matches any run of
// bytes without '/', '?' one character other than '/', "[...]" a character
// class with ranges and a leading '^' for negation, '\' quotes the next byte.
// A malformed pattern fails with "syntax error in pattern" (kind
// kErrBadPattern), also when the name does not match.
Result<bool> Match(std::string_view pattern, std::string_view name);

// The host paths that match `pattern`, element by element.
Result<std::vector<std::string>> GlobHost(std::string_view pattern);

}  // namespace ow::osfs
