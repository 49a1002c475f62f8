#include "internal/pkg/sshserver/limiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "lib/base/unique_fd.h"

namespace ow::sshserver {
namespace {

// The client's end of the connection is gone (it closed or reset it).
constexpr short kGoneEvents = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

bool Gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & kGoneEvents) != 0;
}

}  // namespace

Limiter::Limiter(double rate, int burst, int max_waiting)
    : rate_(rate), burst_(burst), max_waiting_(max_waiting), tokens_(burst) {}

void Limiter::Refill(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    last_ = now;
  }
  // Reservations made for later times leave `last_` ahead of a caller that
  // read the clock earlier; such a caller refills nothing.
  const auto from = std::min(last_, now);
  const double elapsed = std::chrono::duration<double>(now - from).count();
  tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  last_ = std::max(last_, now);
}

Limiter::Clock::duration Limiter::Reserve(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Refill(now);
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / rate_));
}

void Limiter::Cancel(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Refill(now);
  tokens_ = std::min(burst_, tokens_ + 1);
}

Limiter::Admission Limiter::Wait(int fd, std::stop_token stop) {
  // A client that sent its first bytes and left costs no token.
  if (Gone(fd)) return Admission::kGone;
  auto now = Clock::now();
  Clock::time_point until;
  {
    std::lock_guard lock(mu_);
    Refill(now);
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return Admission::kGranted;
    }
    if (waiting_ >= max_waiting_) return Admission::kFull;
    tokens_ -= 1;
    until = now + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(-tokens_ / rate_));
    ++waiting_;
  }
  Admission result = Admission::kGranted;
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopped) {
    result = Admission::kGone;  // out of descriptors: the connection is shed
  } else {
    std::stop_callback on_stop(stop, [&] {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stopped.Get(), &one, sizeof(one));
    });
    // Only the client's leaving or a stop ends the wait early; its bytes do not.
    for (;;) {
      now = Clock::now();
      if (now >= until) break;
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stopped.Get(), POLLIN, 0}};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60'000)));
      if (ready < 0 && errno != EINTR) {
        result = Admission::kGone;
        break;
      }
      if ((fds[0].revents & kGoneEvents) != 0) {
        result = Admission::kGone;
        break;
      }
      if (fds[1].revents != 0) {
        result = Admission::kStopped;
        break;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    --waiting_;
  }
  // The token was not due yet: it goes back for the next caller.
  if (result != Admission::kGranted) Cancel(Clock::now());
  return result;
}

}  // namespace ow::sshserver
