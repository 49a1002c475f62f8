// What the stream calls hold of the node's memory for their clients: every byte made for a
// client and not yet taken by it, wherever it lies (queued by the call, offered by a relay, the
// message in flight and the transport's copies of it). It is the one ledger of those bytes, and
// alone decides which calls go when they pass the budget: those whose clients have taken nothing
// for longest, as many as it takes. A chunk several calls share (a process's output fanned out)
// is one copy of memory and counts once, while any of them holds it; it goes only with the last
// of its holders, so a call cut for the budget goes with every other call that takes nothing of
// the same source (what they share goes with them, unless a reader that takes holds it too). A
// call whose client took a message within the last second is never cut for the budget, nor one
// whose client has taken messages before and took all it had until less than a second ago (a
// reader of output that comes in bursts), nor one its client paces (it holds one message at
// most). A client's input the call took and its process or socket has not (the call reads no
// more of its client meanwhile) counts too: a call holding input its process took none of for
// a second is one to go as well.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/shared_chunk.h"

namespace ow::api::v1 {

class OutputBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // A client that took a message within this long, or took all it had until this long ago, is
  // never cut for the budget.
  static constexpr auto kTakingClient = std::chrono::seconds(1);

  // One call's share. `cut` is run (at most once, from any thread, without a lock of the
  // budget's) when the call is one to go.
  class Account {
   public:
    // Every byte it holds, shared or its own.
    size_t Held() const { return held_.load(std::memory_order_relaxed); }
    // Of those, the bytes of chunks it shares with other calls.
    size_t SharedHeld() const { return shared_held_.load(std::memory_order_relaxed); }
    // The rest: its own bytes.
    size_t OwnHeld() const { return Held() - std::min(Held(), SharedHeld()); }
    // Its client's input waiting for its process (not part of Held).
    size_t InputHeld() const { return input_.load(std::memory_order_relaxed); }
    bool Cutting() const { return cutting_.load(std::memory_order_relaxed); }
    // Whether its transport has taken a write of it (of any size, its first too): a client that
    // reads nothing shows as one whose writes stopped, not as one that never took.
    bool HasTaken() const { return took_.load(std::memory_order_relaxed) != 0; }

   private:
    friend class OutputBudget;
    std::atomic<size_t> held_{0};
    std::atomic<size_t> shared_held_{0};
    // Where its shared chunks come from (none yet: nullptr).
    std::atomic<const void*> source_{nullptr};
    std::atomic<bool> cutting_{false};
    // Since when it has held output without a pause: its bytes went from none to some then.
    std::atomic<Clock::rep> waiting_since_{0};
    // When its client last took a message (never: the epoch).
    std::atomic<Clock::rep> took_{0};
    // Input held, and since when its process took none of it.
    std::atomic<size_t> input_{0};
    std::atomic<Clock::rep> input_since_{0};
    bool paced_ = false;
    std::function<void()> cut_;
    size_t index_ = 0;  // in the budget's list, under its lock
  };

  explicit OutputBudget(size_t limit) : limit_(limit) {}
  // `paced`: the call's client paces it, so it is never one to go.
  std::shared_ptr<Account> Open(std::function<void()> cut, bool paced = false,
                                Clock::time_point now = Clock::now());
  // Gives back what the account still holds of its own (its shared chunks it lets go of one by
  // one, with ReleaseShared, before).
  void Close(const std::shared_ptr<Account>& a);
  // Adds `n` bytes to `a`. Past the budget the calls to go are chosen (perhaps `a`) and their
  // cuts run; calls already being cut count as gone.
  void Charge(Account& a, size_t n, Clock::time_point now = Clock::now());
  void Release(Account& a, size_t n);
  // The same for a chunk shared with other calls, counted `n` bytes: the budget holds it once,
  // from its first holder to its last.
  void ChargeShared(Account& a, const SharedChunk& chunk, size_t n,
                    Clock::time_point now = Clock::now());
  void ReleaseShared(Account& a, const SharedChunk& chunk, size_t n);
  // A message of `bytes` was written for the account's client: its transport took it.
  void Took(Account& a, size_t bytes, Clock::time_point now = Clock::now());
  // `a` holds `bytes` of its client's input now (none: its process took all of it); each change
  // is the process taking some or the call taking more.
  void HoldInput(Account& a, size_t bytes, Clock::time_point now = Clock::now());
  // It has a message to take and nothing was waiting before it: it is not behind.
  void Waiting(Account& a, Clock::time_point now = Clock::now());
  size_t Held() const { return total_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  // `a` holds `n` more bytes, `counted` of them new to the budget; past it the calls to go are
  // cut.
  void add(Account& a, size_t n, size_t counted, Clock::time_point now);
  // Under the lock: the accounts to cut so that what stays fits the budget.
  std::vector<std::shared_ptr<Account>> chooseLocked(Clock::time_point now);

  const size_t limit_;
  std::atomic<size_t> total_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Account>> accounts_;
};

}  // namespace ow::api::v1
