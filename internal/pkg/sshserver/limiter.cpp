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

void Notify(int eventfd) {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventfd, &one, sizeof(one));
}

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

struct Limiter::Waiter {
  int wake;  // eventfd: a grant, a displacement or a stop
  bool granted = false;
  bool displaced = false;
};

void Limiter::Grant(Clock::time_point now) {
  Refill(now);
  while (tokens_ >= 1 && !waiters_.empty()) {
    Waiter* newest = waiters_.back();
    waiters_.pop_back();
    tokens_ -= 1;
    newest->granted = true;
    Notify(newest->wake);
  }
}

size_t Limiter::Waiting() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

Limiter::Clock::time_point Limiter::NextToken() const {
  return last_ + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>((1 - tokens_) / rate_));
}

Limiter::Admission Limiter::Wait(int fd, std::stop_token stop) {
  // A client that sent its first bytes and left costs no token.
  if (Gone(fd)) return Admission::kGone;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Waiter me{wake.Get()};
  {
    std::lock_guard lock(mu_);
    Refill(Clock::now());
    // Clients wait only while no token is left, so a token there is the newcomer's.
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return Admission::kGranted;
    }
    if (stop.stop_requested()) return Admission::kStopped;
    if (!wake) return Admission::kGone;  // out of descriptors: the connection is shed
    if (max_waiting_ <= 0) return Admission::kDisplaced;
    if (waiters_.size() >= static_cast<size_t>(max_waiting_)) {
      Waiter* oldest = waiters_.front();
      waiters_.pop_front();
      oldest->displaced = true;
      Notify(oldest->wake);
    }
    waiters_.push_back(&me);
  }
  std::stop_callback on_stop(stop, [&] { Notify(wake.Get()); });
  // Only a grant, a displacement, the client's leaving or a stop end the wait; its bytes do not.
  for (;;) {
    int timeout_ms;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      Grant(now);
      if (me.granted) return Admission::kGranted;
      if (me.displaced) return Admission::kDisplaced;
      if (stop.stop_requested()) {
        waiters_.remove(&me);
        return Admission::kStopped;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(NextToken() - now).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 1, 60'000));
    }
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake.Get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if ((ready < 0 && errno != EINTR) || (ready > 0 && (fds[0].revents & kGoneEvents) != 0)) {
      std::lock_guard lock(mu_);
      if (me.granted) {
        // Granted as it left: the token goes to the next waiter.
        tokens_ = std::min(burst_, tokens_ + 1);
        Grant(Clock::now());
      } else if (!me.displaced) {
        waiters_.remove(&me);
      }
      return Admission::kGone;
    }
    if (ready > 0 && fds[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake.Get(), &count, sizeof(count));
    }
  }
}

}  // namespace ow::sshserver
