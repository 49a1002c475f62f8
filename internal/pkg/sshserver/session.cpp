#include "internal/pkg/sshserver/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/gocompat/gocompat.h"

namespace ow::sshserver {

Result<void> SendAll(int fd, std::string_view data) {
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

Session::Session(SessionRequest request, int stdin_fd, int stdout_fd, int stderr_fd, int done_fd)
    : request_(std::move(request)),
      stdin_fd_(stdin_fd),
      stdout_fd_(stdout_fd),
      stderr_fd_(stderr_fd),
      done_fd_(done_fd) {}

Session::~Session() {
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<void> Session::Write(std::string_view data) { return SendAll(stdout_fd_, data); }

Result<void> Session::WriteStderr(std::string_view data) { return SendAll(stderr_fd_, data); }

Result<size_t> Session::Read(std::span<char> buf, int stop_fd) {
  for (;;) {
    if (stop_fd >= 0) {
      pollfd fds[2] = {{stdin_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail("read: " + lib::gocompat::ErrnoText(errno));
      }
      if (fds[0].revents == 0 && fds[1].revents != 0) return 0;
    }
    const ssize_t n = ::read(stdin_fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail("read: " + lib::gocompat::ErrnoText(errno));
  }
}

}  // namespace ow::sshserver
