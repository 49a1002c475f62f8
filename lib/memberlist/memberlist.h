// SWIM-style gossip membership that speaks the memberlist wire protocol of the Go peers
// (github.com/hashicorp/memberlist): UDP probes with indirect and TCP fallback probes, suspicion
// with confirmations and local health awareness, alive/suspect/dead gossip with incarnation
// refutation, piggybacked broadcasts, push/pull state exchange over TCP, user messages,
// compression, CRC, labels and AES-GCM encryption with a key ring.
//
// A member owns one UDP socket and one TCP listener on the same port, and its own threads: the
// packet and stream listeners, a handler for queued gossip, the probe, gossip and push/pull
// schedulers, a timer thread and an event thread. Delegate and event callbacks are never called
// with the member table locked; event callbacks come one at a time, in order.
//
// Shutdown may be called from any callback. The member may be destroyed from an event callback
// too (the thread it runs on is then joined elsewhere), but not from a delegate callback.
//
// Lock order: a thread takes the member's ten mutexes only downwards in this list.
//   shutdown_mu_    Shutdown joins threads holding it, so a Shutdown that finds another under
//                   way returns at once rather than wait for it
//   leave_mu_       held by Leave while its announcement goes out
//   node_mu_        the member table
//   probe_wait_mu_  closed by Shutdown under shutdown_mu_
//   events_mu_      events are queued under node_mu_ and dropped under shutdown_mu_
//   awareness_mu_   refutations under node_mu_ raise the health score
//   ack_mu_, msg_queue_mu_, conn_mu_, advertise_mu_: each taken with none of the others held
// The helpers' locks come below all ten: the broadcast queue's (taken under node_mu_; a
// broadcast's notification fires under it) and the timer queue's (under node_mu_ and ack_mu_).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/slots.h"
#include "lib/base/waiting_room.h"
#include "lib/memberlist/budget.h"
#include "lib/memberlist/config.h"
#include "lib/memberlist/delegate.h"
#include "lib/memberlist/messages.h"
#include "lib/memberlist/queue.h"
#include "lib/memberlist/socket.h"
#include "lib/memberlist/suspicion.h"
#include "lib/memberlist/timer.h"

namespace ow::lib::memberlist {

class MemberHarness;

// Stream connections served at once. Each holds a thread until it is done or its stream
// timeout passes; only a connection that has sent bytes takes one.
inline constexpr size_t kMaxStreamConns = 32;
// How long a new stream connection may stay silent before it is closed.
inline constexpr std::chrono::milliseconds kStreamFirstByteDeadline{1000};
// Connections that have spoken and wait for a place, at most.
inline constexpr size_t kMaxQueuedStreamConns = 256;

class Memberlist {
 public:
  // Binds the sockets, announces this member to itself (NotifyJoin for the local node is
  // delivered before Create returns) and starts the background work. The member is alone until
  // Join.
  static Result<std::unique_ptr<Memberlist>> Create(Config config);
  // Shuts down.
  ~Memberlist();
  Memberlist(const Memberlist&) = delete;
  Memberlist& operator=(const Memberlist&) = delete;

  // Exchanges full state with each address ("host", "host:port" or "name/host:port"; the port
  // defaults to our bind port). Returns how many answered; fails when none did. May be called
  // again after a failure.
  Result<int> Join(std::span<const std::string> existing);
  Result<int> Join(std::initializer_list<std::string> existing) {
    return Join(std::span<const std::string>(existing.begin(), existing.size()));
  }

  // The live members (alive or suspect), this one included.
  std::vector<Node> Members() const;
  int NumMembers() const;
  Node LocalNode() const;

  // Re-announces this member with the delegate's current metadata and waits at most `timeout`
  // (zero: no limit) for the announcement to be gossiped out, when anyone else is alive.
  Result<void> UpdateNode(std::chrono::nanoseconds timeout);

  // A user message by UDP packet (at most about one packet's size).
  Result<void> SendBestEffort(const Node& to, std::span<const uint8_t> msg);
  // A user message over a TCP stream; delivered when no error is returned.
  Result<void> SendReliable(const Node& to, std::span<const uint8_t> msg);

  // Announces this member's departure and waits at most `timeout` (zero: no limit) for the
  // announcement to go out. The member keeps running until Shutdown.
  Result<void> Leave(std::chrono::nanoseconds timeout);
  // Closes the sockets and ends every thread (from a callback, the thread it runs on ends once
  // the callback returns). Safe to call more than once; a call made while another is under way
  // returns at once.
  Result<void> Shutdown();

  // Local health: 0 is healthy, up to awareness_max_multiplier - 1.
  int GetHealthScore() const;
  // The configuration in force (with the port chosen by the system when 0 was asked).
  const Config& GetConfig() const { return config_; }

 private:
  struct NodeState {
    Node node;
    uint32_t incarnation = 0;
    NodeStateType state = NodeStateType::kDead;
    SteadyTime state_change{};
    bool DeadOrLeft() const {
      return state == NodeStateType::kDead || state == NodeStateType::kLeft;
    }
    Node Snapshot() const;
  };

