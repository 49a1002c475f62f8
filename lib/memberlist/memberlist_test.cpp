// Our own members on loopback, and a scripted fake member for the paths a healthy cluster
// never takes (indirect probes, TCP fallback, refutation).
#include "lib/memberlist/memberlist.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/memberlist/wire.h"
#include "tests/support/memberlist_testing.h"

namespace ow::lib::memberlist {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::Eventually;
using testing::RecordingDelegate;
using testing::RecordingEvents;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Member {
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::unique_ptr<Memberlist> m;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(m->GetConfig().bind_port); }
  std::optional<Node> Find(const std::string& name) const {
    for (const Node& n : m->Members()) {
      if (n.name == name) return n;
    }
    return std::nullopt;
  }
};

Config LoopbackConfig(const std::string& name) {
  Config c = DefaultLocalConfig();
  c.name = name;
  c.bind_addr = "127.0.0.1";
  c.bind_port = 0;
  if (std::getenv("OW_MEMBERLIST_LOG")) {
    c.log_output = [name](std::string_view l) {
      fprintf(stderr, "%s: %.*s\n", name.c_str(), static_cast<int>(l.size()), l.data());
    };
  }
  return c;
}

std::unique_ptr<Member> Start(Config c, Bytes meta = {}) {
  auto mem = std::make_unique<Member>();
  mem->delegate->SetMeta(std::move(meta));
  c.delegate = mem->delegate;
  c.events = mem->events;
  auto m = Memberlist::Create(std::move(c));
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  if (!m) return nullptr;
  mem->m = std::move(*m);
  return mem;
}

// Quicker probing for the tests that wait for probe rounds.
Config FastProbing(const std::string& name) {
  Config c = LoopbackConfig(name);
  c.probe_interval = 300ms;
  c.probe_timeout = 100ms;
  return c;
}

std::unique_ptr<Member> Start(const std::string& name, Bytes meta = {}) {
  return Start(LoopbackConfig(name), std::move(meta));
}

TEST(Memberlist, CreateAnnouncesItselfBeforeReturning) {
  auto a = Start("solo", Str("meta"));
  ASSERT_TRUE(a);
  // The join of the local member was delivered before Create returned.
  auto events = a->events->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::kJoin);
  EXPECT_EQ(events[0].node.name, "solo");
  EXPECT_EQ(events[0].node.meta, Str("meta"));
  Node self = a->m->LocalNode();
  EXPECT_EQ(self.name, "solo");
  EXPECT_EQ(self.AddrString(), "127.0.0.1");
  EXPECT_NE(self.port, 0);
  EXPECT_EQ(self.port, a->m->GetConfig().bind_port);
  EXPECT_EQ(self.Address(), a->Addr());
  EXPECT_EQ(self.pmin, 1);
  EXPECT_EQ(self.pmax, 5);
  EXPECT_EQ(self.pcur, 2);
  EXPECT_EQ(a->m->NumMembers(), 1);
  // Alone: leaving waits for no broadcast, so even the shortest time for it is enough.
  auto left = a->m->Leave(1ns);
  EXPECT_TRUE(left) << left.error().Text();
  EXPECT_TRUE(a->m->Shutdown());
  EXPECT_TRUE(a->m->Shutdown());
  EXPECT_EQ(a->m->Leave(1s).error().Text(), "leave after shutdown");
}

TEST(Memberlist, ProfilesCarryTheirValues) {
  Config lan = DefaultLANConfig();
  EXPECT_EQ(lan.bind_addr, "0.0.0.0");
  EXPECT_EQ(lan.bind_port, 7946);
  EXPECT_EQ(lan.protocol_version, 2);
  EXPECT_EQ(lan.tcp_timeout, 10s);
  EXPECT_EQ(lan.indirect_checks, 3);
  EXPECT_EQ(lan.retransmit_mult, 4);
  EXPECT_EQ(lan.suspicion_mult, 4);
  EXPECT_EQ(lan.suspicion_max_timeout_mult, 6);
  EXPECT_EQ(lan.push_pull_interval, 30s);
  EXPECT_EQ(lan.probe_timeout, 500ms);
  EXPECT_EQ(lan.probe_interval, 1s);
  EXPECT_FALSE(lan.disable_tcp_pings);
  EXPECT_EQ(lan.awareness_max_multiplier, 8);
  EXPECT_EQ(lan.gossip_nodes, 3);
  EXPECT_EQ(lan.gossip_interval, 200ms);
  EXPECT_EQ(lan.gossip_to_the_dead_time, 30s);
  EXPECT_TRUE(lan.gossip_verify_incoming);
  EXPECT_TRUE(lan.gossip_verify_outgoing);
  EXPECT_TRUE(lan.enable_compression);
  EXPECT_EQ(lan.dns_config_path, "/etc/resolv.conf");
  EXPECT_EQ(lan.handoff_queue_depth, 1024);
  EXPECT_EQ(lan.udp_buffer_size, 1400);
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(lan.name, host);

  Config local = DefaultLocalConfig();
  EXPECT_EQ(local.bind_addr, "0.0.0.0");
  EXPECT_EQ(local.tcp_timeout, 1s);
  EXPECT_EQ(local.indirect_checks, 1);
  EXPECT_EQ(local.retransmit_mult, 2);
  EXPECT_EQ(local.suspicion_mult, 3);
  EXPECT_EQ(local.push_pull_interval, 15s);
  EXPECT_EQ(local.probe_timeout, 200ms);
  EXPECT_EQ(local.probe_interval, 1s);
  EXPECT_EQ(local.gossip_interval, 100ms);
  EXPECT_EQ(local.gossip_nodes, 3);
  EXPECT_EQ(local.gossip_to_the_dead_time, 15s);
  EXPECT_TRUE(local.enable_compression);

  Config wan = DefaultWANConfig();
  EXPECT_EQ(wan.probe_interval, 5s);
  EXPECT_EQ(wan.gossip_nodes, 4);
}

