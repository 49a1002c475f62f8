// Failure detection and the member table: probing, gossip, push/pull scheduling, and the
// handling of alive, suspect and dead information.
#include <algorithm>
#include <limits>

#include "lib/base/thread.h"
#include "lib/memberlist/memberlist.h"
#include "lib/memberlist/memberlist_internal.h"
#include "lib/memberlist/wire.h"

namespace ow::lib::memberlist {

namespace {

// Sleeps until `at`; false when stop was requested first.
bool SleepUntil(std::stop_token stop, SteadyTime at) {
  // The mutex and condition variable are local and never notified; they serve only to get a timed
  // wait that a stop request can interrupt.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so wait_until returns false for both a timeout and a stop. The
  // stop flag alone therefore decides the result.
  return !cv.wait_until(lock, stop, at, [] { return false; }) && !stop.stop_requested();
}

Duration RandomStagger(Duration interval) {
  // Also keeps a negative count from turning into a huge size_t.
  if (interval <= Duration::zero()) return Duration::zero();
  return Duration(static_cast<int64_t>(RandomOffset(static_cast<size_t>(interval.count()))));
}

// Calls fn every interval, after a random stagger so members do not synchronise. A run that
// overruns its interval lets the next start at once.
template <class F>
void Tick(std::stop_token stop, Duration interval, F fn) {
  // The first run comes after the stagger plus one interval: with 1 s and a stagger of 0.3 s, fn
  // runs at 1.3 s, 2.3 s and so on.
  auto next = std::chrono::steady_clock::now() + RandomStagger(interval);
  if (!SleepUntil(stop, next)) return;
  next += interval;
  for (;;) {
    if (!SleepUntil(stop, next)) return;
    fn();
    next += interval;
    auto now = std::chrono::steady_clock::now();
    // Missed runs are not made up. If the run at 1.3 s ends at 3.8 s, next moves from 2.3 to 3.8,
    // giving one immediate run instead of a burst.
    if (next < now) next = now;
  }
}

}  // namespace

void Memberlist::ProbeLoop(std::stop_token stop) {
  Tick(stop, config_.probe_interval, [this] { Probe(); });
}

void Memberlist::GossipLoop(std::stop_token stop) {
  Tick(stop, config_.gossip_interval, [this] { Gossip(); });
}

void Memberlist::PushPullLoop(std::stop_token stop) {
  // Unlike Tick, the pause is counted from the end of each exchange and worked out anew each
  // round, so a change in cluster size takes effect on the next one.
  Duration interval = config_.push_pull_interval;
  if (!SleepUntil(stop, std::chrono::steady_clock::now() + RandomStagger(interval))) return;
  for (;;) {
    // The interval grows with the cluster so large clusters do not flood each other.
    Duration tick = PushPullScale(interval, EstNumNodes());
    if (!SleepUntil(stop, std::chrono::steady_clock::now() + tick)) return;
    PushPull();
  }
}

// Up to k random members (copies) that `exclude` lets through; the caller holds the lock.
template <class Exclude>
std::vector<Memberlist::NodeState> Memberlist::KRandomNodesLocked(size_t k, Exclude exclude) const {
  std::vector<NodeState> out;
  // With an empty table the loop body never runs, so no offset is drawn from an empty range. With
  // 4 members there are at most 12 draws, so fewer than k may come back even when k would qualify.
  size_t n = nodes_.size();
  // Up to 3n tries: exhaustive enough for small clusters, cheap for large ones.
  for (size_t i = 0; i < 3 * n && out.size() < k; ++i) {
    const NodeState& cand = *nodes_[RandomOffset(n)];
    if (exclude(cand)) continue;
    // Draws are independent and can hit the same member twice; names identify members.
    if (std::any_of(out.begin(), out.end(),
                    [&](const NodeState& have) { return have.node.name == cand.node.name; })) {
      continue;
    }
    out.push_back(cand);
  }
  return out;
}

// Probes at most one member per call, going round nodes_ from probe_index_. num_check counts
// skipped members and wrap-arounds, so the loop ends when nobody can be probed. In a table holding
// only ourselves, one skip raises it to 1 and the next pass returns.
void Memberlist::Probe() {
  size_t num_check = 0;
  for (;;) {
    NodeState node;
    bool wrap = false;
    {
      std::shared_lock lock(node_mu_);
      if (num_check >= nodes_.size()) return;
      if (probe_index_ >= nodes_.size()) {
        wrap = true;
      } else {
        // Copied because ProbeNode sends and waits for replies, which must not happen while
        // node_mu_ is held.
        node = *nodes_[probe_index_];
      }
    }
    // Handled outside the block above, since ResetNodes takes node_mu_ exclusively and a shared
    // lock cannot be upgraded.
    if (wrap) {
      // Wrapped around: forget the long dead and shuffle.
      ResetNodes();
      probe_index_ = 0;
      ++num_check;
      continue;
    }
    ++probe_index_;
    if (node.node.name == config_.name || node.DeadOrLeft()) {
      ++num_check;
      continue;
    }
    ProbeNode(node);
    return;
  }
}

// Removes expired entries from nodes_ and node_map_ together, which have to list the same members,
// and sets num_nodes_ to match. Only kDead entries expire here; kLeft ones stay.
void Memberlist::ResetNodes() {
  std::unique_lock lock(node_mu_);
  auto now = std::chrono::steady_clock::now();
  // Dead members past the gossip-to-the-dead time go to the end and are forgotten.
  size_t n = nodes_.size();
  size_t num_dead = 0;
  for (size_t i = 0; i < n - num_dead;) {
    const auto& s = nodes_[i];
    if (s->state != NodeStateType::kDead ||
        now - s->state_change <= config_.gossip_to_the_dead_time) {
      ++i;
      continue;
    }
    // i does not advance, because the entry swapped in has not been examined. With 5 entries and
    // an expired one at 1, it trades places with entry 4 and index 1 is tested again.
    std::swap(nodes_[i], nodes_[n - num_dead - 1]);
    ++num_dead;
  }
  size_t dead_idx = n - num_dead;
  for (size_t i = dead_idx; i < n; ++i) node_map_.erase(nodes_[i]->node.name);
  nodes_.resize(dead_idx);
  num_nodes_.store(static_cast<uint32_t>(dead_idx));
  // A Fisher-Yates shuffle from the back, giving each round of probes a new order.
  for (size_t i = nodes_.size(); i > 1; --i) std::swap(nodes_[i - 1], nodes_[RandomOffset(i)]);
}

// Registers a probe under its sequence number. An ack arrives on the channel as a complete
// message, a nack is counted, and the timer removes the handler and pushes an incomplete message
// so that the waiting side wakes up.
void Memberlist::SetProbeChannels(uint32_t seq_no, std::shared_ptr<AckChannel> ch,
                                  Duration timeout) {
  // Held until the handler is stored. The timer callback takes the same mutex, so even a very
  // short timeout cannot erase the entry before it exists.
  std::lock_guard lock(ack_mu_);
  AckHandler h;
  // The callbacks hold the channel by shared_ptr, so a late ack or timer still has a valid target
  // after ProbeNode has returned.
  h.ack_fn = [ch](const Bytes& payload, SteadyTime ts) { ch->Push(AckMessage{true, payload, ts}); };
  h.nack_fn = [ch] { ch->Nack(); };
  h.timer = timers_.Schedule(timeout, [this, seq_no, ch] {
    {
      std::lock_guard l(ack_mu_);
      ack_handlers_.erase(seq_no);
    }
    ch->Push(AckMessage{false, {}, std::chrono::steady_clock::now()});
  });
  ack_handlers_[seq_no] = std::move(h);
}

// Registers a plain callback for an ack. There is no nack function and no word of a timeout: when
// the timer fires, the callback is simply dropped.
void Memberlist::SetAckHandler(uint32_t seq_no, std::function<void(const Bytes&, SteadyTime)> fn,
                               Duration timeout) {
  std::lock_guard lock(ack_mu_);
  AckHandler h;
  h.ack_fn = std::move(fn);
  h.timer = timers_.Schedule(timeout, [this, seq_no] {
    std::lock_guard l(ack_mu_);
    ack_handlers_.erase(seq_no);
  });
  ack_handlers_[seq_no] = std::move(h);
}

// An ack uses up its handler: the entry leaves the map under the lock, so a second ack with the
// same number finds nothing.
void Memberlist::InvokeAckHandler(const AckResp& ack, SteadyTime timestamp) {
  AckHandler h;
  {
    std::lock_guard lock(ack_mu_);
    auto it = ack_handlers_.find(ack.seq_no);
    if (it == ack_handlers_.end()) return;
    h = std::move(it->second);
    ack_handlers_.erase(it);
  }
  // Both calls come after ack_mu_ is released, because the timer callback takes that mutex and
  // ack_fn is code passed in by the caller.
  timers_.Cancel(h.timer);
  if (h.ack_fn) h.ack_fn(ack.payload, timestamp);
}

// The handler stays registered, since several peers may each send a nack for one probe and an ack
// can still follow.
void Memberlist::InvokeNackHandler(const NackResp& nack) {
  std::function<void()> fn;
  {
    std::lock_guard lock(ack_mu_);
    auto it = ack_handlers_.find(nack.seq_no);
    if (it == ack_handlers_.end()) return;
    fn = it->second.nack_fn;
  }
  // Empty for handlers registered through SetAckHandler.
  if (fn) fn();
}

// Runs one probe: a direct UDP ping, then after probe_timeout indirect pings through other members
// and a TCP ping in parallel. If no ack comes by the end of the scaled interval and TCP fails too,
// the member is suspected. Each outcome also adjusts our own awareness score.
void Memberlist::ProbeNode(const NodeState& node) {
  // A member that finds itself slow probes less often, giving its probes more time.
  Duration probe_interval = ScaleTimeout(config_.probe_interval);

  Ping ping;
  ping.seq_no = NextSeqNo();
  ping.node = node.node.name;
  GetAdvertise(ping.source_addr, ping.source_port);
  ping.source_node = config_.name;

  auto ch = std::make_shared<AckChannel>(static_cast<size_t>(config_.indirect_checks) + 1);
  {
    // The shutdown check and the publishing of the channel share one lock, so whoever takes
    // probe_wait_mu_ sees either no probe waiting or this channel.
    std::lock_guard lock(probe_wait_mu_);
    if (HasShutdown()) return;
    probe_wait_ = ch;
  }
  // A destructor clears the published channel, so every return path below is covered.
  struct ClearWait {
    Memberlist* m;
    ~ClearWait() {
      std::lock_guard lock(m->probe_wait_mu_);
      m->probe_wait_.reset();
    }
  } clear_wait{this};
  SetProbeChannels(ping.seq_no, ch, probe_interval);

  auto sent = std::chrono::steady_clock::now();
  auto deadline = sent + probe_interval;
  Address addr{node.node.Address(), node.node.name};

  // Applies delta on every exit. It is still 0 when the send fails, so a local send error neither
  // helps nor hurts our score.
  struct AwarenessGuard {
    Memberlist* m;
    int delta = 0;
    ~AwarenessGuard() { m->ApplyAwareness(delta); }
  } awareness{this};

  if (node.state == NodeStateType::kAlive) {
    if (auto ok = SendMsg(addr, Encode(MessageType::kPing, ping)); !ok) {
      Log("[ERR] memberlist: Failed to send ping: " + ok.error().Text());
      return;
    }
  } else {
    // A suspect rides along, so that the member can refute at once.
    Suspect s{node.incarnation, node.node.name, config_.name};
    // Both messages go in one packet, so the member hears of the accusation together with the
    // ping.
    std::vector<Bytes> msgs{Encode(MessageType::kPing, ping), Encode(MessageType::kSuspect, s)};
    if (auto ok = RawSendMsgPacket(addr, &node.node, MakeCompoundMessage(msgs)); !ok) {
      Log("[ERR] memberlist: Failed to send compound ping and suspect message to " + addr.addr +
          ": " + ok.error().Text());
      return;
    }
  }

  // From here a return means the probe succeeded, which improves our health.
  awareness.delta = -1;

  // The short wait covers only the direct ping. An ack in time returns here with the improved
  // score.
  if (auto v = ch->Pop(sent + config_.probe_timeout)) {
    if (v->complete) return;
    // The reaper fired first; leave its message for the wait below.
    ch->Push(std::move(*v));
  } else {
    Log("[DEBUG] memberlist: Failed ping: " + node.node.name + " (timeout reached)");
  }
  if (HasShutdown()) return;

  // Ask a few others to probe it for us.
  std::vector<NodeState> k_nodes;
  {
    std::shared_lock lock(node_mu_);
    k_nodes = KRandomNodesLocked(
        static_cast<size_t>(std::max(0, config_.indirect_checks)), [&](const NodeState& n) {
          return n.node.name == config_.name || n.node.name == node.node.name ||
                 n.state != NodeStateType::kAlive;
        });
  }
  size_t expected_nacks = 0;
  IndirectPingReq ind;
  // Indirect pings reuse the number of the direct one, so an ack passed back by a relay reaches
  // the handler registered above.
  ind.seq_no = ping.seq_no;
  ind.target = node.node.addr;
  ind.port = node.node.port;
  ind.node = node.node.name;
  GetAdvertise(ind.source_addr, ind.source_port);
  ind.source_node = config_.name;
  for (const NodeState& peer : k_nodes) {
    // Only members that speak version 4 or later send nacks.
    ind.nack = peer.node.pmax >= 4;
    // Counted before the send, so a failed send also shows up as a missing nack below.
    if (ind.nack) ++expected_nacks;
    if (auto ok = SendMsg(Address{peer.node.Address(), peer.node.name},
                          Encode(MessageType::kIndirectPing, ind));
        !ok) {
      Log("[ERR] memberlist: Failed to send indirect ping: " + ok.error().Text());
    }
  }

  // Also try TCP directly, for members cut off from UDP but reachable otherwise.
  auto fallback_result = std::make_shared<std::atomic<int>>(-1);
  // The jthread's destructor joins, so an early return still waits for the TCP ping, which uses
  // this object. The shared result is -1 while unknown or failed, 0 for no contact and 1 for
  // contact.
  std::jthread fallback;
  if (!config_.disable_tcp_pings && node.node.pmax >= 3) {
    auto started = TryStartThread<std::jthread>([this, addr, ping, deadline, fallback_result] {
      auto did_contact = SendPingAndWaitForAck(addr, ping, deadline);
      if (!did_contact) {
        Log("[ERR] memberlist: Failed fallback ping: " + did_contact.error().Text());
      } else {
        fallback_result->store(*did_contact ? 1 : 0);
      }
    });
    if (started) {
      fallback = std::move(*started);
    } else {
      Log("[ERR] memberlist: No fallback ping: " + started.error().Text());
    }
  }

  // Wait for any ack, or the reaper at the end of the probe interval.
  if (auto v = ch->Pop(deadline + std::chrono::seconds(1)); v && v->complete) return;
  if (fallback.joinable()) fallback.join();
  // Reaching the member over TCP counts as success: the score still improves and no suspicion is
  // raised.
  if (fallback_result->load() == 1) {
    Log("[WARN] memberlist: Was able to connect to " + node.node.name +
        " but other probes failed, network may be misconfigured");
    return;
  }
  if (HasShutdown()) return;

  // With peers that send nacks, missing nacks point at ourselves rather than at the target.
  awareness.delta = 0;
  if (expected_nacks > 0) {
    size_t nacks = ch->Nacks();
    // If 3 relays should answer and 1 nack arrives, our score worsens by 2; if all 3 arrive, the
    // relays heard us and the score stays as it is.
    if (nacks < expected_nacks) awareness.delta += static_cast<int>(expected_nacks - nacks);
  } else {
    awareness.delta += 1;
  }

  Log("[INFO] memberlist: Suspect " + node.node.name + " has failed, no acks received");
  // Uses the incarnation copied when the probe began. If the member has announced a higher one
  // since, SuspectNode discards this.
  SuspectNode(Suspect{node.incarnation, node.node.name, config_.name});
}

// Member updates come first and the delegate gets only the room left. With limit 1400, overhead 2
// and two queued messages of 100 bytes, 204 are used and 1196 offered.
std::vector<Bytes> Memberlist::GetBroadcasts(int overhead, int limit) {
  std::vector<Bytes> to_send = broadcasts_.GetBroadcasts(overhead, limit);
  if (config_.delegate) {
    int bytes_used = 0;
    for (const Bytes& m : to_send) bytes_used += static_cast<int>(m.size()) + overhead;
    int avail = limit - bytes_used;
    if (avail > overhead + kUserMsgOverhead) {
      for (Bytes& msg : config_.delegate->GetBroadcasts(overhead + kUserMsgOverhead, avail)) {
        Bytes buf;
        buf.reserve(msg.size() + 1);
        // The type byte lets the receiver tell user data from the member's own messages.
        buf.push_back(static_cast<uint8_t>(MessageType::kUser));
        buf.insert(buf.end(), msg.begin(), msg.end());
        to_send.push_back(std::move(buf));
      }
    }
  }
  return to_send;
}

// Sends queued broadcasts to a few random members. The byte budget is the UDP size less the
// compound header, the label and, when enabled, encryption, so that a finished packet still fits.
void Memberlist::Gossip() {
  std::vector<NodeState> k_nodes;
  {
    std::shared_lock lock(node_mu_);
    auto now = std::chrono::steady_clock::now();
    auto exclude = [&](const NodeState& n) {
      if (n.node.name == config_.name) return true;
      switch (n.state) {
        case NodeStateType::kAlive:
        case NodeStateType::kSuspect:
          return false;
        case NodeStateType::kDead:
          // The recently dead still receive gossip, so a member wrongly declared dead can learn of
          // it and refute.
          return now - n.state_change > config_.gossip_to_the_dead_time;
        default:
          return true;
      }
    };
    k_nodes = KRandomNodesLocked(static_cast<size_t>(std::max(0, config_.gossip_nodes)), exclude);
  }
  int bytes_avail =
      config_.udp_buffer_size - kCompoundHeaderOverhead - LabelOverhead(config_.label);
  if (config_.EncryptionEnabled()) {
    bytes_avail -= static_cast<int>(EncryptOverhead(EncryptionVersion()));
  }
  for (const NodeState& node : k_nodes) {
    // Fetched anew for each target, so targets may get different messages. An empty result ends
    // the round, as there is nothing to send to the rest either.
    std::vector<Bytes> msgs = GetBroadcasts(kCompoundOverhead, bytes_avail);
    if (msgs.empty()) return;
    Address addr{node.node.Address(), node.node.name};
    // A single message goes out bare, without the compound wrapping.
    if (msgs.size() == 1) {
      if (auto ok = RawSendMsgPacket(addr, &node.node, std::move(msgs[0])); !ok) {
        Log("[ERR] memberlist: Failed to send gossip to " + addr.addr + ": " + ok.error().Text());
      }
      continue;
    }
    for (Bytes& compound : MakeCompoundMessages(msgs)) {
      if (auto ok = RawSendMsgPacket(addr, &node.node, std::move(compound)); !ok) {
        Log("[ERR] memberlist: Failed to send gossip to " + addr.addr + ": " + ok.error().Text());
      }
    }
  }
}

void Memberlist::PushPull() {
  std::vector<NodeState> nodes;
  {
    std::shared_lock lock(node_mu_);
    // One alive member other than ourselves is enough per round; with none, the round is skipped.
    nodes = KRandomNodesLocked(1, [&](const NodeState& n) {
      return n.node.name == config_.name || n.state != NodeStateType::kAlive;
    });
  }
  if (nodes.empty()) return;
  const Node& node = nodes[0].node;
  if (auto ok = PushPullNode(Address{node.Address(), node.name}, false); !ok) {
    Log("[ERR] memberlist: Push/Pull with " + node.name + " failed: " + ok.error().Text());
  }
}

Result<void> Memberlist::PushPullNode(const Address& a, bool join) {
  auto remote = SendAndReceiveState(a, join);
  if (!remote) return std::unexpected(remote.error());
  return MergeRemoteState(*remote);
}

// Checks that all members can work together before remote state is accepted. A version list holds
// min, max and current for the protocol, then the same three for the delegate. If live members
// offer [1, 5] and [2, 4], the common range is [2, 4], and a member currently speaking 5 is
// refused.
Result<void> Memberlist::VerifyProtocolLocked(const std::vector<PushNodeState>& remote) const {
  // The common range of the versions every live member understands...
  uint8_t maxpmin = 0, minpmax = std::numeric_limits<uint8_t>::max();
  uint8_t maxdmin = 0, mindmax = std::numeric_limits<uint8_t>::max();
  // Versions missing from a short list read as 0.
  auto vsn_at = [](const Bytes& v, size_t i) -> uint8_t { return i < v.size() ? v[i] : 0; };
  for (const PushNodeState& rn : remote) {
    // Only alive members narrow the range, although the checks below cover the members in every
    // state.
    if (rn.state != static_cast<int64_t>(NodeStateType::kAlive) || rn.vsn.empty()) continue;
    maxpmin = std::max(maxpmin, vsn_at(rn.vsn, 0));
    minpmax = std::min(minpmax, vsn_at(rn.vsn, 1));
    maxdmin = std::max(maxdmin, vsn_at(rn.vsn, 3));
    mindmax = std::min(mindmax, vsn_at(rn.vsn, 4));
  }
  for (const auto& n : nodes_) {
    if (n->state != NodeStateType::kAlive) continue;
    maxpmin = std::max(maxpmin, n->node.pmin);
    minpmax = std::min(minpmax, n->node.pmax);
    maxdmin = std::max(maxdmin, n->node.dmin);
    mindmax = std::min(mindmax, n->node.dmax);
  }
  // ...must hold the version every member speaks.
  auto check = [&](const std::string& name, uint8_t pcur, uint8_t dcur) -> Result<void> {
    if (pcur < maxpmin || pcur > minpmax) {
      return Fail(Sprintf("Node '{}' protocol version ({}) is incompatible: [{}, {}]", name, pcur,
                          maxpmin, minpmax));
    }
    if (dcur < maxdmin || dcur > mindmax) {
      return Fail(Sprintf("Node '{}' delegate protocol version ({}) is incompatible: [{}, {}]",
                          name, dcur, maxdmin, mindmax));
    }
    return {};
  };
  for (const PushNodeState& n : remote) {
    if (auto ok = check(n.name, vsn_at(n.vsn, 2), vsn_at(n.vsn, 5)); !ok) return ok;
  }
  for (const auto& n : nodes_) {
    if (auto ok = check(n->node.name, n->node.pcur, n->node.dcur); !ok) return ok;
  }
  return {};
}

void Memberlist::QueueBroadcastLocked(const std::string& node, Bytes msg,
                                      std::shared_ptr<Notify> notify) {
  broadcasts_.QueueBroadcast(
      std::make_shared<MemberlistBroadcast>(node, std::move(msg), std::move(notify)));
}

// Answers an accusation against ourselves by announcing a higher incarnation. The caller holds
// node_mu_, since the local record changes here.
void Memberlist::RefuteLocked(NodeState& me, uint32_t accused_inc) {
  // The new incarnation must beat the accusation.
  uint32_t inc = NextIncarnation();
  // If our next number is 5 and the accusation carries 8, the amount to skip is 8 - 5 + 1 = 4,
  // which leads to 9, just above it.
  if (accused_inc >= inc) inc = SkipIncarnation(accused_inc - inc + 1);
  me.incarnation = inc;
  // Being accused is a sign that we are slow ourselves.
  ApplyAwareness(1);
  Alive a;
  a.incarnation = inc;
  a.node = me.node.name;
  a.addr = me.node.addr;
  a.port = me.node.port;
  a.meta = me.node.meta;
  // The order must match the indexes used by VerifyProtocolLocked and AliveNode.
  a.vsn = {me.node.pmin, me.node.pmax, me.node.pcur, me.node.dmin, me.node.dmax, me.node.dcur};
  // Named by the address text, as the Go peers name refutations.
  QueueBroadcastLocked(IPString(me.node.addr), Encode(MessageType::kAlive, a));
}

// Takes in news that a member is alive: it adds unknown members, settles address conflicts, drops
// stale incarnations, then updates the record and passes the news on. With bootstrap set, news
// about ourselves is stored like any other instead of being refuted.
void Memberlist::AliveNode(const Alive& a, std::shared_ptr<Notify> notify, bool bootstrap) {
  std::unique_lock lock(node_mu_);
  // An alive message about us still queued during Leave must not bring us back.
  if (HasLeft() && a.node == config_.name) return;
  if (a.vsn.size() >= 3) {
    uint8_t pmin = a.vsn[0], pmax = a.vsn[1], pcur = a.vsn[2];
    if (pmin == 0 || pmax == 0 || pmin > pmax) {
      Log(
          Sprintf("[WARN] memberlist: Ignoring an alive message for '{}' ({}:{}) because protocol "
                  "version(s) are wrong: {} <= {} <= {} should be >0",
                  a.node, IPString(a.addr), a.port, pmin, pcur, pmax));
      return;
    }
  }

  bool updates_node = false;
  std::shared_ptr<NodeState> state;
  auto it = node_map_.find(a.node);
  if (it == node_map_.end()) {
    state = std::make_shared<NodeState>();
    state->node.name = a.node;
    state->node.addr = a.addr;
    state->node.port = a.port;
    state->node.meta = a.meta;
    // A new entry starts out dead, so the code below sees a change to alive and reports a join.
    state->state = NodeStateType::kDead;
    if (a.vsn.size() > 5) {
      state->node.pmin = a.vsn[0];
      state->node.pmax = a.vsn[1];
      state->node.pcur = a.vsn[2];
      state->node.dmin = a.vsn[3];
      state->node.dmax = a.vsn[4];
      state->node.dcur = a.vsn[5];
    }
    node_map_[a.node] = state;
    // A random place keeps the probe order from favouring old members.
    size_t n = nodes_.size();
    size_t offset = RandomOffset(n);
    nodes_.push_back(state);
    std::swap(nodes_[offset], nodes_[n]);
    ++num_nodes_;
  } else {
    state = it->second;
    // A known name at another address is accepted only if the old holder has left, or has been
    // dead longer than dead_node_reclaim_time. A reclaim time of zero disables the second case.
    // While the holder is alive or suspect, the newcomer is rejected.
    if (state->node.addr != a.addr || state->node.port != a.port) {
      bool can_reclaim =
          config_.dead_node_reclaim_time > Duration::zero() &&
          std::chrono::steady_clock::now() - state->state_change > config_.dead_node_reclaim_time;
      if (state->state == NodeStateType::kLeft ||
          (state->state == NodeStateType::kDead && can_reclaim)) {
        Log(Sprintf("[INFO] memberlist: Updating address for left or failed node {} from {} to {}",
                    state->node.name, state->node.Address(),
                    JoinHostPort(IPString(a.addr), a.port)));
        updates_node = true;
      } else {
        Log(Sprintf(
            "[ERR] memberlist: Conflicting address for {}. Mine: {} Theirs: {} Old state: {}",
            state->node.name, state->node.Address(), JoinHostPort(IPString(a.addr), a.port),
            static_cast<int>(state->state)));
        return;
      }
    }
  }

  bool is_local = state->node.name == config_.name;
  // News about others must carry a strictly higher incarnation, except when the address is being
  // replaced. News about ourselves passes at an equal one too, so that its content can be compared
  // below.
  if (a.incarnation <= state->incarnation && !is_local && !updates_node) return;
  if (a.incarnation < state->incarnation && is_local) return;

  // Accepted alive news ends a running suspicion before its timeout can declare the member dead.
  node_timers_.erase(a.node);
  // Saved now, because the choice of event at the end needs the state and metadata from before the
  // update.
  NodeStateType old_state = state->state;
  Bytes old_meta = state->node.meta;

  if (!bootstrap && is_local) {
    Bytes versions{state->node.pmin, state->node.pmax, state->node.pcur,
                   state->node.dmin, state->node.dmax, state->node.dcur};
    // The same incarnation with the same content is just our own news coming back; anything
    // else (a restart with other settings, or a stale view) must be refuted.
    if (a.incarnation == state->incarnation && a.meta == state->node.meta && a.vsn == versions) {
      return;
    }
    RefuteLocked(*state, a.incarnation);
    Log("[WARN] memberlist: Refuting an alive message for '" + a.node + "'");
  } else {
    QueueBroadcastLocked(a.node, Encode(MessageType::kAlive, a), std::move(notify));
    if (a.vsn.size() > 5) {
      state->node.pmin = a.vsn[0];
      state->node.pmax = a.vsn[1];
      state->node.pcur = a.vsn[2];
      state->node.dmin = a.vsn[3];
      state->node.dmax = a.vsn[4];
      state->node.dcur = a.vsn[5];
    }
    state->incarnation = a.incarnation;
    state->node.meta = a.meta;
    state->node.addr = a.addr;
    state->node.port = a.port;
    // The change time moves only on a real transition, as the reclaim and expiry checks measure
    // from it.
    if (state->state != NodeStateType::kAlive) {
      state->state = NodeStateType::kAlive;
      state->state_change = std::chrono::steady_clock::now();
    }
  }

  if (old_state == NodeStateType::kDead || old_state == NodeStateType::kLeft) {
    EnqueueEventLocked(PendingEvent::Kind::kJoin, *state);
  } else if (old_meta != state->node.meta) {
    EnqueueEventLocked(PendingEvent::Kind::kUpdate, *state);
  }
}

// Handles an accusation: it confirms a running suspicion, refutes one against ourselves, or marks
// an alive member suspect and starts a timer that leads to DeadNode.
void Memberlist::SuspectNode(const Suspect& s) {
  std::unique_lock lock(node_mu_);
  auto it = node_map_.find(s.node);
  if (it == node_map_.end()) return;
  NodeState& state = *it->second;
  // An equal incarnation is accepted here, whereas AliveNode needs a higher one. At the same
  // number suspicion therefore outweighs alive, and only the accused can clear it by raising its
  // incarnation.
  if (s.incarnation < state.incarnation) return;

  // Already suspect: count an independent confirmation and pass it on when it is news.
  if (auto timer = node_timers_.find(s.node); timer != node_timers_.end()) {
    if (timer->second->Confirm(s.from)) {
      QueueBroadcastLocked(s.node, Encode(MessageType::kSuspect, s));
    }
    return;
  }
  if (state.state != NodeStateType::kAlive) return;

  if (state.node.name == config_.name) {
    RefuteLocked(state, s.incarnation);
    Log("[WARN] memberlist: Refuting a suspect message (from: " + s.from + ")");
    return;
  }
  QueueBroadcastLocked(s.node, Encode(MessageType::kSuspect, s));

  state.incarnation = s.incarnation;
  state.state = NodeStateType::kSuspect;
  auto change_time = std::chrono::steady_clock::now();
  state.state_change = change_time;

  // Aim for the nominal timeout two probe intervals short of what the multiplier gives, when
  // enough members (besides us and the suspect) exist to confirm.
  int k = config_.suspicion_mult - 2;
  int n = EstNumNodes();
  // With a multiplier of 4, k is 2. A cluster of 4 has two other members who could confirm, so k
  // stays; a cluster of 3 has one, so k becomes 0.
  if (n - 2 < k) k = 0;
  Duration min = SuspicionTimeout(config_.suspicion_mult, n, config_.probe_interval);
  Duration max = config_.suspicion_max_timeout_mult * min;
  std::string name = s.node;
  // Runs later, so it captures the name by value instead of referring to the message.
  auto fn = [this, name, change_time](int confirmations) {
    Dead d;
    {
      std::shared_lock l(node_mu_);
      auto st = node_map_.find(name);
      // The change time identifies this very suspicion. If the member recovered and was suspected
      // again meanwhile, the times differ and the old timer does nothing.
      if (st == node_map_.end() || st->second->state != NodeStateType::kSuspect ||
          st->second->state_change != change_time) {
        return;
      }
      d = Dead{st->second->incarnation, name, config_.name};
    }
    Log(
        Sprintf("[INFO] memberlist: Marking {} as failed, suspect timeout reached ({} peer "
                "confirmations)",
                name, confirmations));
    // Called after the shared lock is released, because DeadNode takes the same mutex exclusively.
    DeadNode(d);
  };
  node_timers_[s.node] = std::make_unique<Suspicion>(timers_, s.from, k, min, max, std::move(fn));
}

// Records a death or departure, unless the news is older than what we hold. An accusation against
// ourselves is refuted while we are not leaving.
void Memberlist::DeadNode(const Dead& d) {
  std::unique_lock lock(node_mu_);
  auto it = node_map_.find(d.node);
  if (it == node_map_.end()) return;
  NodeState& state = *it->second;
  if (d.incarnation < state.incarnation) return;
  // The suspicion is settled whichever way the checks below turn out.
  node_timers_.erase(d.node);
  // Repeated news stops here and is not queued again, which lets a dead message die out in the
  // cluster.
  if (state.DeadOrLeft()) return;

  if (state.node.name == config_.name) {
    if (!HasLeft()) {
      RefuteLocked(state, d.incarnation);
      Log("[WARN] memberlist: Refuting a dead message (from: " + d.from + ")");
      return;
    }
    // Leaving: Leave waits until this has gone out.
    QueueBroadcastLocked(d.node, Encode(MessageType::kDead, d), leave_broadcast_);
  } else {
    QueueBroadcastLocked(d.node, Encode(MessageType::kDead, d));
  }

  state.incarnation = d.incarnation;
  // A member announcing its own death has left.
  state.state = d.node == d.from ? NodeStateType::kLeft : NodeStateType::kDead;
  state.state_change = std::chrono::steady_clock::now();
  EnqueueEventLocked(PendingEvent::Kind::kLeave, state);
}

// Feeds a remote member table through the same handlers as gossip, so the same incarnation rules
// decide what is taken over. Each entry takes the lock separately, so other updates can come in
// between.
void Memberlist::MergeState(const std::vector<PushNodeState>& remote) {
  for (const PushNodeState& r : remote) {
    switch (static_cast<NodeStateType>(r.state)) {
      case NodeStateType::kAlive: {
        Alive a{r.incarnation, r.name, r.addr, r.port, r.meta, r.vsn};
        AliveNode(a, nullptr, false);
        break;
      }
      case NodeStateType::kLeft:
        // Naming the member as its own accuser makes DeadNode record it as left instead of dead.
        DeadNode(Dead{r.incarnation, r.name, r.name});
        break;
      case NodeStateType::kDead:
        // A member the other side believes dead is only suspected here: it may refute.
      case NodeStateType::kSuspect:
        SuspectNode(Suspect{r.incarnation, r.name, config_.name});
        break;
      // State values not known here are skipped, and the rest of the table is still merged.
      default:
        break;
    }
  }
}

}  // namespace ow::lib::memberlist
