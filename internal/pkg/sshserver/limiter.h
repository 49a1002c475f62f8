// A token bucket: `rate` tokens a second up to `burst`, reserved one at a time.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace ow::sshserver {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts full.
  Limiter(double rate, int burst);

  // Takes a token at `now` and tells how long its holder must wait before
  // using it; tokens taken ahead of time make later holders wait longer.
  Clock::duration Reserve(Clock::time_point now);
  // Takes a token and waits for it. False when `stop` was requested first.
  bool Wait(std::stop_token stop);

 private:
  const double rate_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_{};
  bool started_ = false;
};

}  // namespace ow::sshserver