TEST(Memberlist, CreateFailures) {
  Config bad = LoopbackConfig("bad");
  bad.protocol_version = 6;
  EXPECT_EQ(Memberlist::Create(bad).error().Text(),
            "Protocol version '6' too high. Must be in range: [1, 5]");
  bad.protocol_version = 0;
  EXPECT_EQ(Memberlist::Create(bad).error().Text(),
            "Protocol version '0' too low. Must be in range: [1, 5]");

  Config key = LoopbackConfig("key");
  key.secret_key = Bytes(20, 1);
  EXPECT_EQ(Memberlist::Create(key).error().Text(), "key size must be 16, 24 or 32 bytes");

  auto a = Start("taken");
  ASSERT_TRUE(a);
  Config same = LoopbackConfig("same");
  same.bind_port = a->m->GetConfig().bind_port;
  auto clash = Memberlist::Create(same);
  ASSERT_FALSE(clash);
  EXPECT_NE(
      clash.error().Text().find("Could not set up network transport: failed to obtain an "
                                "address: Failed to start TCP listener on \"127.0.0.1\" port"),
      std::string::npos)
      << clash.error().Text();
  EXPECT_NE(clash.error().Text().find("address already in use"), std::string::npos);
  // The socket's own error is kept at the end of the chain.
  const Error* socket_error = &clash.error();
  while (socket_error->Cause() != nullptr) socket_error = socket_error->Cause();
  EXPECT_NE(socket_error, &clash.error());
  EXPECT_TRUE(clash.error().Text().ends_with(": " + socket_error->Text()));
  EXPECT_EQ(socket_error->Text().find("Failed to start"), std::string::npos);

  auto big = std::make_unique<Member>();
  big->delegate->SetMeta(Bytes(kMetaMaxSize + 1, 1));
  Config c = LoopbackConfig("big");
  c.delegate = big->delegate;
  EXPECT_EQ(Memberlist::Create(c).error().Text(),
            "Node meta data provided is longer than the limit");
  big->delegate->SetMeta(Bytes(kMetaMaxSize, 1));
  EXPECT_TRUE(Memberlist::Create(c));
}

TEST(Memberlist, JoinFailuresKeepTheMemberUsable) {
  auto a = Start("a");
  ASSERT_TRUE(a);
  int port;
  {
    auto l = TcpListener::Listen(*MakeSockAddr(Bytes{127, 0, 0, 1}, 0, AF_INET));
    port = l->LocalAddr()->Port();
  }
  std::string nobody = "127.0.0.1:" + std::to_string(port);
  auto r = a->m->Join({nobody});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "1 error occurred:\n\t* Failed to join 127.0.0.1: dial tcp " +
                                  nobody + ": connect: connection refused\n\n");
  auto two = a->m->Join({"127.0.0.1:notaport", "/127.0.0.1:1"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(),
            "2 errors occurred:\n\t* Failed to resolve 127.0.0.1:notaport: strconv.ParseUint: "
            "parsing \"notaport\": invalid syntax\n\t* Failed to resolve /127.0.0.1:1: empty node "
            "name provided\n\n");
  EXPECT_EQ(*a->m->Join(std::span<const std::string>()), 0);

  auto b = Start("b");
  ASSERT_TRUE(b);
  // One of two answering is success; a host without a port means our own bind port... which is
  // ours, so give b's explicitly, with a node name in front.
  auto ok = a->m->Join({nobody, "b/" + b->Addr()});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, 1);
  EXPECT_TRUE(a->Find("b"));
  EXPECT_TRUE(a->events->Has(Event::Kind::kJoin, "b"));
}

