// The memory that streams may take before they are known to be a member's: every stream holds
// what it read and what it unpacked until its message is authenticated and parsed, and a peer
// announces up to a state exchange's bound per stream. One budget for the whole member keeps
// many such streams at once within a fixed sum; a stream that finds it spent waits briefly and
// is then refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "lib/base/error.h"
#include "lib/memberlist/msgpack.h"

namespace ow::lib::memberlist {

// Two state exchanges at their bound, with room to spare: an encrypted one holds its sealed
// bytes and their plain form at once.
inline constexpr size_t kStreamBudgetBytes = 48u << 20;
// How long a stream waits for its share before it is refused.
inline constexpr std::chrono::milliseconds kStreamBudgetWait{1000};

class StreamBudget {
 public:
  explicit StreamBudget(size_t total) : total_(total) {}
  // Waits until `n` more bytes fit or `wait` has passed; false when they did not fit.
  bool Take(size_t n, std::chrono::steady_clock::duration wait);
  void Give(size_t n);
  size_t Used() const;
  size_t Total() const { return total_; }

 private:
  const size_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
};

// One stream's share of the budget, given back when the stream's message goes.
class StreamCharge {
 public:
  explicit StreamCharge(std::shared_ptr<StreamBudget> budget) : budget_(std::move(budget)) {}
  ~StreamCharge() { Give(held_); }
  StreamCharge(const StreamCharge&) = delete;
  StreamCharge& operator=(const StreamCharge&) = delete;

  Result<void> Take(size_t n);
  void Give(size_t n);

 private:
  std::shared_ptr<StreamBudget> budget_;
  size_t held_ = 0;
};

// Charges every byte read through it before handing it on: what a parser keeps of a stream is
// never more than what it read.
class ChargedReader final : public msgpack::Reader {
 public:
  ChargedReader(msgpack::Reader& inner, StreamCharge& charge) : inner_(inner), charge_(charge) {}
  Result<void> Read(uint8_t* dst, size_t n) override;
  size_t Left() const override { return inner_.Left(); }
  bool AtHand() const override { return inner_.AtHand(); }
  // Charges the next n bytes now, at a length the peer announced, rather than as they come.
  Result<void> Prepay(size_t n);

 private:
  msgpack::Reader& inner_;
  StreamCharge& charge_;
  size_t paid_ = 0;  // bytes charged ahead of their reading
};

}  // namespace ow::lib::memberlist
