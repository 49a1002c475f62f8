// A token bucket: `rate` tokens a second up to `burst`, reserved one at a time.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <list>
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
    kGranted,    // the token is due
    kStopped,    // `stop` was requested first
    kGone,       // the client left before its token was due
    kDisplaced,  // a newer client took its place among the max_waiting
  };
  // Takes a token for the client on the socket `fd`, waiting for one when none is left. At most
  // `max_waiting` wait: a newcomer beyond them takes the place of the one that has waited
  // longest, and each token made goes to the newest waiter, so that clients which connect and
  // then wait cannot keep a later one out. A client that has left, before or during the wait,
  // takes no token, nor does a stopped wait.
  Admission Wait(int fd, std::stop_token stop);
  // How many callers of Wait wait now.
  size_t Waiting();

 private:
  struct Waiter;
  // Brings the bucket to `now`; mu_ is held.
  void Refill(Clock::time_point now);
  // Hands the tokens there are to the newest waiters; mu_ is held.
  void Grant(Clock::time_point now);
  // When the next token is made; mu_ is held, with fewer than one token left.
  Clock::time_point NextToken() const;

  const double rate_;
  const double burst_;
  const int max_waiting_;
  std::mutex mu_;
  double tokens_;
  std::list<Waiter*> waiters_;  // oldest first
  Clock::time_point last_{};
  bool started_ = false;
};

}  // namespace ow::sshserver
