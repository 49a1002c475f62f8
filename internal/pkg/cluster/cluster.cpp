/*
 * Builds a gossip member from a list of options and wraps it in a handle for joining, leaving,
 * re-announcing metadata and listing peers. New picks a library profile, installs two callback
 * objects and a keyring, runs the options over them and only then creates the member. Both
 * callback objects are shared between the library's configuration and the handle, each behind its
 * own mutex: one holds the announced bytes and the states swapped at joins, the other sorts node
 * names by type. One of the options has to supply the metadata, or New fails before a member
 * exists.
 */
#include "internal/pkg/cluster/cluster.h"

#include "internal/pkg/cluster/options.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>

#include "internal/pkg/logger/logger.h"
#include "internal/pkg/netutil/ip.h"
#include "lib/gob/gob.h"
#include "lib/gocompat/gocompat.h"
#include "lib/memberlist/config.h"
#include "lib/memberlist/memberlist.h"
#include "lib/memberlist/socket.h"
#include "pkg/config/config.h"

namespace ow::cluster {

// The pointer is never read; its type alone selects this overload. Gob matches fields by name, so
// these strings are part of the wire format shared with Go members.
inline const lib::gob::Record<NodeMeta>& GobRecord(const NodeMeta*) {
  static const lib::gob::Record<NodeMeta> record("cluster.NodeMeta",
                                                 {
                                                     {"Node", &NodeMeta::Node},
                                                     {"GRPCPort", &NodeMeta::GRPCPort},
                                                     {"UpdateFlag", &NodeMeta::UpdateFlag},
                                                 });
  return record;
}

// What the library asks of this member: its metadata and the state handed out at joins.
class NodeDelegate final : public lib::memberlist::Delegate {
 public:
  // Only UpdateNode changes the record, from one task; the lock keeps the library's reads of
  // the bytes whole anyway.
  std::mutex mu;
  // Empty until WithNodeMeta runs. New refuses to build a handle without it, which is why
  // UpdateNode dereferences it unchecked.
  std::optional<cluster::NodeMeta> meta;
  lib::memberlist::Bytes meta_bytes;
  lib::memberlist::Bytes local_state;
  // Never holds an empty state: MergeRemoteState drops empty buffers, so a set value means a peer
  // really sent something.
  std::optional<lib::memberlist::Bytes> remote_state;

  // Hands out a copy made under the lock, so UpdateNode can replace the bytes while the library
  // still uses the earlier ones.
  lib::memberlist::Bytes NodeMeta(size_t /*limit*/) override {
    std::lock_guard lock(mu);
    return meta_bytes;
  }
  void NotifyMsg(std::span<const uint8_t>) override {}
  std::vector<lib::memberlist::Bytes> GetBroadcasts(int, int) override { return {}; }
  lib::memberlist::Bytes LocalState(bool join) override {
    std::lock_guard lock(mu);
    // Periodic exchanges get nothing; the state travels only at joins.
    if (join && !local_state.empty()) return local_state;
    return {};
  }
  // The first state of a join wins; periodic exchanges never replace it.
  void MergeRemoteState(std::span<const uint8_t> buf, bool join) override {
    // An empty state must not take the single slot: if the first peer of a join sends nothing and
    // the second sends a state, the second one is kept.
    if (!join || buf.empty()) return;
    std::lock_guard lock(mu);
    if (!remote_state) remote_state.emplace(buf.begin(), buf.end());
  }
};

namespace {

namespace ml = lib::memberlist;

constexpr size_t kMetaMaxSize = 512;

// Keeps the nodes that joined, by the type their metadata names.
class NodeEventDelegate final : public ml::EventDelegate {
 public:
  // Creating the two empty sets also fixes which types are tracked. The handlers use find, not
  // operator[], so a node announcing type 3 is ignored instead of opening a new set.
  NodeEventDelegate() {
    nodes_[VuzuvivozNode];
    nodes_[ScheduleNode];
  }
  void NotifyJoin(const ml::Node& node) override {
    cluster::NodeMeta meta;
    // A node whose metadata does not decode is left out of the sets, though AllNodes, which reads
    // the library's own table, may still list it.
    if (!meta.Decode(node.meta)) return;
    std::unique_lock lock(mu_);
    if (auto it = nodes_.find(meta.Node); it != nodes_.end()) it->second.insert(node.name);
  }
  void NotifyLeave(const ml::Node& node) override {
    cluster::NodeMeta meta;
    if (!meta.Decode(node.meta)) return;
    std::unique_lock lock(mu_);
    if (auto it = nodes_.find(meta.Node); it != nodes_.end()) it->second.erase(node.name);
  }
  // A flipped update flag changes neither the name nor the type of a node, so the sets stay as
  // they are.
  void NotifyUpdate(const ml::Node&) override {}

