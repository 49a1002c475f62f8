/*
 * Connects to Unix sockets, writes with a deadline and receives descriptors. Dial and WriteTimeout
 * fix a steady-clock deadline at the start, so retries do not extend it, and both look at it only
 * when the socket reports EAGAIN. System call errors come back as errno text, and calls
 * interrupted by a signal are repeated.
 */
#include "internal/pkg/socket/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/gocompat/gocompat.h"

namespace ow::socket {

Result<UniqueFd> Dial(const std::string& path, std::chrono::milliseconds timeout) {
  auto fail = [&](std::string_view why) {
    return Fail("dial unix " + path + ": " + std::string(why));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string target = path;
  // Declared outside the block because target may name this descriptor, which has to stay open
  // until connect has resolved the path.
  UniqueFd dir;
  // On Linux sun_path has 108 bytes, one of them for the final NUL: a path of 107 bytes is used as
  // it is, one of 108 goes through its directory.
  if (target.size() > sizeof(addr.sun_path) - 1) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    // "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and a bare "b" is looked up in ".".
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : trimmed.substr(0, slash);
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    dir.Reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Fail("failed to go into " + parent + ": " + lib::gocompat::ErrnoText(errno));
    target = "/proc/self/fd/" + std::to_string(dir.Get()) + "/" + name;
    if (target.size() > sizeof(addr.sun_path) - 1) return fail("invalid argument");
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(lib::gocompat::ErrnoText(errno));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    // A full accept queue: a Unix socket reports it at once; try again until the deadline.
    if (errno != EAGAIN) return fail(lib::gocompat::ErrnoText(errno));
    if (std::chrono::steady_clock::now() >= deadline) return fail("i/o timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<> WriteTimeout(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    // MSG_DONTWAIT keeps a blocking descriptor from waiting past the deadline; MSG_NOSIGNAL turns
    // a closed peer into an EPIPE error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail("write: " + lib::gocompat::ErrnoText(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than one millisecond left is cut to 0 and counts as a timeout. The result of poll is
    // not needed, since the next send shows whether there is room.
    if (left.count() <= 0) return Fail("write: i/o timeout");
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return {};
}

Result<PassedFds> ReceiveFds(int conn) {
  char data[4096];
  alignas(cmsghdr) char control[1024];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(lib::gocompat::ErrnoText(errno));
  PassedFds passed;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    ++passed.control_messages;
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header: with a 16-byte header, three descriptors give 28, and (28 -
    // 16) / 4 = 3.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      passed.fds.emplace_back(fd);
    }
  }
  return passed;
}

}  // namespace ow::socket
