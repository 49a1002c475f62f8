// What one stream call holds for its client, in order: its own messages (queued), the one the
// transport is writing (in flight, with the transport's copies of it), and what relays offered
// without the call's lock (a message, or a chunk it shares with other calls, made into messages
// a piece at a time as the client reaches it). Every byte of it is charged to the call's account
// in the output budget and given back when it is written or dropped: the budget is the one
// ledger, and what the client has still to take is read off it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/shared_chunk.h"
#include "pkg/api/v1/output_budget.h"

namespace ow::api::v1 {

// The bound of what waits for one client, by default. A client that takes nothing for
// kStallLimit with more than this waiting is cut off; one that still takes data may fall
// behind up to kHardBoundFactor times as far (a burst faster than its connection), no more.
inline constexpr size_t kDefaultSendQueueBytes = 8 << 20;
inline constexpr auto kStallLimit = std::chrono::seconds(1);
inline constexpr size_t kHardBoundFactor = 8;
// The copies of a message in flight the transport holds beside the call's own: grpc's
// serialised one, and the TLS layer's encrypted one of what it has framed.
inline constexpr size_t kTransportCopies = 2;
// A chunk shared with other calls goes to its client in messages of at most this many bytes: a
// client that takes nothing holds one of them in flight, not its own copy of a whole chunk.
inline constexpr size_t kSharedPiece = 32 << 10;

namespace internal {

// The messages waiting for the client, in order, with their sizes: a ring that takes no memory
// before its first message, so that an open call that sends nothing holds no block for it.
template <class Reply>
class SendQueue {
 public:
  struct Entry {
    Reply message;
    size_t size = 0;
  };
  bool Empty() const { return count_ == 0; }
  size_t Count() const { return count_; }
  Entry& Front() { return slots_[head_]; }
  void Push(Reply&& message, size_t size) {
    if (count_ == slots_.size()) Grow();
    Entry& e = slots_[(head_ + count_) % slots_.size()];
    e.message = std::move(message);
    e.size = size;
    ++count_;
  }
  // The front is taken (moved from) or dropped; what it held is freed.
  void Pop() {
    slots_[head_].message = Reply();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  // Every entry dropped; the bytes they were counted.
  size_t Clear() {
    size_t bytes = 0;
    while (!Empty()) {
      bytes += Front().size;
      Pop();
    }
    return bytes;
  }

 private:
  void Grow() {
    std::vector<Entry> bigger(std::max<size_t>(4, slots_.size() * 2));
    for (size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<Entry> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Everything but Offer runs under the call's lock; Offer runs under `offers_mu` (a relay's way
// in, never the call's lock), which the outbox also takes where it touches the offers.
template <class Reply>
class Outbox {
 public:
  using Clock = std::chrono::steady_clock;
  using Make = Reply (*)(std::string&&);

  // What a relay offers: a message, or a shared chunk its messages are made from (`make`).
  struct Offering {
    Reply message;
    SharedBytes data;
    Make make = nullptr;
    // Counted in the budget: of a chunk, its bytes with its message's framing.
    size_t size = 0;
    // Of a chunk: the bytes made into messages so far.
    size_t taken = 0;
  };
  // What an offer found. `wake`: the call must be woken on its loop (it is idle, or its client
  // is too far behind: see OfferCut); `over_bound`: more than the bound waits now.
  struct OfferResult {
    bool taken = false;
    bool wake = false;
    bool over_bound = false;
  };

  // `cut` runs when the budget chooses this call to go (see OutputBudget::Open).
  Outbox(OutputBudget& budget, size_t limit, std::mutex& offers_mu, std::function<void()> cut,
         bool paced)
      : budget_(budget),
        limit_(limit),
        offers_mu_(offers_mu),
        account_(budget.Open(std::move(cut), paced)) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() { Close(); }

  // Bytes made for the client and not yet taken: all it holds but the transport's copies of
  // the message in flight and the pieces of the front chunk already queued as messages.
  size_t Behind() const {
    const size_t held = account_->Held();
    const size_t not_behind = in_flight_.load(std::memory_order_relaxed) * kTransportCopies +
                              front_taken_.load(std::memory_order_relaxed);
    return held - std::min(held, not_behind);
  }
  // Whether `more` bytes may wait for the client beside what waits already.
  bool Admits(size_t more) const {
    const size_t held = Behind();
    if (held + more <= limit_) return true;
    if (held + more > limit_ * kHardBoundFactor) return false;
    // One whose client has taken nothing yet (past what its transport took) gets no time to
    // catch up: what waits for it only grows.
    if (!account_->HasTaken()) return false;
    return Clock::now() - last_progress_.load() < kStallLimit;
  }
  size_t Limit() const { return limit_; }
  const OutputBudget& Budget() const { return budget_; }
  // Whether the source of a call that is its output's only reader should make no more for it
  // now: it holds its share (its bound), or three quarters of the budget are spent (the rest
  // for what the others read ahead before they look) and it holds more than a few messages.
  // Either way its client has messages to take, whose writes tell it again.
  bool Full() const {
    const size_t held = Behind();
    if (held > limit_) return true;
    return held > kSharedPiece * 4 && budget_.Held() > budget_.Limit() / 4 * 3;
  }
  // The budget chose this call to go.
  bool Cutting() const { return account_->Cutting(); }
  // When its client last took a message, or last had nothing to take.
  Clock::time_point LastProgress() const { return last_progress_.load(); }
  bool Writing() const { return writing_; }
  bool HasQueued() const { return !queue_.Empty(); }

  // ---- the call's own messages ----
  void Push(Reply&& message, size_t size) {
    queue_.Push(std::move(message), size);
    budget_.Charge(*account_, size);
  }
  // The queue's front becomes the message in flight; the transport holds copies of its own
  // until the write is done, held for the client too.
  Reply& StartWrite() {
    auto& next = queue_.Front();
    // A client that had nothing to take was not behind.
    if (!writing_ && queue_.Count() == 1) {
      last_progress_ = Clock::now();
      budget_.Waiting(*account_);
    }
    current_.Swap(&next.message);
    in_flight_.store(next.size, std::memory_order_relaxed);
    queue_.Pop();
    writing_ = true;
    budget_.Charge(*account_, in_flight_ * kTransportCopies);
    return current_;
  }
  // The write in flight is done (`ok`: its client has the message) and its bytes given back;
  // the message written, for its buffers.
  Reply WriteDone(bool ok) {
    const size_t size = in_flight_.load(std::memory_order_relaxed);
    if (ok) {
      last_progress_ = Clock::now();
      budget_.Took(*account_, size);
    }
    budget_.Release(*account_, size * (1 + kTransportCopies));
    in_flight_.store(0, std::memory_order_relaxed);
    writing_ = false;
    return std::exchange(current_, Reply());
  }

  // ---- what relays offer ----
  OfferResult Offer(Offering&& entry) {
    OfferResult r;
    if (offers_closed_) return r;
    const size_t size = entry.size;
    const size_t held = Behind();
    // (One chosen to go by the budget takes no more meanwhile.)
    if (held > 0 && (!Admits(size) || account_->Cutting())) {
      offers_closed_ = true;
      offer_cut_ = held + size;
      r.wake = true;
      return r;
    }
    if (entry.data) {
      budget_.ChargeShared(*account_, *entry.data, size);
    } else {
      budget_.Charge(*account_, size);
    }
    offered_.push_back(std::move(entry));
    r.taken = true;
    // A client that takes nothing keeps what it holds in the offers: its stall is watched from
    // the moment it holds more than its bound, even if nothing more comes for it.
    r.over_bound = Behind() > limit_;
    if (!watched_) {
      watched_ = true;
      r.wake = true;
    }
    return r;
  }
  // The next message of what relays offered, when one is to be taken now: while a write is in
  // flight only if `all` (else its end takes the next). Copies of shared chunks are made here,
  // a piece at a time, not by the relay that offered them. Once this returns nothing, an offer
  // wakes the call only if it finds it idle.
  std::optional<Reply> NextOffered(bool all) {
    Offering* front = nullptr;
    {
      std::lock_guard lock(offers_mu_);
      if (offered_.empty()) {
        watched_ = writing_;
        return std::nullopt;
      }
      if (!all && writing_) {
        watched_ = true;
        return std::nullopt;
      }
      // (Relays only add behind it: it stays where it is without the lock.)
      front = &offered_.front();
    }
    Reply message;
    if (front->data) {
      const SharedChunk& chunk = *front->data;
      const size_t n = std::min(kSharedPiece, chunk.Size() - front->taken);
      message = front->make(std::string(chunk.Bytes(), front->taken, n));
      front->taken += n;
      if (front->taken < chunk.Size()) {
        front_taken_.fetch_add(n, std::memory_order_relaxed);
        return message;
      }
    } else {
      message = std::move(front->message);
    }
    Offering done;
    {
      std::lock_guard lock(offers_mu_);
      done = std::move(offered_.front());
      offered_.pop_front();
      front_taken_.store(0, std::memory_order_relaxed);
    }
    letGo(done);
    return message;
  }
  // Whether relays' offers wait to be taken.
  bool HasOffered() const {
    std::lock_guard lock(offers_mu_);
    return !offered_.empty();
  }
  // The call's own message, behind what relays offered (it goes after them, and is made from
  // nothing of theirs: they stay shared until their client reaches them).
  void PushBehindOffers(Reply&& message, size_t size) {
    std::lock_guard lock(offers_mu_);
    budget_.Charge(*account_, size);
    offered_.push_back({std::move(message), nullptr, nullptr, size});
  }
  // What of its client's input the call holds for its process or socket.
  void HoldInput(size_t bytes) { budget_.HoldInput(*account_, bytes); }
  size_t InputHeld() const { return account_->InputHeld(); }

  // No more is taken from relays, if none waits (then true).
  bool CloseOffersIfNone() {
    std::lock_guard lock(offers_mu_);
    if (!offered_.empty()) return false;
    offers_closed_ = true;
    return true;
  }
  void CloseOffers() {
    std::lock_guard lock(offers_mu_);
    offers_closed_ = true;
  }
  // How far behind an offer found the client when it was refused for that (else 0).
  size_t OfferCut() const {
    std::lock_guard lock(offers_mu_);
    return offer_cut_;
  }

  // ---- the end ----
  // What waits for the client, dropped (the message in flight stays the transport's); no more
  // is offered.
  void DropWaiting() {
    budget_.Release(*account_, queue_.Clear());
    dropOffered();
  }
  // The call is over: what the account still holds, the message in flight with it, given back.
  void Close() {
    if (closed_) return;
    dropOffered();
    closed_ = true;
    budget_.Close(account_);
  }

 private:
  // Every offered entry dropped; no more is offered.
  void dropOffered() {
    std::lock_guard lock(offers_mu_);
    offers_closed_ = true;
    for (const Offering& e : offered_) letGo(e);
    offered_.clear();
    front_taken_.store(0, std::memory_order_relaxed);
  }
  // An offered entry is gone (taken, or dropped): its bytes no longer wait.
  void letGo(const Offering& e) {
    if (e.data) {
      budget_.ReleaseShared(*account_, *e.data, e.size);
    } else {
      budget_.Release(*account_, e.size);
    }
  }

  OutputBudget& budget_;
  const size_t limit_;
  std::mutex& offers_mu_;
  const std::shared_ptr<OutputBudget::Account> account_;
  bool closed_ = false;

  SendQueue<Reply> queue_;
  Reply current_;
  bool writing_ = false;
  // Read without the call's lock by offers.
  std::atomic<size_t> in_flight_{0};
  std::atomic<size_t> front_taken_{0};
  std::atomic<Clock::time_point> last_progress_{Clock::now()};

  // Under offers_mu_.
  std::deque<Offering> offered_;
  bool offers_closed_ = false;
  // A write in flight or a wake on its way takes what is offered next.
  bool watched_ = false;
  size_t offer_cut_ = 0;
};

}  // namespace internal
}  // namespace ow::api::v1
