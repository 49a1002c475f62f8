/*
 * Turns cluster size into protocol delays with pure functions, and runs one suspicion as a timer
 * on a shared TimerQueue. The constructor schedules the callback, Confirm passes the raised count
 * through RemainingSuspicionTime and reschedules, and the destructor cancels. The callback and the
 * Suspicion share the confirmation count, which is atomic because they use it from different
 * threads.
 */
#include "lib/memberlist/suspicion.h"

#include <cmath>

namespace ow::lib::memberlist {

Duration SuspicionTimeout(int suspicion_mult, int n, Duration interval) {
  double node_scale = std::max(1.0, std::log10(std::max(1.0, static_cast<double>(n))));
  // The scale keeps three decimals, as an integer count of thousandths.
  auto scale = static_cast<int64_t>(node_scale * 1000);
  // Multiplying before dividing keeps the thousandths: mult 3, n = 50 and 1 s give 3 * 1698 * 1 s
  // / 1000 = 5.094 s.
  return Duration(int64_t{suspicion_mult} * scale * interval.count() / 1000);
}

Duration RemainingSuspicionTime(int32_t n, int32_t k, Duration elapsed, Duration min,
                                Duration max) {
  using Seconds = std::chrono::duration<double>;
  // k must be at least 1, as k = 0 would divide by log(1) = 0; Confirm returns early for such a k.
  double frac = std::log(static_cast<double>(n) + 1.0) / std::log(static_cast<double>(k) + 1.0);
  double max_s = std::chrono::duration_cast<Seconds>(max).count();
  double min_s = std::chrono::duration_cast<Seconds>(min).count();
  double raw = max_s - frac * (max_s - min_s);
  Duration timeout = std::chrono::milliseconds(static_cast<int64_t>(std::floor(1000.0 * raw)));
  if (timeout < min) timeout = min;
  return timeout - elapsed;
}

int RetransmitLimit(int retransmit_mult, int n) {
  double node_scale = std::ceil(std::log10(static_cast<double>(n) + 1));
  return retransmit_mult * static_cast<int>(node_scale);
}

Duration PushPullScale(Duration interval, int n) {
  constexpr int kThreshold = 32;
  if (n <= kThreshold) return interval;
  double multiplier = std::ceil(std::log2(static_cast<double>(n)) - std::log2(kThreshold)) + 1.0;
  return static_cast<int64_t>(multiplier) * interval;
}

Suspicion::Suspicion(TimerQueue& timers, const std::string& from, int k, Duration min, Duration max,
                     std::function<void(int)> fn)
    : timers_(timers), k_(k), min_(min), max_(max), n_(std::make_shared<std::atomic<int32_t>>(0)) {
  // The accuser's own gossip coming back must not count as a confirmation.
  confirmations_.insert(from);
  // Captures the shared count and fn but not `this`, so the callback does not depend on the
  // Suspicion's lifetime.
  timeout_fn_ = [n = n_, fn = std::move(fn)] { fn(n->load()); };
  Duration timeout = k < 1 ? min : max;
  timer_ = timers_.Schedule(timeout, timeout_fn_);
  start_ = TimerQueue::Clock::now();
}

Suspicion::~Suspicion() { timers_.Cancel(timer_); }

bool Suspicion::Confirm(const std::string& from) {
  if (n_->load() >= k_) return false;
  if (!confirmations_.insert(from).second) return false;
  // Counted before the reschedule, so a callback that fires at once already reports this
  // confirmation.
  int32_t n = n_->fetch_add(1) + 1;
  auto elapsed = TimerQueue::Clock::now() - start_;
  Duration remaining = RemainingSuspicionTime(n, k_, elapsed, min_, max_);
  // A timer that already fired stays fired; a negative remainder fires it at once.
  timers_.Reschedule(timer_, remaining > Duration::zero() ? remaining : Duration::zero());
  return true;
}

}  // namespace ow::lib::memberlist
