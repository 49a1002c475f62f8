#include "internal/pkg/osfs/errors.h"

#include "lib/gocompat/gocompat.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace ow::osfs {

Error ErrnoError(int err) {
  Error e(lib::gocompat::ErrnoText(err));
  switch (err) {
    case ENOENT:
      return std::move(e).WithKind(kErrNotExist);
    case EEXIST:
    case ENOTEMPTY:
      return std::move(e).WithKind(kErrExist);
    case EACCES:
    case EPERM:
      return std::move(e).WithKind(kErrPermission);
    default:
      return e;
  }
}

Error PathError(std::string_view op, std::string_view path, Error cause) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return PathError(op, path, ErrnoError(err));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  Error cause = ErrnoError(err);
  std::string text(op);
  text += ' ';
  text += from;
  text += ' ';
  text += to;
  text += ": ";
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

Error ErrClosed() { return Error("file already closed").WithKind(kErrClosed); }

}  // namespace ow::osfs
