/*
 * Scans JSON text once with a depth counter instead of recursion, so that the check itself cannot
 * exhaust the stack; CheckJsonNesting turns the offset found into an error.
 */
#include "lib/base/nesting.h"

namespace ow {

std::size_t JsonTooDeepAt(std::string_view text, int max_depth) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // To the closing quote; an escape takes the character after it with it.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        // A stray closer must not push the depth below 0, or later openers would gain extra
        // levels.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

std::string NestingText(int max_depth) {
  return "nesting deeper than " + std::to_string(max_depth) + " levels";
}

Result<void> CheckJsonNesting(std::string_view text, int max_depth) {
  const std::size_t at = JsonTooDeepAt(text, max_depth);
  if (at == std::string_view::npos) return {};
  // Offset 256 becomes byte 257.
  return Fail(NestingText(max_depth) + " at byte " + std::to_string(at + 1));
}

}  // namespace ow