  // Names come back sorted, since they are copied from a std::set; a type that is not tracked
  // gives an empty list.
  std::vector<std::string> Nodes(NodeType type) const {
    std::shared_lock lock(mu_);
    auto it = nodes_.find(type);
    if (it == nodes_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<NodeType, std::set<std::string>> nodes_;
};

// The 16-bit size makes the parser reject 65536 and above, so the cast cannot truncate. 0 passes.
Result<uint16_t> ParsePort(std::string_view text) {
  auto port = lib::gocompat::ParseUint(text, 10, 16);
  if (!port) return std::unexpected(port.error());
  return static_cast<uint16_t>(*port);
}

class MemberCluster final : public Cluster {
 public:
  MemberCluster(std::unique_ptr<ml::Memberlist> list, std::shared_ptr<NodeDelegate> delegate,
                std::shared_ptr<NodeEventDelegate> events,
                std::function<Result<std::vector<uint8_t>>(const cluster::NodeMeta&)> encode_meta)
      : list_(std::move(list)),
        delegate_(std::move(delegate)),
        events_(std::move(events)),
        encode_meta_(std::move(encode_meta)) {}

  // Stops the member without announcing a departure; Leave is the path that announces first. A
  // destructor cannot report the result, so it is dropped.
  ~MemberCluster() override {
    if (list_) (void)list_->Shutdown();
  }

  Result<int> Join(const std::vector<std::string>& peers) override {
    if (peers.empty()) return Fail("at least one master peer address is required to join cluster");
    return list_->Join(std::span<const std::string>(peers));
  }

  Result<void> Leave() override {
    if (!list_) return Fail("no cluster joined");
    // When the announcement fails, Shutdown is not reached here and the member is stopped only by
    // the destructor.
    if (auto r = list_->Leave(DefaultLeaveTimeout); !r) return r;
    return list_->Shutdown();
  }

  Result<void> UpdateNode(std::chrono::nanoseconds timeout) override {
    {
      // The flag flips only together with the bytes that announce it.
      std::lock_guard lock(delegate_->mu);
      // Works on a copy: if encoding fails, both the record and its bytes keep their old values
      // and nothing is announced. Successive calls turn false into true and back into false.
      cluster::NodeMeta next = *delegate_->meta;
      next.UpdateFlag = !next.UpdateFlag;
      auto bytes = encode_meta_(next);
      if (!bytes) return std::unexpected(bytes.error());
      delegate_->meta = next;
      delegate_->meta_bytes = std::move(*bytes);
    }
    // Must run after the lock is released: the library fetches the new bytes through
    // NodeDelegate::NodeMeta, which takes the same non-recursive mutex and would deadlock.
    return list_->UpdateNode(timeout);
  }

  std::vector<ml::Node> AllNodes() const override { return list_->Members(); }
  std::vector<std::string> Nodes(NodeType type) const override { return events_->Nodes(type); }
  int NumNodes() const override { return list_->NumMembers(); }

  Result<std::vector<uint8_t>> LocalState() const override {
    std::lock_guard lock(delegate_->mu);
    // An empty state counts as unset, so a member built with WithNodeMeta(meta, {}) gets this
    // error.
    if (delegate_->local_state.empty()) return Fail("no local state set");
    return delegate_->local_state;
  }

  Result<std::vector<uint8_t>> PeerState() const override {
    std::lock_guard lock(delegate_->mu);
    if (!delegate_->remote_state) return Fail("no remote state received");
    return *delegate_->remote_state;
  }

 private:
  std::unique_ptr<ml::Memberlist> list_;
  std::shared_ptr<NodeDelegate> delegate_;
  std::shared_ptr<NodeEventDelegate> events_;
  // Used by UpdateNode only; the first announcement is encoded by WithNodeMeta through
  // NodeMeta::Encode.
  std::function<Result<std::vector<uint8_t>>(const cluster::NodeMeta&)> encode_meta_;
};

}  // namespace

std::string NodeMeta::String() const {
  switch (Node) {
    case VuzuvivozNode:
      return "vuzuvivoz node";
    case ScheduleNode:
      return "scheduler node";
    default:
      return "";
  }
}

Result<std::vector<uint8_t>> NodeMeta::Encode() const { return lib::gob::Encode(*this); }

// Gob leaves out zero-valued fields, so decode into a fresh NodeMeta, as the event handlers do: an
// absent UpdateFlag then reads false.
Result<void> NodeMeta::Decode(const std::vector<uint8_t>& data) {
  return lib::gob::Decode(std::span<const uint8_t>(data), *this);
}

Result<NodeMeta> VuzuvivozMeta() {
  auto port = config::GetGrpcPortUInt16();
  if (!port) return std::unexpected(port.error());
  return NodeMeta{VuzuvivozNode, *port, false};
}

ConfigOption WithSecretKey(std::vector<uint8_t> key) {
  return [key = std::move(key)](Options& o) -> Result<void> {
    // The AES-128, AES-192 and AES-256 key lengths. The check runs when New applies the option,
    // not when the option is built.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
      return Fail("key size must be 16, 24 or 32 bytes");
    }
    return o.config.keyring->AddKey(key);
  };
}

ConfigOption WithBindHostPort(std::string host_port) {
  return [host_port = std::move(host_port)](Options& o) -> Result<void> {
    auto split = ml::SplitHostPort(host_port);
    if (!split) return std::unexpected(split.error());
    // Both halves are parsed before the configuration is touched, so a bad port does not leave a
    // half-changed bind address.
    auto port = ParsePort(split->second);
    if (!port) return std::unexpected(port.error());
    o.config.bind_addr = split->first;
    o.config.bind_port = *port;
    return {};
  };
}

ConfigOption WithAdvertiseHostPort(std::string host_port) {
  return [host_port = std::move(host_port)](Options& o) -> Result<void> {
    auto split = ml::SplitHostPort(host_port);
    if (!split) return std::unexpected(split.error());
    auto ip = ml::ParseIP(split->first);
    // A name or the unspecified address: the library picks the address it announces.
    if (!ip || netutil::IsUnspecified(*ip)) return {};
    if (!netutil::IsGlobalUnicast(*ip) && !netutil::IsLoopback(*ip)) {
      return Fail("bad advertise address " + split->first);
    }
    auto port = ParsePort(split->second);
    if (!port) return std::unexpected(port.error());
    o.config.advertise_addr = split->first;
    o.config.advertise_port = *port;
    return {};
  };
}

ConfigOption WithNodeMeta(NodeMeta meta, std::vector<uint8_t> local_state) {
  return [meta, local_state = std::move(local_state)](Options& o) -> Result<void> {
    auto bytes = meta.Encode();
    if (!bytes) return std::unexpected(bytes.error());
    // The record is stored in node_delegate, so it reaches the library only if the configuration
    // calls that same object.
    if (o.node_delegate == nullptr || o.config.delegate != o.node_delegate) {
      return Fail("no node delegate found");
    }
    // Measured on the encoded bytes: 512 passes, 513 fails. The delegate is written only after
    // every check has passed.
    if (bytes->size() > kMetaMaxSize) {
      return Fail("meta data size exceed limit of " + std::to_string(kMetaMaxSize) + " bytes");
    }
    std::lock_guard lock(o.node_delegate->mu);
    o.node_delegate->meta = meta;
    o.node_delegate->meta_bytes = std::move(*bytes);
    // Copied, not moved: the captured state is const inside the lambda, and the option can be
    // applied again.
    o.node_delegate->local_state = local_state;
    return {};
  };
}

Result<std::shared_ptr<Cluster>> New(NetworkEnvironment environment,
                                     const std::vector<ConfigOption>& options) {
  Options o;
  switch (environment) {
    case LocalEnvironment:
      o.config = ml::DefaultLocalConfig();
      break;
    case LANEnvironment:
      o.config = ml::DefaultLANConfig();
      break;
    case WANEnvironment:
      o.config = ml::DefaultWANConfig();
      break;
    default:
      return Fail("unknown network config");
  }
  o.node_delegate = std::make_shared<NodeDelegate>();
  auto events = std::make_shared<NodeEventDelegate>();
  // Has to be in place before the options run, because WithNodeMeta compares the two pointers.
  o.config.delegate = o.node_delegate;
  o.config.events = events;  // the library's log output stays unset: it goes nowhere
  // A member refused for its metadata would otherwise leave no trace here (its side sees EOF).
  o.config.oversized_meta = [](std::string_view member, size_t bytes) {
    logger::GetLogger().Warn("gossip member refused: metadata over the limit",
                             logger::String("member", member), logger::Uint("bytes", bytes),
                             logger::Uint("limit", ml::kMetaMaxSize));
  };
  // Starts without keys; WithSecretKey adds to this ring and relies on it being there.
  auto ring = ml::Keyring::New({}, {});
  if (!ring) return std::unexpected(ring.error());
  o.config.keyring = std::move(*ring);

  // The first failing option ends the call while there is still no member to shut down. Of two
  // options that set the same field, the later wins.
  for (const auto& option : options) {
    if (auto r = option(o); !r) return std::unexpected(r.error());
  }
  {
    std::lock_guard lock(o.node_delegate->mu);
    if (!o.node_delegate->meta) return Fail("no node metadata found");
  }
  // The configuration is moved away here, so the handle takes its delegates from o.node_delegate
  // and events, not from o.config.
  auto list = ml::Memberlist::Create(std::move(o.config));
  if (!list) return std::unexpected(list.error());
  return std::shared_ptr<Cluster>(std::make_shared<MemberCluster>(
      std::move(*list), o.node_delegate, std::move(events), std::move(o.encode_meta)));
}

}  // namespace ow::cluster
