// The member as other members see it, and the callbacks a user hooks into the gossip layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ow::lib::memberlist {

using Bytes = std::vector<uint8_t>;

enum class NodeStateType : int {
  kAlive = 0,
  kSuspect = 1,
  kDead = 2,
  kLeft = 3,
};

// A member of the cluster.
struct Node {
  std::string name;
  Bytes addr;  // IP address: 4 bytes for IPv4 (16 when a peer sent the IPv4-mapped form)
  uint16_t port = 0;
  Bytes meta;  // the member's metadata, at most 512 bytes
  NodeStateType state = NodeStateType::kAlive;
  uint8_t pmin = 0;  // protocol versions understood and spoken
  uint8_t pmax = 0;
  uint8_t pcur = 0;
  uint8_t dmin = 0;  // delegate protocol versions understood and spoken
  uint8_t dmax = 0;
  uint8_t dcur = 0;

  // The address in text form ("10.0.0.1", "fd00::1").
  std::string AddrString() const;
  // "host:port" ("10.0.0.1:7946", "[fd00::1]:7946").
  std::string Address() const;
};

// Hooks into the gossip layer. Every method may be called from the library's own threads,
// concurrently, and never while the library holds its member table locked.
class Delegate {
 public:
  virtual ~Delegate() = default;
  // This member's metadata, at most `limit` bytes; asked at creation and by UpdateNode.
  virtual Bytes NodeMeta(size_t limit) = 0;
  // A user message arrived (by packet, or reliably by stream). The bytes are valid for the call.
  virtual void NotifyMsg(std::span<const uint8_t> msg) = 0;
  // User broadcasts to piggyback on gossip: each costs `overhead` bytes besides its own, and all
  // together must stay within `limit`.
  virtual std::vector<Bytes> GetBroadcasts(int overhead, int limit) = 0;
  // State sent along with the member list in a push/pull exchange; `join` tells whether the
  // exchange belongs to a join.
  virtual Bytes LocalState(bool join) = 0;
  // The other side's LocalState from a push/pull exchange (only when it sent one).
  virtual void MergeRemoteState(std::span<const uint8_t> buf, bool join) = 0;
};

// Membership changes. Calls come one at a time, in the order the changes happened, from a thread
// of the library and never while it holds its member table locked.
class EventDelegate {
 public:
  virtual ~EventDelegate() = default;
  virtual void NotifyJoin(const Node& node) = 0;
  virtual void NotifyLeave(const Node& node) = 0;
  virtual void NotifyUpdate(const Node& node) = 0;
};

}  // namespace ow::lib::memberlist
