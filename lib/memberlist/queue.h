// The broadcast queue: messages waiting to be piggybacked on probes and gossip, each sent a
// limited number of times (RetransmitMult * ceil(log10(n + 1))), fewest transmissions first and,
// among equals, largest first; newer messages about the same subject replace older ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ow::lib::memberlist {

using Bytes = std::vector<uint8_t>;

class Broadcast {
 public:
  virtual ~Broadcast() = default;
  // Whether this broadcast makes `other` obsolete (only asked of unnamed, non-unique ones).
  virtual bool Invalidates(const Broadcast& other) const = 0;
  virtual std::span<const uint8_t> Message() const = 0;
  // Called once the broadcast leaves the queue: sent often enough, replaced or dropped.
  virtual void Finished() = 0;
  // A named broadcast replaces the queued one of the same name without asking Invalidates.
  virtual std::string_view Name() const { return {}; }
  // A unique broadcast never replaces another.
  virtual bool Unique() const { return false; }
};

class TransmitLimitedQueue {
 public:
  TransmitLimitedQueue(std::function<int()> num_nodes, int retransmit_mult)
      : num_nodes_(std::move(num_nodes)), retransmit_mult_(retransmit_mult) {}
  ~TransmitLimitedQueue();

  void QueueBroadcast(std::shared_ptr<Broadcast> b);
  // Messages to send now, each costing `overhead` plus its size, within `limit` bytes in all.
  std::vector<Bytes> GetBroadcasts(int overhead, int limit);
  size_t NumQueued() const;
  // Finishes and drops everything.
  void Reset();
  // Drops the most transmitted messages until at most max_retain remain.
  void Prune(size_t max_retain);

 private:
  struct Item {
    int transmits;
    int64_t msg_len;
    int64_t id;
    std::shared_ptr<Broadcast> b;
    std::string name;
  };
  struct Less {
    bool operator()(const Item* a, const Item* b) const;
  };

  void DeleteItem(Item* item);
  void AddItem(Item* item);

  std::function<int()> num_nodes_;
  int retransmit_mult_;
  mutable std::mutex mu_;
  std::set<Item*, Less> items_;
  std::unordered_map<std::string, Item*> by_name_;
  int64_t id_gen_ = 0;
};

}  // namespace ow::lib::memberlist
