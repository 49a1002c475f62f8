// A token bucket: `rate` tokens a second up to `burst`, reserved one at a time.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <limits>
#include <mutex>
#include <stop_token>

namespace ow::sshserver {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts full. At most `max_waiting` callers of Wait wait for a token at once.
  Limiter(double rate, int burst, int max_waiting = std::numeric_limits<int>::max());

  // Takes a token at `now` and tells how long its holder must wait before
  // using it; tokens taken ahead of time make later holders wait longer.
  Clock::duration Reserve(Clock::time_point now);
  // Gives back a token that Reserve handed out for a time after `now`.
  void Cancel(Clock::time_point now);

  enum class Admission {
    kGranted,  // the token is due
    kStopped,  // `stop` was requested first
    kGone,     // the client left before its token was due
    kFull,     // too many wait already
  };
  // Takes a token for the client on the socket `fd` and waits for it. A client that has
  // left, before or during the wait, takes no token (its token goes back), and so does one
  // that finds max_waiting others waiting; a stopped wait gives its token back too.
  Admission Wait(int fd, std::stop_token stop);

 private:
  // Brings the bucket to `now`; mu_ is held.
  void Refill(Clock::time_point now);

  const double rate_;
  const double burst_;
  const int max_waiting_;
  std::mutex mu_;
  double tokens_;
  int waiting_ = 0;
  Clock::time_point last_{};
  bool started_ = false;
};

}  // namespace ow::sshserver