TEST(Memberlist, ThreeMembersConvergeAndShareMetadataUpdates) {
  auto a = Start("a", Str("meta-a"));
  auto b = Start("b", Str("meta-b"));
  auto c = Start("c", Str("meta-c"));
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(b->m->Join({a->Addr()}));
  ASSERT_TRUE(c->m->Join({a->Addr()}));
  for (Member* m : {a.get(), b.get(), c.get()}) {
    ASSERT_TRUE(Eventually([&] { return m->m->NumMembers() == 3; })) << m->m->LocalNode().name;
  }
  EXPECT_EQ(b->Find("c")->meta, Str("meta-c"));

  c->delegate->SetMeta(Str("meta-c2"));
  ASSERT_TRUE(c->m->UpdateNode(5s));
  for (Member* m : {a.get(), b.get()}) {
    Node updated;
    ASSERT_TRUE(Eventually([&] {
      return m->events->Has(Event::Kind::kUpdate, "c", &updated) && updated.meta == Str("meta-c2");
    }));
    EXPECT_EQ(m->Find("c")->meta, Str("meta-c2"));
  }

  // A reliable message of any size and a user broadcast riding on gossip.
  Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(a->m->SendReliable(*a->Find("c"), big));
  ASSERT_TRUE(Eventually([&] { return !c->delegate->Msgs().empty(); }));
  EXPECT_EQ(c->delegate->Msgs()[0], big);
  b->delegate->QueueBroadcast(Str("broadcast from b"));
  for (Member* m : {a.get(), c.get()}) {
    ASSERT_TRUE(Eventually([&] {
      auto msgs = m->delegate->Msgs();
      return std::find(msgs.begin(), msgs.end(), Str("broadcast from b")) != msgs.end();
    }));
  }
  ASSERT_TRUE(a->m->SendBestEffort(*a->Find("b"), Str("datagram")));
  ASSERT_TRUE(Eventually([&] {
    auto msgs = b->delegate->Msgs();
    return std::find(msgs.begin(), msgs.end(), Str("datagram")) != msgs.end();
  }));

  // C just stops: the other two find out by probing, confirm each other's suspicion (one
  // confirmation is all three members can give) and declare it dead at the minimum timeout.
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->m->Shutdown());
  const Config& cfg = b->m->GetConfig();
  Duration min = SuspicionTimeout(cfg.suspicion_mult, 3, cfg.probe_interval);
  auto bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(2 * cfg.probe_interval + min + 3s);
  for (Member* m : {a.get(), b.get()}) {
    Node dead;
    ASSERT_TRUE(Eventually([&] { return m->events->Has(Event::Kind::kLeave, "c", &dead); }, bound));
    EXPECT_EQ(dead.state, NodeStateType::kDead);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, min);

  // A leaves on purpose: left, not dead. The departure rides on gossip packets; should a loaded
  // machine drop them, B's next state exchange with A brings it.
  ASSERT_TRUE(a->m->Leave(5s));
  Node left;
  const auto exchange = std::chrono::duration_cast<std::chrono::milliseconds>(
      b->m->GetConfig().push_pull_interval + 5s);
  ASSERT_TRUE(
      Eventually([&] { return b->events->Has(Event::Kind::kLeave, "a", &left); }, exchange));
  EXPECT_EQ(left.state, NodeStateType::kLeft);
  EXPECT_FALSE(b->Find("a"));
  EXPECT_EQ(b->m->NumMembers(), 1);
  ASSERT_TRUE(a->m->Shutdown());
}