  // A destination: "host:port" and, when known, the member's name.
  struct Address {
    std::string addr;
    std::string name;
  };

  class Notify;
  class MemberlistBroadcast;
  class AckChannel;

  struct AckHandler {
    std::function<void(const Bytes&, SteadyTime)> ack_fn;
    std::function<void()> nack_fn;
    TimerQueue::Id timer = 0;
  };

  struct Handoff {
    MessageType type;
    Bytes buf;
    SockAddr from;
  };

  struct PendingEvent {
    enum class Kind { kJoin, kLeave, kUpdate } kind;
    Node node;
  };

  struct StreamMessage;

  // Feeds the handlers below with bytes, without sockets or schedulers
  // (tests/support/memberlist_harness_testing.h).
  friend class MemberHarness;

  explicit Memberlist(Config config);
  // Checks the configuration and makes its key ring from the secret key.
  static Result<void> PrepareConfig(Config& config);

  // Setup (memberlist.cpp).
  Result<void> SetupTransport();
  Result<void> RefreshAdvertise();
  Result<void> SetAlive();
  Result<void> Schedule();
  Bytes BuildVsn() const;
  void GetAdvertise(Bytes& addr, uint16_t& port) const;
  bool AnyAlive() const;
  bool HasShutdown() const { return shutdown_.load(); }
  bool HasLeft() const { return leave_.load(); }
  uint32_t NextSeqNo() { return ++sequence_num_; }
  uint32_t NextIncarnation() { return ++incarnation_; }
  uint32_t SkipIncarnation(uint32_t offset) { return incarnation_ += offset; }
  int EstNumNodes() const { return static_cast<int>(num_nodes_.load()); }
  void Log(std::string_view text) const;
  Result<void> StartThread(std::jthread& t, void (Memberlist::*fn)(std::stop_token));

  // Events (memberlist.cpp).
  void EnqueueEventLocked(PendingEvent::Kind kind, const NodeState& state);
  void EventLoop(std::stop_token stop);
  // Calls the event callback of one event.
  void DeliverEvent(const PendingEvent& ev);
  void FlushEvents();

  // Membership state (state.cpp).
  void ProbeLoop(std::stop_token stop);
  void GossipLoop(std::stop_token stop);
  void PushPullLoop(std::stop_token stop);
  template <class Exclude>
  std::vector<NodeState> KRandomNodesLocked(size_t k, Exclude exclude) const;
  void Probe();
  void ProbeNode(const NodeState& node);
  void ResetNodes();
  void Gossip();
  void PushPull();
  Result<void> PushPullNode(const Address& a, bool join);
  Result<void> VerifyProtocolLocked(const std::vector<PushNodeState>& remote) const;
  void SetProbeChannels(uint32_t seq_no, std::shared_ptr<AckChannel> ch, Duration timeout);
  void SetAckHandler(uint32_t seq_no, std::function<void(const Bytes&, SteadyTime)> fn,
                     Duration timeout);
  void InvokeAckHandler(const AckResp& ack, SteadyTime timestamp);
  void InvokeNackHandler(const NackResp& nack);
  void RefuteLocked(NodeState& me, uint32_t accused_inc);
  void AliveNode(const Alive& a, std::shared_ptr<Notify> notify, bool bootstrap);
  void SuspectNode(const Suspect& s);
  void DeadNode(const Dead& d);
  void MergeState(const std::vector<PushNodeState>& remote);
  void ApplyAwareness(int delta);
  Duration ScaleTimeout(Duration d) const;
  void QueueBroadcastLocked(const std::string& node, Bytes msg,
                            std::shared_ptr<Notify> notify = nullptr);
  std::vector<Bytes> GetBroadcasts(int overhead, int limit);

