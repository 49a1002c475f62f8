#include "internal/pkg/sshserver/limiter.h"

#include <algorithm>

namespace ow::sshserver {

Limiter::Limiter(double rate, int burst) : rate_(rate), burst_(burst), tokens_(burst) {}

Limiter::Clock::duration Limiter::Reserve(Clock::time_point now) {
  std::lock_guard lock(mu_);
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
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / rate_));
}

bool Limiter::Wait(std::stop_token stop) {
  const auto now = Clock::now();
  const auto until = now + Reserve(now);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Only a stop request ends the wait early.
  return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
}

}  // namespace ow::sshserver