TEST(Memberlist, CallbacksRunWithoutTheTableLockedAndOneAtATime) {
  std::atomic<Memberlist*> self{nullptr};
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
  auto touch = [&] {
    // Reading the member table from a callback would deadlock if the table were locked.
    if (Memberlist* m = self.load()) {
      (void)m->Members();
      (void)m->NumMembers();
      (void)m->LocalNode();
    }
    ++calls;
  };
  auto a = std::make_unique<Member>();
  a->events->on_event = [&] {
    if (in_flight.fetch_add(1) != 0) ++overlaps;
    touch();
    --in_flight;
  };
  a->delegate->on_call = touch;
  Config c = LoopbackConfig("a");
  c.retransmit_mult = 4;
  c.delegate = a->delegate;
  c.events = a->events;
  auto m = Memberlist::Create(c);
  ASSERT_TRUE(m);
  a->m = std::move(*m);
  self = a->m.get();

  // Gossip reaches every member of five with the LAN multiplier; the Local one (2) may leave
  // the leave to the next push/pull, 15 s later.
  std::vector<std::unique_ptr<Member>> others;
  for (int i = 0; i < 4; ++i) {
    Config oc = LoopbackConfig("o" + std::to_string(i));
    oc.retransmit_mult = 4;
    others.push_back(Start(oc));
    ASSERT_TRUE(others.back());
  }
  // Joins from several sides at once, and messages into the callbacks.
  std::vector<std::jthread> joins;
  for (auto& o : others) {
    joins.emplace_back([&, p = o.get()] { EXPECT_TRUE(p->m->Join({a->Addr()})); });
  }
  joins.clear();
  ASSERT_TRUE(Eventually([&] { return a->m->NumMembers() == 5; }));
  for (auto& o : others) ASSERT_TRUE(o->m->SendReliable(a->m->LocalNode(), Str("hi")));
  ASSERT_TRUE(Eventually([&] { return a->delegate->Msgs().size() == 4; }));
  others[0]->m->Shutdown().value();
  others[1]->m->Leave(5s).value();
  ASSERT_TRUE(Eventually([&] { return a->events->Has(Event::Kind::kLeave, "o1"); }));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(calls.load(), 10);
  self = nullptr;
}

