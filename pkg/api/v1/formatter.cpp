/*
 * Prints protobuf replies as indented JSON through a caller-supplied sink, one kind of which loops
 * over write(2) until the whole piece is out.
 */
#include "pkg/api/v1/formatter.h"

#include <unistd.h>

#include <cerrno>

#include "lib/gocompat/gocompat.h"
#include "pkg/api/v1/json_writer.h"

namespace ow::api::v1 {

OutputWriter FdOutputWriter(int fd) {
  return [fd](std::string_view data) -> Result<> {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        // A signal that arrives before any byte is written leaves data untouched, so the same
        // piece is tried again.
        if (errno == EINTR) continue;
        return Fail("write: " + lib::gocompat::ErrnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

Result<> WriteJSONMessage(const OutputWriter& out, const google::protobuf::Message& message) {
  auto text = WritePlainJSON(message, 2);
  if (!text) return Fail(text.error());
  if (auto r = out(*text); !r) return r;
  return out("\n");
}

}  // namespace ow::api::v1
