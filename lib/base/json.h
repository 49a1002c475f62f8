// nlohmann/json's parse for text from outside: nesting past kMaxNesting is refused before any
// value is built (nlohmann copies, compares and writes values by recursion).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/nesting.h"

namespace ow {

// As Json::parse(text): malformed or too deeply nested text throws Json::parse_error ("... parse
// error at byte 257: nesting deeper than 256 levels"), or gives a discarded value when
// `allow_exceptions` is false.
template <class Json = nlohmann::json>
Json ParseJson(std::string_view text, bool allow_exceptions = true) {
  if (const std::size_t at = JsonTooDeepAt(text); at != std::string_view::npos) {
    if (!allow_exceptions) return Json(Json::value_t::discarded);
    throw Json::parse_error::create(101, at + 1, NestingText(), nullptr);
  }
  return Json::parse(text, nullptr, allow_exceptions);
}

}  // namespace ow