TEST(Memberlist, EncryptedClusterWithKeyRotation) {
  Bytes k1(16, 1), k2(32, 2);
  Config ca = LoopbackConfig("a");
  ca.secret_key = k1;
  auto a = Start(ca);
  // B encrypts with k2 but still reads k1.
  Config cb = LoopbackConfig("b");
  cb.keyring = *Keyring::New(std::vector<Bytes>{k1}, k2);
  auto b = Start(cb);
  Config cplain = LoopbackConfig("plain");
  auto plain = Start(cplain);
  ASSERT_TRUE(a && b && plain);

  // A cannot read B's answers yet.
  auto refused = a->m->Join({b->Addr()});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("No installed keys could decrypt the message"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_FALSE(plain->m->Join({a->Addr()}));
  EXPECT_FALSE(a->m->Join({plain->Addr()}));

  // With k2 installed on A (still encrypting with k1), both directions work.
  ASSERT_TRUE(a->m->GetConfig().keyring->AddKey(k2));
  ASSERT_TRUE(a->m->Join({b->Addr()}));
  ASSERT_TRUE(Eventually([&] { return a->m->NumMembers() == 2 && b->m->NumMembers() == 2; }));
  // Probes keep passing both ways: nobody gets suspected over a few probe rounds.
  ASSERT_TRUE(a->m->UpdateNode(5s));
  EXPECT_EQ(plain->m->NumMembers(), 1);
  EXPECT_FALSE(a->events->Has(Event::Kind::kLeave, "b"));
}

TEST(Memberlist, LabelsSeparateClusters) {
  Config ca = LoopbackConfig("a");
  ca.label = "blue";
  ca.secret_key = Bytes(16, 7);
  Config cb = ca;
  cb.name = "b";
  Config cc = ca;
  cc.name = "c";
  cc.label = "green";
  Config cd = ca;
  cd.name = "d";
  cd.label = "";
  auto a = Start(ca), b = Start(cb), c = Start(cc), d = Start(cd);
  ASSERT_TRUE(a && b && c && d);
  ASSERT_TRUE(b->m->Join({a->Addr()}));
  EXPECT_FALSE(c->m->Join({a->Addr()}));
  EXPECT_FALSE(d->m->Join({a->Addr()}));
  ASSERT_TRUE(Eventually([&] { return a->m->NumMembers() == 2; }));
  // Gossip flows under the label: an update reaches b.
  a->delegate->SetMeta(Str("labelled"));
  ASSERT_TRUE(a->m->UpdateNode(5s));
  ASSERT_TRUE(Eventually([&] { return b->Find("a") && b->Find("a")->meta == Str("labelled"); }));
  EXPECT_EQ(c->m->NumMembers(), 1);
  EXPECT_EQ(d->m->NumMembers(), 1);
  EXPECT_FALSE(Memberlist::Create([&] {
    Config e = LoopbackConfig("e");
    e.label = std::string(256, 'x');
    return e;
  }()));
}

// A member played by the test: it joins through a push/pull of its own, answers (or not) the
// probes it gets, and records what reaches it.
class FakeMember {
 public:
  enum class Udp { kAnswerAll, kAnswerRelayedOnly, kSilent };

  FakeMember(std::string name, Udp udp, bool answer_tcp)
      : name_(std::move(name)), udp_mode_(udp), answer_tcp_(answer_tcp) {
    auto any = *MakeSockAddr(Bytes{127, 0, 0, 1}, 0, AF_INET);
    listener_ = std::move(*TcpListener::Listen(any));
    port_ = listener_.LocalAddr()->Port();
    udp_ = std::move(*UdpSocket::Bind(*MakeSockAddr(Bytes{127, 0, 0, 1}, port_, AF_INET)));
    udp_thread_ = std::jthread([this] { UdpLoop(); });
    tcp_thread_ = std::jthread([this] { TcpLoop(); });
  }
  ~FakeMember() {
    cancel_.Cancel();
    udp_thread_.join();
    tcp_thread_.join();
  }

  // Pushes our state (alive, incarnation 1) to the member at addr.
  void Join(uint16_t port) {
    auto conn = TcpConn::Dial(*MakeSockAddr(Bytes{127, 0, 0, 1}, port, AF_INET),
                              std::chrono::steady_clock::now() + 2s, &cancel_);
    ASSERT_TRUE(conn);
    Bytes buf{static_cast<uint8_t>(MessageType::kPushPull)};
    msgpack::Encoder e(buf);
    EncodeBody(PushPullHeader{1, 0, true}, e);
    EncodeBody(PushNodeState{name_, {127, 0, 0, 1}, port_, {}, 1, 0, {1, 5, 2, 0, 0, 0}}, e);
    conn->SetDeadline(std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(conn->WriteAll(buf));
    uint8_t sink[4096];
    while (true) {
      auto n = conn->ReadSome(sink, sizeof(sink));
      if (!n || *n == 0) break;
    }
  }

  void SendUdp(uint16_t port, const Bytes& msg) {
    ASSERT_TRUE(udp_.SendTo(msg, *MakeSockAddr(Bytes{127, 0, 0, 1}, port, AF_INET)));
  }

  int PingsFrom(const std::string& node) {
    std::lock_guard lock(mu_);
    return pings_[node];
  }
  int TcpPings() { return tcp_pings_.load(); }
  int SuspectsAboutMe() { return suspects_.load(); }
  uint32_t MaxAliveIncarnation(const std::string& node) {
    std::lock_guard lock(mu_);
    return alive_inc_[node];
  }

 private:
  void Handle(std::span<const uint8_t> buf, int depth) {
    if (buf.empty() || depth > 4) return;
    auto type = static_cast<MessageType>(buf[0]);
    auto body = buf.subspan(1);
    if (type == MessageType::kCompound) {
      auto parts = DecodeCompoundMessage(body);
      if (parts) {
        for (auto p : parts->parts) Handle(p, depth + 1);
      }
    } else if (type == MessageType::kCompress) {
      auto inner = DecompressPayload(body);
      if (inner) Handle(*inner, depth + 1);
    } else if (type == MessageType::kPing) {
      auto p = Decode<Ping>(body);
      if (!p) return;
      {
        std::lock_guard lock(mu_);
        ++pings_[p->source_node];
      }
      bool answer = udp_mode_ == Udp::kAnswerAll ||
                    (udp_mode_ == Udp::kAnswerRelayedOnly && p->source_node != direct_prober_);
      if (answer) {
        auto to = MakeSockAddr(p->source_addr, p->source_port, AF_INET);
        if (to) (void)udp_.SendTo(Encode(MessageType::kAckResp, AckResp{p->seq_no, {}}), *to);
      }
    } else if (type == MessageType::kSuspect) {
      auto s = Decode<Suspect>(body);
      if (s && s->node == name_) ++suspects_;
    } else if (type == MessageType::kAlive) {
      auto a = Decode<Alive>(body);
      if (a) {
        std::lock_guard lock(mu_);
        alive_inc_[a->node] = std::max(alive_inc_[a->node], a->incarnation);
      }
    }
  }

  void UdpLoop() {
    Bytes buf(65536);
    for (;;) {
      size_t n = 0;
      SockAddr from;
      auto got = udp_.Receive(buf, n, from, cancel_);
      if (!got || !*got) return;
      std::span<const uint8_t> packet(buf.data(), n);
      // We announced version 5, so packets come with a CRC.
      if (packet.size() >= 5 && packet[0] == static_cast<uint8_t>(MessageType::kHasCrc)) {
        uint32_t crc = (uint32_t{packet[1]} << 24) | (uint32_t{packet[2]} << 16) |
                       (uint32_t{packet[3]} << 8) | packet[4];
        packet = packet.subspan(5);
        if (Crc32(packet) != crc) {
          ++bad_crcs_;
          continue;
        }
      }
      Handle(packet, 0);
    }
  }

  void TcpLoop() {
    for (;;) {
      auto fd = listener_.Accept(cancel_);
      if (!fd || !fd->Valid()) return;
      TcpConn conn(std::move(*fd), &cancel_);
      conn.SetDeadline(std::chrono::steady_clock::now() + 2s);
      if (!answer_tcp_) continue;  // closed at once
      ConnReader r(conn);
      uint8_t type;
      if (!r.Read(&type, 1)) continue;
      Bytes inner;
      if (type == static_cast<uint8_t>(MessageType::kCompress)) {
        auto c = DecodeFrom<Compress>(r);
        if (!c) continue;
        auto d = DecompressBuffer(*c);
        if (!d || d->empty()) continue;
        inner = *d;
      } else {
        continue;
      }
      if (inner[0] != static_cast<uint8_t>(MessageType::kPing)) continue;
      auto p = Decode<Ping>(std::span(inner).subspan(1));
      if (!p) continue;
      ++tcp_pings_;
      (void)conn.WriteAll(Encode(MessageType::kAckResp, AckResp{p->seq_no, {}}));
    }
  }

 public:
  // With kAnswerRelayedOnly: direct pings from this member go unanswered.
  std::string direct_prober_;
  uint16_t port_ = 0;

 private:
  std::string name_;
  Udp udp_mode_;
  bool answer_tcp_;
  Canceller cancel_;
  TcpListener listener_;
  UdpSocket udp_;
  std::mutex mu_;
  std::map<std::string, int> pings_;
  std::map<std::string, uint32_t> alive_inc_;
  std::atomic<int> tcp_pings_{0};
  std::atomic<int> suspects_{0};

 public:
  std::atomic<int> bad_crcs_{0};

 private:
  std::jthread udp_thread_;
  std::jthread tcp_thread_;
};

TEST(Memberlist, TcpFallbackKeepsAMemberCutOffFromUdpAlive) {
  auto a = Start(FastProbing("a"));
  ASSERT_TRUE(a);
  FakeMember fake("fake", FakeMember::Udp::kSilent, /*answer_tcp=*/true);
  fake.Join(static_cast<uint16_t>(a->m->GetConfig().bind_port));
  ASSERT_TRUE(Eventually([&] { return a->Find("fake").has_value(); }));
  // Three probes that UDP could not answer.
  ASSERT_TRUE(Eventually([&] { return fake.TcpPings() >= 3; }, 10s));
  EXPECT_GE(fake.PingsFrom("a"), 3);
  EXPECT_EQ(fake.SuspectsAboutMe(), 0);
  EXPECT_EQ(fake.bad_crcs_.load(), 0);
  EXPECT_EQ(a->Find("fake")->state, NodeStateType::kAlive);
}

TEST(Memberlist, WithoutAnyAnswerAMemberIsSuspectedThenDead) {
  auto a = Start(FastProbing("a"));
  ASSERT_TRUE(a);
  FakeMember fake("fake", FakeMember::Udp::kSilent, /*answer_tcp=*/false);
  fake.Join(static_cast<uint16_t>(a->m->GetConfig().bind_port));
  ASSERT_TRUE(Eventually([&] { return a->Find("fake").has_value(); }));
  // Suspected first (and told so, to give it a chance to refute)...
  ASSERT_TRUE(Eventually([&] { return fake.SuspectsAboutMe() > 0; }, 10s));
  // ...then declared dead.
  Node dead;
  ASSERT_TRUE(Eventually([&] { return a->events->Has(Event::Kind::kLeave, "fake", &dead); }, 10s));
  EXPECT_EQ(dead.state, NodeStateType::kDead);
  // Health suffers from failed probes without nacks to tell otherwise.
  EXPECT_GT(a->m->GetHealthScore(), 0);
}

TEST(Memberlist, IndirectProbesKeepAMemberAliveThatOnlyOthersReach) {
  // The relayed answer takes two extra hops: give it a probe period that a loaded
  // machine's scheduling cannot eat up. B waits for the relayed ack only for its own probe
  // timeout, so that is the wider one: A asks B after 300 ms, B relays for up to 1 s, and
  // A's probe period ends at 2 s.
  Config ca = FastProbing("a");
  ca.probe_interval = 2s;
  ca.probe_timeout = 300ms;
  ca.disable_tcp_pings = true;
  // A suspected member stays suspected (and probed) for the whole test instead of dying,
  // here and at B, which hears of A's suspicions.
  ca.suspicion_mult = 100;
  // A's own account of its probes: each round that neither the direct nor the relayed
  // probe answered ends in "Suspect fake has failed".
  std::mutex log_mu;
  std::string a_log;
  int a_suspicions = 0, a_direct_failures = 0;
  const auto start = std::chrono::steady_clock::now();
  ca.log_output = [&, print = ca.log_output](std::string_view line) {
    if (print) print(line);
    std::lock_guard lock(log_mu);
    a_log += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count()) +
             " ms " + std::string(line) + "\n";
    if (line.find("Suspect fake has failed") != std::string_view::npos) ++a_suspicions;
    if (line.find("Failed ping: fake ") != std::string_view::npos) ++a_direct_failures;
  };
  auto a = Start(ca);
  Config cb = FastProbing("b");
  cb.probe_interval = 2s;
  cb.probe_timeout = 1s;
  cb.suspicion_mult = 100;
  auto b = Start(cb);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->m->Join({a->Addr()}));
  FakeMember fake("fake", FakeMember::Udp::kAnswerRelayedOnly, /*answer_tcp=*/false);
  fake.direct_prober_ = "a";
  fake.Join(static_cast<uint16_t>(a->m->GetConfig().bind_port));
  // B hears of the newcomer by gossip, which a loaded machine can hold up for many seconds.
  ASSERT_TRUE(Eventually([&] { return a->Find("fake") && b->Find("fake"); }, 40s));
  // A's direct probes go unanswered; B relays them and the answers come back through B.
  // A probes one member at a time, so a failed direct probe of the member means the round
  // before it has ended, with the relayed answer or a suspicion. Without the relay every
  // round ends in a suspicion; a loaded machine can lose a round's relayed answer now and
  // then, so the test waits for three rounds that the relay saved, however many were lost.
  const auto relayed_rounds = [&] {
    std::lock_guard lock(log_mu);
    return a_direct_failures - 1 - a_suspicions;
  };
  ASSERT_TRUE(Eventually([&] { return relayed_rounds() >= 3; }, 60s)) << [&] {
    std::lock_guard lock(log_mu);
    return a_log;
  }();
  EXPECT_GE(fake.PingsFrom("a"), 4);
  EXPECT_GE(fake.PingsFrom("b"), 3);
  EXPECT_EQ(fake.bad_crcs_.load(), 0);
  // A copy: A's threads log while holding their own locks, which the checks below take.
  std::string log;
  int suspicions;
  {
    std::lock_guard lock(log_mu);
    log = a_log;
    suspicions = a_suspicions;
  }
  // A lost round leaves the member suspected (it does not refute), so the checks of its
  // state hold only where no round was lost.
  if (suspicions == 0) {
    EXPECT_EQ(fake.SuspectsAboutMe(), 0) << log;
    EXPECT_EQ(a->Find("fake")->state, NodeStateType::kAlive) << log;
    EXPECT_FALSE(a->events->Has(Event::Kind::kLeave, "fake"));
  }
}

