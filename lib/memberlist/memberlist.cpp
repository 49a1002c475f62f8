/*
 * Runs the life of a gossip member: it checks the settings, binds TCP and UDP to one port, starts
 * the threads, announces the member, and later leaves and tears it all down. Create fixes the
 * order: sockets and address first, then the event and network threads, then the
 * self-announcement, then the schedulers. Events are queued under the table lock and delivered by
 * one event thread with the queue unlocked, while FlushEvents lets a caller wait for them. Table
 * readers take a shared lock and hand out copies.
 */
#include "lib/memberlist/memberlist.h"

#include <algorithm>
#include <memory>

#include "lib/base/random.h"
#include "lib/base/thread.h"
#include "lib/memberlist/memberlist_internal.h"
#include "lib/memberlist/threads.h"
#include "lib/memberlist/wire.h"

namespace ow::lib::memberlist {

std::string Node::AddrString() const { return IPString(addr); }

std::string Node::Address() const { return JoinHostPort(IPString(addr), port); }

// The live state is kept beside the node, not in it, so the copy has to be given the current
// value.
Node Memberlist::NodeState::Snapshot() const {
  Node n = node;
  n.state = state;
  return n;
}

// Gives an index from 0 to n - 1. An empty range also gives 0, to avoid dividing by zero, so
// callers must check for emptiness before indexing.
size_t RandomOffset(size_t n) {
  if (n == 0) return 0;
  return static_cast<size_t>(ThreadRandom()() % n);
}

// The queue gets a callback, not a number, so its view of the cluster size follows num_nodes_ as
// members come and go. The callback holds this, so the object must stay at one address.
Memberlist::Memberlist(Config config)
    : config_(std::move(config)),
      leave_broadcast_(std::make_shared<Notify>()),
      broadcasts_([this] { return EstNumNodes(); }, config_.retransmit_mult),
      stream_budget_(std::make_shared<StreamBudget>(kStreamBudgetBytes)),
      own_stream_budget_(std::make_shared<StreamBudget>(kStreamBudgetBytes)) {}

Memberlist::~Memberlist() {
  (void)Shutdown();
  // Shutdown left alone the threads that may be inside a user callback, and the one it ran on:
  // collect them all now. The thread this runs on, when it is ours, goes to the reaper.
  for (std::jthread* t : {&probe_thread_, &gossip_thread_, &push_pull_thread_, &packet_thread_,
                          &stream_thread_, &handler_thread_, &events_thread_}) {
    ReleaseThread(*t);
  }
  std::list<ConnThread> conns;
  {
    // The list is taken out under the lock and the threads are released without it, so a
    // connection thread that wants conn_mu_ can still finish.
    std::lock_guard c(conn_mu_);
    conns.swap(conn_threads_);
  }
  for (auto& c : conns) ReleaseThread(c.thread);
}

Result<void> Memberlist::PrepareConfig(Config& config) {
  if (config.protocol_version < kProtocolVersionMin) {
    return Fail(Sprintf("Protocol version '{}' too low. Must be in range: [{}, {}]",
                        config.protocol_version, kProtocolVersionMin, kProtocolVersionMax));
  }
  if (config.protocol_version > kProtocolVersionMax) {
    return Fail(Sprintf("Protocol version '{}' too high. Must be in range: [{}, {}]",
                        config.protocol_version, kProtocolVersionMin, kProtocolVersionMax));
  }
  // Without a secret key, a key ring supplied by the caller is left as it is.
  if (!config.secret_key.empty()) {
    if (!config.keyring) {
      auto ring = Keyring::New({}, config.secret_key);
      if (!ring) return std::unexpected(ring.error());
      config.keyring = *ring;
    } else {
      // The caller's ring is changed in place, through the pointer: the key is added first and
      // then selected.
      if (auto ok = config.keyring->AddKey(config.secret_key); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = config.keyring->UseKey(config.secret_key); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  if (config.label.size() > kLabelMaxSize) {
    return Fail("label \"" + config.label + "\" is too long");
  }
  return {};
}

Result<std::unique_ptr<Memberlist>> Memberlist::Create(Config config) {
  if (auto ok = PrepareConfig(config); !ok) return std::unexpected(ok.error());
  std::unique_ptr<Memberlist> m(new Memberlist(std::move(config)));
  // If a step fails before the threads start, dropping m is enough, since the destructor runs
  // Shutdown.
  if (auto ok = m->SetupTransport(); !ok) {
    return Fail(Wrap("Could not set up network transport", ok.error()));
  }
  if (auto ok = m->RefreshAdvertise(); !ok) return std::unexpected(ok.error());
  if (auto ok = m->OpenStreamRoom(); !ok) return std::unexpected(ok.error());

  // The event thread must run before SetAlive queues the first event, or FlushEvents below would
  // have nobody to wait for. The sockets and the stream room are ready before the threads that use
  // them.
  for (auto [t, fn] : {std::pair{&m->events_thread_, &Memberlist::EventLoop},
                       std::pair{&m->stream_thread_, &Memberlist::StreamListen},
                       std::pair{&m->packet_thread_, &Memberlist::PacketListen},
                       std::pair{&m->handler_thread_, &Memberlist::PacketHandler}}) {
    if (auto ok = m->StartThread(*t, fn); !ok) {
      (void)m->Shutdown();
      return std::unexpected(ok.error());
    }
  }

  if (auto ok = m->SetAlive(); !ok) {
    (void)m->Shutdown();
    return std::unexpected(ok.error());
  }
  if (auto ok = m->Schedule(); !ok) {
    (void)m->Shutdown();
    return std::unexpected(ok.error());
  }
  m->FlushEvents();
  return m;
}

// Runs fn on a new thread with that thread's own stop token. If the thread cannot be started, t
// keeps its old value and the error is returned.
Result<void> Memberlist::StartThread(std::jthread& t, void (Memberlist::*fn)(std::stop_token)) {
  auto started =
      TryStartThread<std::jthread>([this, fn](std::stop_token stop) { (this->*fn)(stop); });
  if (!started) return std::unexpected(started.error());
  t = std::move(*started);
  return {};
}

Result<void> Memberlist::SetupTransport() {
  std::string bind = config_.bind_addr.empty() ? "::" : config_.bind_addr;
  auto ip = ParseIP(bind);
  if (!ip) {
    return Fail("failed to obtain an address: Failed to parse bind address \"" + bind + "\"");
  }
  // The length of the parsed address picks the family: 4 bytes mean IPv4, anything else IPv6.
  int family = ip->size() == 4 ? AF_INET : AF_INET6;
  if (config_.bind_port < 0 || config_.bind_port > 65535) {
    return Fail("failed to obtain an address: invalid bind port " +
                std::to_string(config_.bind_port));
  }
  // With port 0 the kernel picks the TCP port and UDP must get the same one, which can be taken
  // in between: try a few times.
  int limit = config_.bind_port == 0 ? 10 : 1;
  Error last;
  for (int attempt = 0; attempt < limit; ++attempt) {
    // Read afresh on each attempt. With bind_port 0, if TCP gets 40000 and UDP finds 40000 taken,
    // the next round asks for port 0 again and does not insist on 40000.
    auto port = static_cast<uint16_t>(config_.bind_port);
    auto tcp_addr = MakeSockAddr(*ip, port, family);
    auto tcp = TcpListener::Listen(*tcp_addr);
    if (!tcp) {
      last = Error(Sprintf("Failed to start TCP listener on \"{}\" port {}: {}", bind, port,
                           tcp.error().Text()),
                   tcp.error());
      // With a fixed port the limit is 1, so continue also ends the loop and the error in last is
      // reported. Other errors stop at once, as another try would not help.
      if (tcp.error().Text().find("address already in use") != std::string::npos) continue;
      break;
    }
    if (port == 0) {
      auto local = tcp->LocalAddr();
      if (!local) return std::unexpected(local.error());
      port = local->Port();
    }
    auto udp_addr = MakeSockAddr(*ip, port, family);
    auto udp = UdpSocket::Bind(*udp_addr);
    if (!udp) {
      last = Error(Sprintf("Failed to start UDP listener on \"{}\" port {}: {}", bind, port,
                           udp.error().Text()),
                   udp.error());
      if (udp.error().Text().find("address already in use") != std::string::npos) continue;
      break;
    }
    // The members are set only once both sockets are bound, so a failed attempt leaves them
    // untouched.
    tcp_ = std::move(*tcp);
    udp_ = std::move(*udp);
    // The chosen port is written back for GetConfig and replaces any configured advertise_port:
    // with bind_port 0 and advertise_port 7946, a pick of 40001 makes both 40001.
    if (config_.bind_port == 0) {
      config_.bind_port = port;
      config_.advertise_port = port;
    }
    return {};
  }
  return Fail(Wrap("failed to obtain an address", last));
}

// Works out the address and port that peers are told to use. A configured address comes with the
// configured port; otherwise both come from the bound listener.
Result<void> Memberlist::RefreshAdvertise() {
  Bytes addr;
  int port = 0;
  if (!config_.advertise_addr.empty()) {
    auto ip = ParseIP(config_.advertise_addr);
    if (!ip) {
      return Fail("Failed to get final advertise address: Failed to parse advertise address \"" +
                  config_.advertise_addr + "\"");
    }
    addr = *ip;
    port = config_.advertise_port;
  } else {
    auto local = tcp_.LocalAddr();
    if (!local) return Fail(Wrap("Failed to get final advertise address", local.error()));
    if (config_.bind_addr == "0.0.0.0") {
      std::string ip = PrivateIP();
      if (ip.empty()) {
        return Fail(
            "Failed to get final advertise address: No private IP address found, and explicit IP "
            "not provided");
      }
      addr = *ParseIP(ip);
    } else {
      addr = local->IP();
    }
    port = local->Port();
  }
  // Checked before the cast below, which would silently wrap: 65536 would become 0.
  if (port < 0 || port > 65535) {
    return Fail("Failed to get final advertise address: invalid port " + std::to_string(port));
  }
  // The lock covers only the assignment, so readers get an address and port that belong together
  // and never wait for the lookups above.
  std::lock_guard lock(advertise_mu_);
  advertise_addr_ = std::move(addr);
  advertise_port_ = static_cast<uint16_t>(port);
  return {};
}

void Memberlist::GetAdvertise(Bytes& addr, uint16_t& port) const {
  std::lock_guard lock(advertise_mu_);
  addr = advertise_addr_;
  port = advertise_port_;
}

// The position gives each byte its meaning: lowest, highest and current protocol version, then the
// same three for the delegate.
Bytes Memberlist::BuildVsn() const {
  return Bytes{kProtocolVersionMin,           kProtocolVersionMax,
               config_.protocol_version,      config_.delegate_protocol_min,
               config_.delegate_protocol_max, config_.delegate_protocol_version};
}

Result<void> Memberlist::SetAlive() {
  if (auto ok = RefreshAdvertise(); !ok) return ok;
  Bytes addr;
  uint16_t port;
  GetAdvertise(addr, port);
  Bytes meta;
  if (config_.delegate) {
    meta = config_.delegate->NodeMeta(kMetaMaxSize);
    // The delegate is told the limit but may not keep to it, so the size is checked before
    // anything is announced.
    if (meta.size() > kMetaMaxSize) return Fail("Node meta data provided is longer than the limit");
  }
  Alive a;
  // The counter is incremented before use, so from its initial 0 this gives 1.
  a.incarnation = NextIncarnation();
  a.node = config_.name;
  a.addr = std::move(addr);
  a.port = port;
  a.meta = std::move(meta);
  a.vsn = BuildVsn();
  // No notification is passed, since nobody waits here for the broadcast to go out.
  AliveNode(a, nullptr, true);
  return {};
}

// An interval of zero or less turns its loop off, and gossip also needs at least one target node.
// If a start fails, loops already running are left for Create to stop through Shutdown.
Result<void> Memberlist::Schedule() {
  if (config_.probe_interval > Duration::zero()) {
    if (auto ok = StartThread(probe_thread_, &Memberlist::ProbeLoop); !ok) return ok;
  }
  if (config_.push_pull_interval > Duration::zero()) {
    if (auto ok = StartThread(push_pull_thread_, &Memberlist::PushPullLoop); !ok) return ok;
  }
  if (config_.gossip_interval > Duration::zero() && config_.gossip_nodes > 0) {
    if (auto ok = StartThread(gossip_thread_, &Memberlist::GossipLoop); !ok) return ok;
  }
  return {};
}

void Memberlist::Log(std::string_view text) const {
  if (config_.log_output) config_.log_output(text);
}

// Tells whether there is anyone to gossip to. Suspect members count as alive and this member does
// not, so a lone member gets false.
bool Memberlist::AnyAlive() const {
  std::shared_lock lock(node_mu_);
  for (const auto& n : nodes_) {
    if (!n->DeadOrLeft() && n->node.name != config_.name) return true;
  }
  return false;
}

// The caller holds node_mu_, so events enter the queue in the order of the table changes. The
// snapshot keeps later changes to the entry out of the event.
void Memberlist::EnqueueEventLocked(PendingEvent::Kind kind, const NodeState& state) {
  if (!config_.events) return;
  std::lock_guard lock(events_mu_);
  // Once stopped, nothing would deliver the event, so it is dropped and not counted.
  if (events_stopped_) return;
  events_.push_back(PendingEvent{kind, state.Snapshot()});
  ++events_enqueued_;
  // The event thread and FlushEvents callers share this condition variable, so waking just one
  // could wake the wrong one.
  events_cv_.notify_all();
}

void Memberlist::EventLoop(std::stop_token stop) {
  std::unique_lock lock(events_mu_);
  while (!stop.stop_requested()) {
    if (!events_cv_.wait(lock, stop, [&] { return !events_.empty(); })) break;
    // The wait returns true whenever events are pending, even after a stop request, so the stop
    // has to be tested again.
    if (stop.stop_requested()) break;
    PendingEvent ev = std::move(events_.front());
    events_.pop_front();
    // The callback runs unlocked, so others can queue events meanwhile. If it destroys the member,
    // the return below then has no mutex left to unlock.
    lock.unlock();
    DeliverEvent(ev);
    // The callback may have destroyed us.
    if (ThreadReleased()) return;
    lock.lock();
    // Counted only after the callback has returned, so FlushEvents waits for finished callbacks
    // and not just for emptied queues.
    ++events_delivered_;
    events_cv_.notify_all();
  }
  events_stopped_ = true;
  events_.clear();
  events_cv_.notify_all();
}

// config_.events is not null here, because EnqueueEventLocked queues nothing without it.
void Memberlist::DeliverEvent(const PendingEvent& ev) {
  switch (ev.kind) {
    case PendingEvent::Kind::kJoin:
      config_.events->NotifyJoin(ev.node);
      break;
    case PendingEvent::Kind::kLeave:
      config_.events->NotifyLeave(ev.node);
      break;
    case PendingEvent::Kind::kUpdate:
      config_.events->NotifyUpdate(ev.node);
      break;
  }
}

// Waits until the events queued so far are delivered. With 5 queued and 3 delivered it waits for
// two more; a sixth queued meanwhile does not prolong the wait. On the event thread it returns at
// once, as it would be waiting for itself.
void Memberlist::FlushEvents() {
  if (!config_.events || events_thread_.get_id() == std::this_thread::get_id()) return;
  std::unique_lock lock(events_mu_);
  uint64_t target = events_enqueued_;
  // Events dropped at shutdown are never counted as delivered, so the stop flag must end the wait
  // too.
  events_cv_.wait(lock, [&] { return events_delivered_ >= target || events_stopped_; });
}

// Dead and departed members can still be in the table, so they are filtered out here.
std::vector<Node> Memberlist::Members() const {
  std::shared_lock lock(node_mu_);
  std::vector<Node> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) {
    if (!n->DeadOrLeft()) out.push_back(n->Snapshot());
  }
  return out;
}

int Memberlist::NumMembers() const {
  std::shared_lock lock(node_mu_);
  return static_cast<int>(
      std::count_if(nodes_.begin(), nodes_.end(), [](const auto& n) { return !n->DeadOrLeft(); }));
}

Node Memberlist::LocalNode() const {
  std::shared_lock lock(node_mu_);
  auto it = node_map_.find(config_.name);
  // An empty Node tells the caller that this member is not in the table.
  if (it == node_map_.end()) return Node{};
  return it->second->Snapshot();
}

Result<void> Memberlist::UpdateNode(std::chrono::nanoseconds timeout) {
  if (HasShutdown()) return Fail("memberlist is shut down");
  Bytes meta;
  if (config_.delegate) {
    // The delegate is called before node_mu_ is taken, so its callback may itself read the member
    // table.
    meta = config_.delegate->NodeMeta(kMetaMaxSize);
    if (meta.size() > kMetaMaxSize) return Fail("Node meta data provided is longer than the limit");
  }
  Alive a;
  {
    std::shared_lock lock(node_mu_);
    auto it = node_map_.find(config_.name);
    if (it == node_map_.end()) return Fail("local node is not in the member table");
    a.addr = it->second->node.addr;
    a.port = it->second->node.port;
  }
  // A fresh, higher incarnation lets peers prefer this announcement to the one they already hold.
  a.incarnation = NextIncarnation();
  a.node = config_.name;
  a.meta = std::move(meta);
  a.vsn = BuildVsn();
  auto notify = std::make_shared<Notify>();
  AliveNode(a, notify, true);
  FlushEvents();
  // With nobody else alive there is no one to gossip to, so waiting would only run into the
  // timeout.
  if (AnyAlive() && !notify->Wait(timeout)) {
    return Fail("timeout waiting for update broadcast");
  }
  return {};
}

Result<void> Memberlist::SendBestEffort(const Node& to, std::span<const uint8_t> msg) {
  if (HasShutdown()) return Fail("memberlist is shut down");
  Bytes buf;
  buf.reserve(msg.size() + 1);
  // The type byte goes in front of the payload, so a 3-byte message becomes 4 bytes.
  buf.push_back(static_cast<uint8_t>(MessageType::kUser));
  buf.insert(buf.end(), msg.begin(), msg.end());
  return RawSendMsgPacket(Address{to.Address(), to.name}, &to, std::move(buf));
}

Result<void> Memberlist::SendReliable(const Node& to, std::span<const uint8_t> msg) {
  if (HasShutdown()) return Fail("memberlist is shut down");
  return SendUserMsg(Address{to.Address(), to.name}, msg);
}

Result<void> Memberlist::Leave(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(leave_mu_);
  if (HasShutdown()) return Fail("leave after shutdown");
  if (HasLeft()) return {};
  // Set before the departure is announced and not cleared on a timeout: a later Leave returns
  // success at once, without announcing again.
  leave_ = true;
  Dead d;
  {
    std::shared_lock nodes(node_mu_);
    auto it = node_map_.find(config_.name);
    if (it == node_map_.end()) {
      Log("[WARN] memberlist: Leave but we're not in the node map.");
      return {};
    }
    // Node and From are the same: the others know this member left on purpose.
    d.incarnation = it->second->incarnation;
    d.node = config_.name;
    d.from = config_.name;
  }
  // Reset must come before DeadNode, or a notification fired while the broadcast is being queued
  // would be wiped out and the wait missed.
  leave_broadcast_->Reset();
  DeadNode(d);
  FlushEvents();
  if (AnyAlive() && !leave_broadcast_->Wait(timeout)) {
    return Fail("timeout waiting for leave broadcast");
  }
  return {};
}

Result<void> Memberlist::Shutdown() {
  // A second call returns at once: it may come from a callback on a thread the first one waits
  // for.
  if (HasShutdown()) return {};
  std::lock_guard lock(shutdown_mu_);
  // Two callers can both pass the unlocked check above; the exchange lets only one of them do the
  // teardown.
  if (shutdown_.exchange(true)) return {};
  canceller_.Cancel();
  {
    std::lock_guard p(probe_wait_mu_);
    // Null when no probe has set a channel. Closing it ends the probe thread's wait, so the join
    // below need not sit it out.
    if (probe_wait_) probe_wait_->Close();
  }
  // These threads call no callback that might block: wait for them, so that nothing touches
  // the sockets once they are closed. Called from a callback on one of them, that one ends
  // once the callback returns and the destructor joins it.
  StopThread(probe_thread_);
  StopThread(gossip_thread_);
  StopThread(push_pull_thread_);
  StopThread(packet_thread_);
  // Still null when Create failed before the room was opened, since the destructor comes through
  // here too.
  if (stream_room_) stream_room_->Close();
  StopThread(stream_thread_);
  // The room's copy of the listener goes with it, so that the port is free once we return.
  if (!stream_thread_.joinable()) stream_room_.reset();
  timers_.Stop();
  // The handler, event and connection threads may be inside a user callback that waits for the
  // very caller of Shutdown (a bounded event queue drained by the thread shutting us down): they
  // are told to stop, pending events are dropped, and the destructor collects them.
  handler_thread_.request_stop();
  events_thread_.request_stop();
  {
    std::lock_guard e(events_mu_);
    // Set here as well as in EventLoop, because the event thread may be stuck in a callback while
    // FlushEvents callers wait.
    events_stopped_ = true;
    events_.clear();
    events_cv_.notify_all();
  }
  udp_ = UdpSocket();
  tcp_ = TcpListener();
  return {};
}

int Memberlist::GetHealthScore() const {
  std::lock_guard lock(awareness_mu_);
  return awareness_score_;
}

// Keeps the score from 0 to awareness_max_multiplier - 1. With a multiplier of 8, a score of 6
// raised by 3 stops at 7. The inner max keeps the upper bound from falling below 0, which
// std::clamp does not allow.
void Memberlist::ApplyAwareness(int delta) {
  std::lock_guard lock(awareness_mu_);
  awareness_score_ =
      std::clamp(awareness_score_ + delta, 0, std::max(0, config_.awareness_max_multiplier - 1));
}

// Stretches timeouts as local health worsens: at score 0 a 500 ms timeout stays as it is, at score
// 2 it becomes 1500 ms.
Duration Memberlist::ScaleTimeout(Duration d) const { return d * (GetHealthScore() + 1); }

}  // namespace ow::lib::memberlist
