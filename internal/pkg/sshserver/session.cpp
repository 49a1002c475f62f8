/*
 * Moves bytes between a command handler and the local sockets that stand for the client's streams.
 * Both write methods go through SendAll, which blocks until everything is sent or an error occurs,
 * while Read waits on the input and, if asked, on a stop descriptor.
 */
#include "internal/pkg/sshserver/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/gocompat/gocompat.h"

namespace ow::sshserver {

Result<void> SendAll(int fd, std::string_view data) {
  // send may take only part of the data, so the loop drops what was sent and goes on; empty data
  // succeeds without a call.
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: " + lib::gocompat::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Session::Session(SessionRequest request, UniqueFd stdin_fd, UniqueFd stdout_fd, UniqueFd stderr_fd,
                 int done_fd)
    : request_(std::move(request)),
      stdin_fd_(std::move(stdin_fd)),
      stdout_fd_(std::move(stdout_fd)),
      stderr_fd_(std::move(stderr_fd)),
      done_fd_(done_fd) {}

Result<void> Session::Write(std::string_view data) { return SendAll(stdout_fd_.Get(), data); }

Result<void> Session::WriteStderr(std::string_view data) { return SendAll(stderr_fd_.Get(), data); }

Result<size_t> Session::Read(std::span<char> buf, int stop_fd) {
  for (;;) {
    if (stop_fd >= 0) {
      pollfd fds[2] = {{stdin_fd_.Get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail("read: " + lib::gocompat::ErrnoText(errno));
      }
      // Input wins when both are ready: the stop takes effect only once nothing is left to read,
      // so data that has already arrived is still delivered.
      if (fds[0].revents == 0 && fds[1].revents != 0) return 0;
    }
    const ssize_t n = ::read(stdin_fd_.Get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail("read: " + lib::gocompat::ErrnoText(errno));
  }
}

}  // namespace ow::sshserver
