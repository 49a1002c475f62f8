/*
 * Builds a job error's text in its constructors, putting the mark before the message and before
 * any cause.
 */
#include "internal/pkg/errors/job_error.h"

namespace ow::errors {

JobError::JobError(std::string_view message) {
  text_.reserve(kJobErrorMark.size() + message.size());
  text_ += kJobErrorMark;
  text_ += message;
}

JobError::JobError(std::string_view message, std::string_view cause) : JobError(message) {
  text_ += ": ";
  text_ += kJobErrorMark;
  text_ += cause;
}

}  // namespace ow::errors
