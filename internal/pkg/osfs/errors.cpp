/*
 * Builds the errors for operations on two paths and for use of a closed file.
 */
#include "internal/pkg/osfs/errors.h"

#include "lib/gocompat/gocompat.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace ow::osfs {

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  Error cause = ErrnoError(err);
  std::string text(op);
  text += ' ';
  text += from;
  text += ' ';
  text += to;
  text += ": ";
  text += cause.Text();
  // The text already holds a copy of the cause's message, so the cause can be moved here.
  return Error(std::move(text), std::move(cause));
}

Error ErrClosed() { return Error("file already closed").WithKind(kErrClosed); }

}  // namespace ow::osfs