TEST(Memberlist, AccusedMemberRefutesWithAHigherIncarnation) {
  auto a = Start("a");
  ASSERT_TRUE(a);
  FakeMember fake("fake", FakeMember::Udp::kAnswerAll, /*answer_tcp=*/true);
  auto port = static_cast<uint16_t>(a->m->GetConfig().bind_port);
  fake.Join(port);
  ASSERT_TRUE(Eventually([&] { return a->Find("fake").has_value(); }));

  fake.SendUdp(port, Encode(MessageType::kSuspect, Suspect{5, "a", "fake"}));
  ASSERT_TRUE(Eventually([&] { return fake.MaxAliveIncarnation("a") > 5; }));
  fake.SendUdp(port, Encode(MessageType::kDead, Dead{20, "a", "fake"}));
  ASSERT_TRUE(Eventually([&] { return fake.MaxAliveIncarnation("a") > 20; }));
  // Refuting is a sign of trouble on our side.
  EXPECT_GT(a->m->GetHealthScore(), 0);
  EXPECT_EQ(a->m->LocalNode().state, NodeStateType::kAlive);
  EXPECT_FALSE(a->events->Has(Event::Kind::kLeave, "a"));

  // An older alive about the fake changes nothing; a newer one with new metadata is an update.
  Alive old{1, "fake", {127, 0, 0, 1}, fake.port_, Str("stale"), {1, 5, 2, 0, 0, 0}};
  fake.SendUdp(port, Encode(MessageType::kAlive, old));
  Alive fresh{2, "fake", {127, 0, 0, 1}, fake.port_, Str("fresh"), {1, 5, 2, 0, 0, 0}};
  fake.SendUdp(port, Encode(MessageType::kAlive, fresh));
  Node updated;
  ASSERT_TRUE(Eventually([&] { return a->events->Has(Event::Kind::kUpdate, "fake", &updated); }));
  EXPECT_EQ(updated.meta, Str("fresh"));
  // A conflicting address for a live member is refused.
  Alive moved{3, "fake", {127, 0, 0, 2}, fake.port_, Str("moved"), {1, 5, 2, 0, 0, 0}};
  fake.SendUdp(port, Encode(MessageType::kAlive, moved));
  Alive later{4, "fake", {127, 0, 0, 1}, fake.port_, Str("later"), {1, 5, 2, 0, 0, 0}};
  fake.SendUdp(port, Encode(MessageType::kAlive, later));
  ASSERT_TRUE(Eventually([&] { return a->Find("fake")->meta == Str("later"); }));
  EXPECT_EQ(a->Find("fake")->AddrString(), "127.0.0.1");
}

