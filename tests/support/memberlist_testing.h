// Helpers for the tests of the gossip membership (lib/memberlist) and its users: recording
// delegates and polling with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/memberlist/delegate.h"
#include "lib/memberlist/queue.h"
#include "tests/support/testing.h"

namespace ow::lib::memberlist::testing {

// Polls `cond` every 10 ms until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return ::ow::testing::Eventually(cond, timeout, std::chrono::milliseconds(10));
}

struct MergedState {
  Bytes state;
  bool join;
};

// A delegate that records what it is given and hands out settable metadata and state.
class RecordingDelegate : public Delegate {
 public:
  Bytes NodeMeta(size_t) override {
    Hook();
    std::lock_guard lock(mu_);
    return meta_;
  }
  void NotifyMsg(std::span<const uint8_t> msg) override {
    Hook();
    std::lock_guard lock(mu_);
    msgs_.emplace_back(msg.begin(), msg.end());
  }
  std::vector<Bytes> GetBroadcasts(int overhead, int limit) override {
    return broadcasts_.GetBroadcasts(overhead, limit);
  }
  Bytes LocalState(bool join) override {
    Hook();
    std::lock_guard lock(mu_);
    return join ? join_state_ : push_state_;
  }
  void MergeRemoteState(std::span<const uint8_t> buf, bool join) override {
    Hook();
    std::lock_guard lock(mu_);
    merged_.push_back(MergedState{Bytes(buf.begin(), buf.end()), join});
  }

  // Handed out through GetBroadcasts a few times, as a user's own broadcast queue would.
  void QueueBroadcast(Bytes msg) {
    broadcasts_.QueueBroadcast(std::make_shared<UserBroadcast>(std::move(msg)));
  }
  // Called at the start of every callback but GetBroadcasts (set before the member starts).
  std::function<void()> on_call;

  void SetMeta(Bytes meta) {
    std::lock_guard lock(mu_);
    meta_ = std::move(meta);
  }
  void SetStates(Bytes join_state, Bytes push_state) {
    std::lock_guard lock(mu_);
    join_state_ = std::move(join_state);
    push_state_ = std::move(push_state);
  }
  std::vector<Bytes> Msgs() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  std::vector<MergedState> Merged() {
    std::lock_guard lock(mu_);
    return merged_;
  }

 private:
  std::mutex mu_;
  Bytes meta_;
  Bytes join_state_;
  Bytes push_state_;
  std::vector<Bytes> msgs_;
  std::vector<MergedState> merged_;
  class UserBroadcast : public Broadcast {
   public:
    explicit UserBroadcast(Bytes msg) : msg_(std::move(msg)) {}
    bool Invalidates(const Broadcast&) const override { return false; }
    std::span<const uint8_t> Message() const override { return msg_; }
    void Finished() override {}
    bool Unique() const override { return true; }

   private:
    Bytes msg_;
  };
  TransmitLimitedQueue broadcasts_{[] { return 3; }, 3};

  void Hook() {
    if (on_call) on_call();
  }
};

struct Event {
  enum class Kind { kJoin, kLeave, kUpdate } kind;
  Node node;
};

class RecordingEvents : public EventDelegate {
 public:
  void NotifyJoin(const Node& n) override { Add(Event::Kind::kJoin, n); }
  void NotifyLeave(const Node& n) override { Add(Event::Kind::kLeave, n); }
  void NotifyUpdate(const Node& n) override { Add(Event::Kind::kUpdate, n); }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The last event of this kind about `name`, if any.
  bool Has(Event::Kind kind, const std::string& name, Node* out = nullptr) {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == kind && it->node.name == name) {
        if (out) *out = it->node;
        return true;
      }
    }
    return false;
  }
  // Set by a test to see whether callbacks overlap.
  std::function<void()> on_event;

 private:
  void Add(Event::Kind kind, const Node& n) {
    if (on_event) on_event();
    std::lock_guard lock(mu_);
    events_.push_back(Event{kind, n});
  }

  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace ow::lib::memberlist::testing
