// Bounds on the nesting of texts from outside, checked before a parser builds anything: the
// values parsers build are copied, compared, written out and walked by recursion, so a text
// nested deeply enough ends the process on a full stack however few bytes it holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow {

// Deeper than this no text from outside is read: far past any document the agent reads, and far
// inside what a recursion over the parsed value takes on any thread's stack.
inline constexpr int kMaxNesting = 256;

// The offset of the first bracket or brace of JSON text that opens a level deeper than
// `max_depth` (the outermost array or object is level 1), or npos. Linear and iterative; the
// contents of strings are skipped. Exact for valid JSON; for other text a parser fails no later
// than the point where it would go deeper than the scan saw.
std::size_t JsonTooDeepAt(std::string_view text, int max_depth = kMaxNesting);

// "nesting deeper than 256 levels": what a refused text is told.
std::string NestingText(int max_depth = kMaxNesting);

// The scan as an error: "nesting deeper than 256 levels at byte 257" (counted from 1).
Result<void> CheckJsonNesting(std::string_view text, int max_depth = kMaxNesting);

}  // namespace ow
