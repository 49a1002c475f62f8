// Pieces of Memberlist shared by its implementation files.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include "lib/memberlist/budget.h"
#include "lib/memberlist/memberlist.h"
#include "lib/memberlist/wire.h"

namespace ow::lib::memberlist {

// Fired once a broadcast has gone out often enough (or was replaced).
class Memberlist::Notify {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    fired_ = false;
  }
  // False on timeout; a zero timeout waits without limit.
  bool Wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (timeout <= std::chrono::nanoseconds::zero()) {
      cv_.wait(lock, [&] { return fired_; });
      return true;
    }
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// A broadcast about one member: a newer one about the same member replaces it.
class Memberlist::MemberlistBroadcast final : public Broadcast {
 public:
  MemberlistBroadcast(std::string node, Bytes msg, std::shared_ptr<Notify> notify)
      : node_(std::move(node)), msg_(std::move(msg)), notify_(std::move(notify)) {}
  bool Invalidates(const Broadcast& other) const override {
    const auto* o = dynamic_cast<const MemberlistBroadcast*>(&other);
    return o != nullptr && o->node_ == node_;
  }
  std::span<const uint8_t> Message() const override { return msg_; }
  void Finished() override {
    if (notify_) notify_->Fire();
  }
  std::string_view Name() const override { return node_; }

 private:
  std::string node_;
  Bytes msg_;
  std::shared_ptr<Notify> notify_;
};

struct AckMessage {
  bool complete = false;
  Bytes payload;
  SteadyTime timestamp{};
};

// Where a probe waits for its ack: a small bounded queue (extra messages are dropped), and a
// count of nacks.
class Memberlist::AckChannel {
 public:
  explicit AckChannel(size_t capacity) : capacity_(capacity) {}
  void Push(AckMessage m) {
    std::lock_guard lock(mu_);
    if (q_.size() >= capacity_) return;
    q_.push_back(std::move(m));
    cv_.notify_all();
  }
  void Nack() {
    std::lock_guard lock(mu_);
    if (nacks_ < capacity_) ++nacks_;
  }
  size_t Nacks() {
    std::lock_guard lock(mu_);
    return nacks_;
  }
  // Ends every wait, now and later.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next message, waiting at most until `deadline` (nullopt on timeout or when closed).
  std::optional<AckMessage> Pop(SteadyTime deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !q_.empty() || closed_; })) {
      return std::nullopt;
    }
    if (q_.empty()) return std::nullopt;
    AckMessage m = std::move(q_.front());
    q_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  std::deque<AckMessage> q_;
  size_t nacks_ = 0;
  bool closed_ = false;
};

// A message read from a stream: its type and where its body is read from (the connection
// itself, the decrypted bytes, or the decompressor), and its share of the stream budget, held
// until the message goes.
struct Memberlist::StreamMessage {
  explicit StreamMessage(std::shared_ptr<StreamBudget> budget) : charge(std::move(budget)) {}
  StreamCharge charge;  // first: the readers below charge it
  std::optional<ChargedReader> charged;
  MessageType type = MessageType::kPing;
  Bytes body;
  std::optional<msgpack::SpanReader> span;
  Bytes compressed;
  std::optional<LzwReader> lzw;
  msgpack::Reader* reader = nullptr;
};

// A random index below n (0 when n is 0).
size_t RandomOffset(size_t n);

template <class... Args>
std::string Sprintf(fmt::format_string<Args...> f, Args&&... args) {
  return fmt::format(f, std::forward<Args>(args)...);
}

}  // namespace ow::lib::memberlist