  // Packets and streams (net.cpp).
  void PacketListen(std::stop_token stop);
  void PacketHandler(std::stop_token stop);
  Result<void> OpenStreamRoom();
  void StreamListen(std::stop_token stop);
  // A connection that has spoken: served on a thread of its own while it holds a stream place.
  void AdmitConn(UniqueFd fd);
  void NoteRefusedConn(const std::string& why);
  void IngestPacket(std::span<const uint8_t> buf, const SockAddr& from, SteadyTime timestamp);
  void HandleCommand(std::span<const uint8_t> buf, const SockAddr& from, SteadyTime timestamp,
                     int wrappers);
  // The next queued gossip message, newest first and alive ones before the others.
  std::optional<Handoff> PopHandoffLocked();
  void HandleHandoff(const Handoff& msg);
  void HandlePing(std::span<const uint8_t> buf, const SockAddr& from);
  void HandleIndirectPing(std::span<const uint8_t> buf, const SockAddr& from);
  void HandleConn(TcpConn conn);
  // A node's map was refused: says so when its metadata was over the limit.
  void NoteRefusedNode(std::span<const uint8_t> prefix);
  Result<void> SendMsg(const Address& a, Bytes msg);
  Result<void> RawSendMsgPacket(const Address& a, const Node* node, Bytes msg);
  Result<void> RawSendMsgStream(TcpConn& conn, Bytes buf);
  Result<TcpConn> DialStream(const Address& a, SteadyTime deadline);
  // A stream's message, its bytes charged to `budget` until it goes.
  Result<std::unique_ptr<StreamMessage>> ReadStream(ConnReader& reader, const std::string& label,
                                                    std::shared_ptr<StreamBudget> budget);
  // The sealed part of a stream after its type byte; leaves the plain body in msg.
  Result<void> ReadEncrypted(ConnReader& reader, const std::string& label, StreamMessage& msg,
                             uint8_t& type_byte);
  Result<void> SendLocalState(TcpConn& conn, bool join);
  struct RemoteState {
    bool join = false;
    std::vector<PushNodeState> nodes;
    Bytes user_state;
    bool has_user_state = false;
  };
  Result<RemoteState> ReadRemoteState(StreamMessage& msg);
  Result<void> MergeRemoteState(const RemoteState& rs);
  Result<RemoteState> SendAndReceiveState(const Address& a, bool join);
  Result<void> ReadUserMsg(StreamMessage& msg);
  // n bytes the peer announced for msg, read from r (msg's reader or one over it).
  Result<void> ReadAnnounced(StreamMessage& msg, msgpack::Reader& r, uint64_t n, Bytes& out);
  Result<void> SendUserMsg(const Address& a, std::span<const uint8_t> msg);
  Result<bool> SendPingAndWaitForAck(const Address& a, const Ping& ping, SteadyTime deadline);
  struct IpPort {
    Bytes ip;
    uint16_t port = 0;
    std::string node_name;
  };
  Result<std::vector<IpPort>> ResolveAddr(const std::string& host_str) const;
  uint8_t EncryptionVersion() const { return config_.protocol_version == 1 ? 0 : 1; }

  Config config_;

  std::atomic<uint32_t> sequence_num_{0};
  std::atomic<uint32_t> incarnation_{0};
  std::atomic<uint32_t> num_nodes_{0};
  std::atomic<uint32_t> push_pull_req_{0};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> leave_{false};

  mutable std::mutex advertise_mu_;
  Bytes advertise_addr_;
  uint16_t advertise_port_ = 0;

  std::mutex shutdown_mu_;
  std::mutex leave_mu_;
  std::shared_ptr<Notify> leave_broadcast_;

  Canceller canceller_;
  UdpSocket udp_;
  TcpListener tcp_;

  std::mutex msg_queue_mu_;
  std::condition_variable_any handoff_cv_;
  std::deque<Handoff> high_priority_;
  std::deque<Handoff> low_priority_;

  mutable std::mutex awareness_mu_;
  int awareness_score_ = 0;

  // Declared before the member table: suspicion timers live on it and must go first.
  TimerQueue timers_;

  // The member table.
  mutable std::shared_mutex node_mu_;
  std::vector<std::shared_ptr<NodeState>> nodes_;
  std::unordered_map<std::string, std::shared_ptr<NodeState>> node_map_;
  std::unordered_map<std::string, std::unique_ptr<Suspicion>> node_timers_;
  size_t probe_index_ = 0;  // probe thread only

  // The ack channel the probe thread waits on, closed by Shutdown to end the wait.
  std::mutex probe_wait_mu_;
  std::shared_ptr<AckChannel> probe_wait_;

  std::mutex ack_mu_;
  std::unordered_map<uint32_t, AckHandler> ack_handlers_;

  TransmitLimitedQueue broadcasts_;

  std::mutex events_mu_;
  std::condition_variable_any events_cv_;
  std::deque<PendingEvent> events_;
  uint64_t events_enqueued_ = 0;
  uint64_t events_delivered_ = 0;
  bool events_stopped_ = false;

  // What streams not yet authenticated and parsed may hold, all of them together: those others
  // opened to us, and apart from them the answers to the streams we opened, which strangers'
  // streams cannot crowd out.
  std::shared_ptr<StreamBudget> stream_budget_;
  std::shared_ptr<StreamBudget> own_stream_budget_;

  // New stream connections wait here, without a place or a thread, until they speak.
  std::unique_ptr<WaitingRoom> stream_room_;
  // The stream connections being served, each holding one of the places.
  Slots stream_slots_{kMaxStreamConns};
  std::atomic<uint64_t> refused_conns_{0};
  std::atomic<uint64_t> logged_refusals_{0};
  std::atomic<int64_t> last_refusal_log_ms_{0};
  std::mutex conn_mu_;
  // Connections that spoke while every place was taken, oldest first, each until its stream
  // timeout; a thread that is done serves the next.
  struct QueuedConn {
    UniqueFd fd;
    SteadyTime until;
  };
  std::deque<QueuedConn> queued_conns_;
  struct ConnThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<ConnThread> conn_threads_;

  std::jthread events_thread_;
  std::jthread packet_thread_;
  std::jthread handler_thread_;
  std::jthread stream_thread_;
  std::jthread probe_thread_;
  std::jthread gossip_thread_;
  std::jthread push_pull_thread_;
};

}  // namespace ow::lib::memberlist
