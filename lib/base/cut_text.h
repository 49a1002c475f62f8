// Texts from outside (a registry's answer, a tool's or a plug-in's output) cut to a bound before
// they go into an error: an error's text reaches a client as its call's status, which must fit in
// the call's metadata whatever the outside party said.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace ow {

// The longest piece of an outside party's text that an error carries.
inline constexpr std::size_t kOutsideTextLimit = 512;

// `text` when it is at most `limit` bytes long; else its start and its end (where a cause
// usually stands) around a mark that says how much was left out, never splitting a UTF-8
// character.
inline std::string CutText(std::string_view text, std::size_t limit = kOutsideTextLimit) {
  if (text.size() <= limit) return std::string(text);
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::size_t head = limit / 2;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail = text.size() - (limit - limit / 2);
  while (tail < text.size() && continuation(tail)) ++tail;
  return std::string(text.substr(0, head)) + "[" + std::to_string(tail - head) + " bytes cut]" +
         std::string(text.substr(tail));
}

// `error` with its text cut to `limit` (both ends kept) when longer; the whole error stays its
// cause, and its status code stays its own.
inline Error BoundedError(Error error, std::size_t limit) {
  if (error.Text().size() <= limit) return error;
  std::optional<int> code = error.Code();
  Error cut(CutText(error.Text(), limit), std::move(error));
  if (code) cut = std::move(cut).WithCode(*code);
  return cut;
}

}  // namespace ow
