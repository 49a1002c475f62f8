// Errors whose text marks the parts meant for the owner of a job: each such
// part starts with U+2063 (INVISIBLE SEPARATOR), so that whatever shows the
// text to the owner can pick those parts out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow::errors {

// U+2063 in UTF-8.
inline constexpr std::string_view kJobErrorMark = "\xE2\x81\xA3";

class JobError {
 public:
  // Mark + message.
  explicit JobError(std::string_view message);
  // Mark + message + ": " + mark + the cause's text.
  JobError(std::string_view message, std::string_view cause);
  JobError(std::string_view message, const ow::Error& cause) : JobError(message, cause.Text()) {
    cause_ = cause;
  }

  const std::string& Error() const { return text_; }
  const std::string& String() const { return text_; }
  // A plain error with the same text (no status code of its own); it keeps the
  // cause, when there is one, for Is and FindCode.
  ow::Error Err() const { return cause_ ? ow::Error(text_, *cause_) : ow::Error(text_); }

 private:
  std::string text_;
  std::optional<ow::Error> cause_;
};

}  // namespace ow::errors