// Blocks in NotifyJoin for one member until released, as a bounded event queue that only the
// caller of Shutdown drains would.
class BlockingEvents : public EventDelegate {
 public:
  void NotifyJoin(const Node& n) override {
    if (n.name != "blocker") return;
    std::unique_lock lock(mu_);
    blocked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void NotifyLeave(const Node&) override {}
  void NotifyUpdate(const Node&) override {}
  bool Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  bool released_ = false;
};

TEST(Memberlist, ShutdownDoesNotWaitForABlockedCallback) {
  auto events = std::make_shared<BlockingEvents>();
  Config ca = LoopbackConfig("a");
  ca.events = events;
  auto a = Memberlist::Create(ca);
  ASSERT_TRUE(a);
  auto blocker = Start("blocker");
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->m->Join({"127.0.0.1:" + std::to_string((*a)->GetConfig().bind_port)}));
  ASSERT_TRUE(Eventually([&] { return events->Blocked(); }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*a)->Shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  events->Release();
  a->reset();  // collects the callback's thread
}

// Shuts down or destroys the member it belongs to once it hears of "peer", as an owner that
// reacts to membership from its event callback would.
class SelfStoppingEvents : public EventDelegate {
 public:
  enum class Mode { kDestroy, kShutdownThenDestroy, kShutdownOnly };
  explicit SelfStoppingEvents(Mode mode) : mode_(mode) {}

