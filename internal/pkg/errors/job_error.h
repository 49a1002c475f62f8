// Errors whose text marks the parts meant for the owner of a job: each such
// part starts with U+2063 (INVISIBLE SEPARATOR), so that whatever shows the
// text to the owner can pick those parts out.
#pragma once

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
  JobError(std::string_view message, const ow::Error& cause) : JobError(message, cause.Text()) {}

  const std::string& Error() const { return text_; }
  const std::string& String() const { return text_; }
  // A plain error with the same text.
  ow::Error Err() const { return ow::Error(text_); }

 private:
  std::string text_;
};

}  // namespace ow::errors
