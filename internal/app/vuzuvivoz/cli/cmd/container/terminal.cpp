/*
 * Switches a terminal to raw mode and back, and reports its window size at the start and after
 * changes. The resize path runs from the signal handler through an eventfd to a detached thread,
 * which queries the size and passes it to the callback, so that work stays out of the handler.
 */
#include "internal/app/vuzuvivoz/cli/cmd/container/terminal.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "lib/gocompat/gocompat.h"

namespace ow::cli::cmd::container {
namespace {

// Counts SIGWINCH arrivals; a read takes them all at once.
int winch_fd = -1;

// May interrupt code that is about to look at errno, so errno is put back; write is among the few
// calls allowed in a signal handler.
void OnWinch(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(winch_fd, &one, sizeof(one));
  errno = saved;
}

}  // namespace

bool IsTerminal(int fd) {
  termios t;
  return ::tcgetattr(fd, &t) == 0;
}

Result<> SavedTerminal::MakeRaw(int fd) {
  std::lock_guard lock(mu_);
  termios t;
  if (::tcgetattr(fd, &t) != 0) return Fail(lib::gocompat::ErrnoText(errno));
  termios raw = t;
  ::cfmakeraw(&raw);
  // A read returns as soon as one byte is there and waits for it without a timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Fail(lib::gocompat::ErrnoText(errno));
  // Recorded only once the switch has succeeded, so Restore does nothing after a first MakeRaw
  // that failed.
  fd_ = fd;
  saved_ = t;
  changed_ = true;
  return {};
}

void SavedTerminal::Restore() {
  std::lock_guard lock(mu_);
  if (changed_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

Result<client::gen::WindowSize> GetWindowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return Fail(lib::gocompat::ErrnoText(errno));
  client::gen::WindowSize size;
  size.set_rows(ws.ws_row);
  size.set_cols(ws.ws_col);
  size.set_x(ws.ws_xpixel);
  size.set_y(ws.ws_ypixel);
  return size;
}

void StartResizeTask(std::function<void(const client::gen::WindowSize&)> send) {
  // Must exist before the handler is installed, since the handler writes to it.
  winch_fd = ::eventfd(0, EFD_CLOEXEC);
  if (winch_fd < 0) return;
  struct sigaction action {};
  action.sa_handler = OnWinch;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &action, nullptr);
  OnWinch(SIGWINCH);  // the current size goes out at once
  std::thread([send = std::move(send)] {
    while (true) {
      std::uint64_t count = 0;
      // Reading resets the counter: three signals since the last read give a count of 3 and a
      // single send.
      const ssize_t n = ::read(winch_fd, &count, sizeof(count));
      if (n < 0 && errno == EINTR) continue;
      if (n != sizeof(count)) return;
      auto size = GetWindowSize(STDIN_FILENO);
      if (!size) continue;
      send(*size);
    }
  }).detach();
}

}  // namespace ow::cli::cmd::container
