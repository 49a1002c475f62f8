// Timing rules of the protocol: suspicion timeouts, retransmit limits, push/pull scaling, and the
// suspicion timer that shortens as other members confirm a suspect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "lib/memberlist/timer.h"

namespace ow::lib::memberlist {

using Duration = std::chrono::nanoseconds;

// SuspicionMult * max(1, log10(max(1, n))) * interval, at millisecond precision of the scale.
Duration SuspicionTimeout(int suspicion_mult, int n, Duration interval);
// Time left on a suspicion timer after `n` of the `k` wanted confirmations and `elapsed` time:
// the timeout falls from max towards min as log(n+1)/log(k+1), in whole milliseconds, never
// below min; the result may be negative.
Duration RemainingSuspicionTime(int32_t n, int32_t k, Duration elapsed, Duration min, Duration max);
// RetransmitMult * ceil(log10(n + 1)).
int RetransmitLimit(int retransmit_mult, int n);
// The push/pull interval grows with log2 of the cluster size beyond 32 members.
Duration PushPullScale(Duration interval, int n);

// A running suspicion timer. Starts at max (min when no confirmations are expected, k < 1) and
// is driven towards min by independent confirmations; `fn` gets the number of confirmations
// when it fires. Confirm() is called under the member table's lock; `fn` runs on the timer thread.
class Suspicion {
 public:
  Suspicion(TimerQueue& timers, const std::string& from, int k, Duration min, Duration max,
            std::function<void(int)> fn);
  ~Suspicion();
  Suspicion(const Suspicion&) = delete;
  Suspicion& operator=(const Suspicion&) = delete;

  // Registers a confirmation from another member; true when it was new information.
  bool Confirm(const std::string& from);

 private:
  TimerQueue& timers_;
  int32_t k_;
  Duration min_;
  Duration max_;
  TimerQueue::Clock::time_point start_;
  std::shared_ptr<std::atomic<int32_t>> n_;
  std::function<void()> timeout_fn_;
  TimerQueue::Id timer_ = 0;
  std::set<std::string> confirmations_;
};

}  // namespace ow::lib::memberlist