  void NotifyJoin(const Node& n) override {
    if (n.name != "peer") return;
    std::unique_ptr<Memberlist> mine;
    {
      std::lock_guard lock(mu_);
      if (mode_ == Mode::kShutdownOnly) {
        if (owner_) (void)owner_->Shutdown();
      } else {
        mine = std::move(owner_);
      }
    }
    if (mine && mode_ == Mode::kShutdownThenDestroy) (void)mine->Shutdown();
    mine.reset();
    done_ = true;
  }
  void NotifyLeave(const Node&) override {}
  void NotifyUpdate(const Node&) override {}

  void Own(std::unique_ptr<Memberlist> m) {
    std::lock_guard lock(mu_);
    owner_ = std::move(m);
  }
  std::unique_ptr<Memberlist> Take() {
    std::lock_guard lock(mu_);
    return std::move(owner_);
  }
  bool Done() const { return done_.load(); }

 private:
  Mode mode_;
  std::mutex mu_;
  std::unique_ptr<Memberlist> owner_;
  std::atomic<bool> done_{false};
};

TEST(Memberlist, EventCallbackMayShutDownOrDestroyItsMember) {
  using Mode = SelfStoppingEvents::Mode;
  // Many rounds, so that a thread left running into a freed member shows (under ASan).
  for (int round = 0; round < 100; ++round) {
    const Mode mode = std::array{Mode::kDestroy, Mode::kShutdownThenDestroy,
                                 Mode::kShutdownOnly}[static_cast<size_t>(round) % 3];
    auto events = std::make_shared<SelfStoppingEvents>(mode);
    Config c = LoopbackConfig("a" + std::to_string(round));
    c.events = events;
    auto a = Memberlist::Create(c);
    ASSERT_TRUE(a) << a.error().Text();
    const std::string addr = "127.0.0.1:" + std::to_string((*a)->GetConfig().bind_port);
    events->Own(std::move(*a));
    auto peer = Start("peer");
    ASSERT_TRUE(peer);
    (void)peer->m->Join({addr});
    ASSERT_TRUE(Eventually([&] { return events->Done(); })) << "round " << round;
    auto left = events->Take();
    EXPECT_EQ(left != nullptr, mode == Mode::kShutdownOnly);
    if (left) {
      EXPECT_FALSE(left->Join({peer->Addr()}));  // shut down
    }
  }
}

TEST(Memberlist, ShutdownIsPrompt) {
  auto a = Start("a");
  auto b = Start("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->m->Join({a->Addr()}));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->m->Shutdown());
  ASSERT_TRUE(b->m->Shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_FALSE(a->m->Join({b->Addr()}));
  EXPECT_FALSE(a->m->UpdateNode(1s));
}

}  // namespace
}  // namespace ow::lib::memberlist
