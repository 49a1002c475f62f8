// Hostile packets and streams sent to a real member on loopback: each must be refused at little
// cost, and the member must keep answering pings meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/unique_fd.h"
#include "lib/memberlist/budget.h"
#include "lib/memberlist/memberlist.h"
#include "lib/memberlist/wire.h"
#include "tests/support/memberlist_alloc_testing.h"
#include "tests/support/memberlist_testing.h"
#include "tests/support/thread_limit_testing.h"

namespace ow::lib::memberlist {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Whether a packet from the member holds the ack for `seq`.
bool HoldsAck(std::span<const uint8_t> buf, uint32_t seq, int depth = 0) {
  if (buf.empty() || depth > 3) return false;
  auto type = static_cast<MessageType>(buf[0]);
  auto body = buf.subspan(1);
  switch (type) {
    case MessageType::kHasCrc:
      return buf.size() > 5 && HoldsAck(buf.subspan(5), seq, depth + 1);
    case MessageType::kCompress: {
      auto inner = DecompressPayload(body);
      return inner && HoldsAck(*inner, seq, depth + 1);
    }
    case MessageType::kCompound: {
      auto parts = DecodeCompoundMessage(body);
      if (!parts) return false;
      for (auto p : parts->parts) {
        if (HoldsAck(p, seq, depth + 1)) return true;
      }
      return false;
    }
    case MessageType::kAckResp: {
      auto ack = Decode<AckResp>(body);
      return ack && ack->seq_no == seq;
    }
    default:
      return false;
  }
}

// Pings the member from a socket of its own and waits for the acks.
class Prober {
 public:
  Prober(uint16_t target, std::string name) : target_(target), name_(std::move(name)) {
    fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any = Loopback(0);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    socklen_t len = sizeof(any);
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&any), &len);
    port_ = ntohs(any.sin_port);
  }

  // How long the ack took, or nullopt when none came within `timeout`.
  std::optional<Clock::duration> Ping(Clock::duration timeout) {
    memberlist::Ping p;
    p.seq_no = ++seq_;
    p.node = name_;
    p.source_addr = {127, 0, 0, 1};
    p.source_port = port_;
    p.source_node = "prober";
    Send(Encode(MessageType::kPing, p));
    auto start = Clock::now();
    auto deadline = start + timeout;
    Bytes buf(65536);
    while (Clock::now() < deadline) {
      pollfd pfd{fd_.Get(), POLLIN, 0};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) continue;
      ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
      if (n > 0 && HoldsAck(std::span(buf).first(static_cast<size_t>(n)), p.seq_no)) {
        return Clock::now() - start;
      }
    }
    return std::nullopt;
  }

  void Send(const Bytes& packet) {
    sockaddr_in to = Loopback(target_);
    ASSERT_EQ(::sendto(fd_.Get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)),
              static_cast<ssize_t>(packet.size()));
  }

 private:
  UniqueFd fd_;
  uint16_t target_;
  std::string name_;
  uint16_t port_ = 0;
  uint32_t seq_ = 0;
};

// Sends a whole stream, closes our side and waits for the member to close its side. False when
// it did not within `timeout`.
bool SendStream(uint16_t port, const Bytes& data, Clock::duration timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return false;
  // The member may refuse before it read everything: a failed send is fine.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd.Get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd.Get(), SHUT_WR);
  auto deadline = Clock::now() + timeout;
  uint8_t sink[4096];
  while (Clock::now() < deadline) {
    pollfd pfd{fd.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd.Get(), sink, sizeof(sink), 0);
    if (n <= 0) return true;
  }
  return false;
}

Clock::duration ProcessCpuTime() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// A push/pull message whose header announces `nodes` nodes, followed by `nils` nil objects.
Bytes PushPullOfNils(int64_t nodes, size_t nils) {
  Bytes out{static_cast<uint8_t>(MessageType::kPushPull)};
  msgpack::Encoder e(out);
  EncodeBody(PushPullHeader{nodes, 0, false}, e);
  out.resize(out.size() + nils, 0xc0);
  return out;
}

struct HostileInput {
  std::string name;
  bool stream;  // else a packet
  Bytes bytes;
};

std::vector<HostileInput> HostileInputs() {
  std::vector<HostileInput> inputs;
  // A ping whose body is the header of a 64 MiB string: six bytes in all.
  const Bytes ping{static_cast<uint8_t>(MessageType::kPing), 0xdb, 0x04, 0x00, 0x00, 0x00};
  inputs.push_back({"six-byte ping announcing 64 MiB", false, ping});
  std::vector<Bytes> pings(255, ping);
  Bytes compound = MakeCompoundMessage(pings);
  EXPECT_EQ(compound.size(), 2042u);
  inputs.push_back({"compound of 255 such pings", false, compound});
  std::vector<Bytes> compounds(31, compound);
  Bytes nested = MakeCompoundMessage(compounds);
  EXPECT_LT(nested.size(), 64000u);
  inputs.push_back({"compound of 31 such compounds (7905 pings)", false, nested});
  inputs.push_back({"packet unpacking to 16 MiB", false, CompressPayload(Bytes(16 << 20, 0))});

  inputs.push_back(
      {"push/pull announcing 2^40 nodes, then nils", true, PushPullOfNils(int64_t{1} << 40, 4096)});
  Bytes small = CompressPayload(PushPullOfNils(3'600'000, 3'600'000));
  EXPECT_LT(small.size(), 5000u);
  inputs.push_back({"4 KB compressed push/pull of 3.6 million nils", true, small});
  inputs.push_back({"compressed push/pull of 60000 nil nodes", true,
                    CompressPayload(PushPullOfNils(60000, 60000))});
  Bytes large = CompressPayload(PushPullOfNils(60'000'000, 60'000'000));
  EXPECT_LT(large.size(), 50000u);
  inputs.push_back({"48 KB compressed push/pull of 60 million nils", true, large});
  return inputs;
}

TEST(HostileInput, RefusedCheaplyWhileTheMemberKeepsAnsweringPings) {
  Config c = DefaultLocalConfig();
  c.name = "target";
  c.bind_addr = "127.0.0.1";
  c.bind_port = 0;
  auto m = Memberlist::Create(c);
  ASSERT_TRUE(m) << m.error().Text();
  const auto port = static_cast<uint16_t>((*m)->GetConfig().bind_port);
  const auto inputs = HostileInputs();

  // Pings all along, from a prober of their own.
  std::atomic<int> missed{0};
  std::atomic<int64_t> slowest_ms{0};
  std::atomic<int> answered{0};
  std::jthread background([&](std::stop_token stop) {
    Prober p(port, "target");
    while (!stop.stop_requested()) {
      auto took = p.Ping(2s);
      if (!took) {
        ++missed;
        continue;
      }
      ++answered;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*took).count();
      if (ms > slowest_ms.load()) slowest_ms = ms;
      std::this_thread::sleep_for(5ms);  // pacing, not synchronisation
    }
  });

  Prober follow(port, "target");
  Prober sender(port, "target");
  ASSERT_TRUE(follow.Ping(5s)) << "the member answers no pings at all";
  for (const HostileInput& in : inputs) {
    SCOPED_TRACE(in.name);
    testing::ResetAllocationPeak();
    const size_t base = testing::AllocatedBytes();
    const auto cpu = ProcessCpuTime();
    const auto wall = Clock::now();
    if (in.stream) {
      // The member closes the stream once it refused it.
      EXPECT_TRUE(SendStream(port, in.bytes, 5s));
    } else {
      sender.Send(in.bytes);
      // Packets are handled in order: this ping is answered once the hostile one is done with.
      EXPECT_TRUE(follow.Ping(5s));
    }
    // CPU time, which a loaded machine's scheduling does not stretch; the wall time is checked
    // generously.
    const auto used = ProcessCpuTime() - cpu;
    const size_t peak = testing::AllocationPeak() - base;
    EXPECT_LT(used, 50ms) << std::chrono::duration_cast<std::chrono::microseconds>(used).count()
                          << " us of CPU";
    EXPECT_LT(peak, size_t{20} << 20) << peak << " bytes allocated at most";
    EXPECT_LT(Clock::now() - wall, 2s);
  }
  // Each once more, all together, while the prober goes on.
  for (const HostileInput& in : inputs) {
    if (in.stream) {
      EXPECT_TRUE(SendStream(port, in.bytes, 5s)) << in.name;
    } else {
      sender.Send(in.bytes);
    }
  }
  EXPECT_TRUE(follow.Ping(5s));
  const int before = answered.load();
  EXPECT_TRUE(testing::Eventually([&] { return answered.load() >= before + 3; }, 10s));
  background.request_stop();
  background.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_LT(slowest_ms.load(), 1000);
  EXPECT_EQ((*m)->NumMembers(), 1);
}

TEST(HostileInput, ALargeHonestStateStillPasses) {
  auto delegate = std::make_shared<testing::RecordingDelegate>();
  Config c = DefaultLocalConfig();
  c.name = "target";
  c.bind_addr = "127.0.0.1";
  c.bind_port = 0;
  // Nothing goes out to the members made up here.
  c.probe_interval = Duration::zero();
  c.gossip_interval = Duration::zero();
  c.push_pull_interval = Duration::zero();
  c.delegate = delegate;
  auto m = Memberlist::Create(c);
  ASSERT_TRUE(m) << m.error().Text();

  constexpr int kNodes = 5000;
  const Bytes user(100000, 'u');
  Bytes msg{static_cast<uint8_t>(MessageType::kPushPull)};
  msgpack::Encoder e(msg);
  EncodeBody(PushPullHeader{kNodes, static_cast<int64_t>(user.size()), false}, e);
  for (int i = 0; i < kNodes; ++i) {
    EncodeBody(
        PushNodeState{
            "n" + std::to_string(i), {127, 0, 0, 1}, 1, Bytes(200, 'm'), 1, 0, {1, 5, 2, 0, 0, 0}},
        e);
  }
  msg.insert(msg.end(), user.begin(), user.end());
  ASSERT_TRUE(
      SendStream(static_cast<uint16_t>((*m)->GetConfig().bind_port), CompressPayload(msg), 10s));
  EXPECT_EQ((*m)->NumMembers(), kNodes + 1);
  auto merged = delegate->Merged();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].state, user);
}

// The member's log lines, kept for the test to look through.
class LogLines {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::string Dump() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  bool Has(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

void PutBE32(Bytes& out, uint8_t descriptor, uint32_t n) {
  out.insert(out.end(), {descriptor, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

// A push/pull of one node whose map starts with `entries` entries, the first ones given by
// `fields`, and then only the header of what the test announces.
Bytes PushPullNode(uint32_t entries, void (*fields)(msgpack::Encoder&, Bytes&)) {
  Bytes out{static_cast<uint8_t>(MessageType::kPushPull)};
  msgpack::Encoder e(out);
  EncodeBody(PushPullHeader{1, 0, false}, e);
  PutBE32(out, 0xdf, entries);
  fields(e, out);
  return out;
}

// A member on loopback logging to `log`, whose streams may take a minute: long enough that one
// waiting for announced bytes cannot pass for one that refused, and that an idle connection
// keeps its thread throughout.
Config SlowStreamTarget(LogLines& log) {
  Config c = DefaultLocalConfig();
  c.name = "target";
  c.bind_addr = "127.0.0.1";
  c.bind_port = 0;
  c.tcp_timeout = 60s;
  c.log_output = log.Sink();
  return c;
}

// Bytes a member must refuse, as a stream or a packet, and what it logs when it does.
struct RefusalCase {
  std::string name;
  bool stream;
  Bytes bytes;
  std::string logged;
};

// Sends `in` to the member at `port` (a stream followed by `padding` more bytes, kept open
// through the descriptor returned; a packet from `sender`).
UniqueFd Deliver(uint16_t port, Prober& sender, const RefusalCase& in, size_t padding) {
  UniqueFd fd;
  if (!in.stream) {
    sender.Send(in.bytes);
    return fd;
  }
  fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = Loopback(port);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  Bytes bytes = in.bytes;
  bytes.resize(bytes.size() + padding, 'x');
  EXPECT_EQ(::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  return fd;
}

// A peer announces a field beyond its bound and then sends 4 KiB of it, no more, keeping the
// stream open: the member refuses at the length, before it waits for the rest, and holds no
// more than a few KiB for it. Packets are refused the same way.
TEST(HostileInput, FieldsBeyondTheirBoundsAreRefusedAtTheirLength) {
  LogLines log;
  auto m = Memberlist::Create(SlowStreamTarget(log));
  ASSERT_TRUE(m) << m.error().Text();
  const auto port = static_cast<uint16_t>((*m)->GetConfig().bind_port);
  constexpr uint32_t k10MiB = 10u << 20;

  std::vector<RefusalCase> cases;
  cases.push_back({"node metadata of 10 MiB", true,
                   PushPullNode(7,
                                [](msgpack::Encoder& e, Bytes& out) {
                                  e.Str("Addr");
                                  e.Raw(Bytes{127, 0, 0, 1});
                                  e.Str("Incarnation");
                                  e.Uint(1);
                                  e.Str("Meta");
                                  PutBE32(out, 0xdb, k10MiB);
                                }),
                   "Failed to read remote state: msgpack: field Meta: 10485760 bytes, more than "
                   "the limit of 512"});
  cases.push_back({"node name of 10 MiB", true,
                   PushPullNode(7,
                                [](msgpack::Encoder& e, Bytes& out) {
                                  e.Str("Name");
                                  PutBE32(out, 0xdb, k10MiB);
                                }),
                   "msgpack: field Name: 10485760 bytes, more than the limit of 1024"});
  cases.push_back({"versions as an array of a million", true,
                   PushPullNode(7,
                                [](msgpack::Encoder& e, Bytes& out) {
                                  e.Str("Vsn");
                                  PutBE32(out, 0xdd, 1u << 20);
                                }),
                   "msgpack: field Vsn: 1048576 items, more than the limit of 16"});
  cases.push_back({"an unknown field of 10 MiB", true,
                   PushPullNode(8,
                                [](msgpack::Encoder& e, Bytes& out) {
                                  e.Str("Later");
                                  PutBE32(out, 0xc6, k10MiB);
                                }),
                   "msgpack: field Later: 10485760 bytes, more than the limit of 4096"});
  cases.push_back({"a node of a million fields", true,
                   PushPullNode(1u << 20, [](msgpack::Encoder&, Bytes&) {}),
                   "msgpack: message body of 1048576 entries, more than the limit of 64"});
  Bytes user{static_cast<uint8_t>(MessageType::kUser)};
  msgpack::Encoder ue(user);
  EncodeBody(UserMsgHeader{int64_t{1} << 30}, ue);
  cases.push_back({"a user message of 1 GiB", true, user,
                   "Failed to receive user message: user message of 1073741824 bytes is larger "
                   "than limit (20971520)"});
  cases.push_back(
      {"an alive packet with 513 bytes of metadata", false,
       Encode(MessageType::kAlive,
              Alive{1, "peer", {127, 0, 0, 1}, 7946, Bytes(513, 'm'), {1, 5, 2, 0, 0, 0}}),
       "Failed to decode alive message: msgpack: field Meta: 513 bytes, more than the "
       "limit of 512"});

  Prober sender(port, "target");
  for (const RefusalCase& in : cases) {
    SCOPED_TRACE(in.name);
    testing::ResetAllocationPeak();
    const size_t base = testing::AllocatedBytes();
    UniqueFd fd = Deliver(port, sender, in, 4096);
    EXPECT_TRUE(testing::Eventually([&] { return log.Has(in.logged); }, 10s));
    const size_t peak = testing::AllocationPeak() - base;
    EXPECT_LT(peak, size_t{256} << 10) << peak << " bytes allocated at most";
  }
  EXPECT_EQ((*m)->NumMembers(), 1);
}

// Idle connections to the stream port, many more than the member serves at once. Each has begun
// a message (its type byte) and then stalls: one that never spoke would hold no thread at all.
std::vector<UniqueFd> OpenIdle(uint16_t port, int n) {
  std::vector<UniqueFd> conns;
  for (int i = 0; i < n; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = Loopback(port);
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const auto type = static_cast<uint8_t>(MessageType::kPing);
    EXPECT_EQ(::send(fd.Get(), &type, 1, MSG_NOSIGNAL), 1);
    conns.push_back(std::move(fd));
  }
  return conns;
}

// Whether the member closed its side: EOF or a reset, without waiting.
bool ClosedByPeer(const UniqueFd& fd) {
  pollfd pfd{fd.Get(), POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  uint8_t b;
  return ::recv(fd.Get(), &b, 1, MSG_DONTWAIT) <= 0;
}

// A member whose idle connections keep their thread, answering a prober.
class IdleConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = Memberlist::Create(SlowStreamTarget(log));
    ASSERT_TRUE(m) << m.error().Text();
    member = std::move(*m);
    port = static_cast<uint16_t>(member->GetConfig().bind_port);
    prober.emplace(port, "target");
    ASSERT_TRUE(prober->Ping(5s));
  }

  LogLines log;
  std::unique_ptr<Memberlist> member;
  uint16_t port = 0;
  std::optional<Prober> prober;
};

TEST_F(IdleConnections, CostAThreadOnlyUpToTheBound) {
  const int before = ::ow::testing::ThreadCount();
  auto conns = OpenIdle(port, 100);
  EXPECT_TRUE(
      testing::Eventually([&] { return ::ow::testing::ThreadCount() >= before + 32; }, 10s));
  EXPECT_TRUE(prober->Ping(5s));
  EXPECT_LE(::ow::testing::ThreadCount(), before + 32 + 1);
  // A place that frees goes to the next connection in the listen queue.
  conns.front().Reset();
  EXPECT_TRUE(
      testing::Eventually([&] { return ::ow::testing::ThreadCount() >= before + 32; }, 10s));
  EXPECT_LE(::ow::testing::ThreadCount(), before + 32 + 1);
}

TEST_F(IdleConnections, WithoutAThreadAreRefusedAndTheMemberGoesOn) {
  std::vector<UniqueFd> conns;
  {
    ::ow::testing::ThreadLimit limit(4);
    if (!limit.Ok()) GTEST_SKIP() << "needs root and a pids cgroup controller";
    conns = OpenIdle(port, 40);
    EXPECT_TRUE(testing::Eventually(
        [&] {
          return log.Has(
              "Refusing TCP connection: could not start a thread: Resource "
              "temporarily unavailable");
        },
        10s));
    EXPECT_TRUE(prober->Ping(5s));
    EXPECT_TRUE(testing::Eventually(
        [&] {
          int closed = 0;
          for (const UniqueFd& fd : conns) closed += ClosedByPeer(fd);
          return closed >= 40 - 4;
        },
        10s));
  }
  // With threads again, a stream is served as before.
  conns.clear();
  Bytes ping = Encode(MessageType::kPing, memberlist::Ping{7, "target", {}, 0, ""});
  EXPECT_TRUE(SendStream(port, ping, 10s));
  EXPECT_TRUE(prober->Ping(5s));
  EXPECT_EQ(member->NumMembers(), 1);
}

// Connections to the stream port that never speak, kept at `n` while it lives: each one the
// member drops is opened again at once.
class SilentCrowd {
 public:
  SilentCrowd(uint16_t port, int n)
      : thread_([this, port, n](std::stop_token stop) {
          std::vector<UniqueFd> conns = OpenSilent(port, n);
          std::vector<pollfd> fds(conns.size());
          while (!stop.stop_requested()) {
            for (size_t i = 0; i < conns.size(); ++i) fds[i] = {conns[i].Get(), POLLIN, 0};
            ::poll(fds.data(), fds.size(), 50);
            for (UniqueFd& fd : conns) {
              if (!ClosedByPeer(fd)) continue;
              fd = std::move(OpenSilent(port, 1).front());
              ++renewed_;
            }
          }
        }) {}

  int Renewed() const { return renewed_.load(); }

 private:
  static std::vector<UniqueFd> OpenSilent(uint16_t port, int n) {
    std::vector<UniqueFd> conns;
    for (int i = 0; i < n; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in to = Loopback(port);
      EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
      conns.push_back(std::move(fd));
    }
    return conns;
  }

  std::atomic<int> renewed_{0};
  std::jthread thread_;
};

// The first byte of the member's answer to a stream, or nullopt when none came in `timeout`.
std::optional<uint8_t> FirstAnswerByte(uint16_t port, const Bytes& stream,
                                       Clock::duration timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return std::nullopt;
  if (::send(fd.Get(), stream.data(), stream.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(stream.size())) {
    return std::nullopt;
  }
  pollfd pfd{fd.Get(), POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (::poll(&pfd, 1, static_cast<int>(ms)) <= 0) return std::nullopt;
  uint8_t b;
  if (::recv(fd.Get(), &b, 1, 0) != 1) return std::nullopt;
  return b;
}

Config StreamMember(const std::string& name, LogLines& log, Bytes key = {}) {
  Config c = DefaultLocalConfig();
  c.name = name;
  c.bind_addr = "127.0.0.1";
  c.bind_port = 0;
  c.tcp_timeout = 10s;  // the agent's
  c.secret_key = std::move(key);
  c.log_output = log.Sink();
  return c;
}

// A hundred connections that say nothing, renewed as the member drops them, hold none of its
// stream places: another member joins and a push-pull is answered.
TEST(HostileInput, SilentConnectionsHoldNoStreamPlace) {
  LogLines log;
  auto a = Memberlist::Create(StreamMember("target", log));
  ASSERT_TRUE(a) << a.error().Text();
  const auto port = static_cast<uint16_t>((*a)->GetConfig().bind_port);
  SilentCrowd crowd(port, 100);
  // The silent ones are dropped at their first-byte deadline and come again.
  EXPECT_TRUE(testing::Eventually([&] { return crowd.Renewed() >= 100; }, 10s));

  LogLines joiner_log;
  auto b = Memberlist::Create(StreamMember("joiner", joiner_log));
  ASSERT_TRUE(b) << b.error().Text();
  const auto start = Clock::now();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto joined = (*b)->Join(std::span(&addr, 1));
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(*joined, 1);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(testing::Eventually([&] { return (*a)->NumMembers() == 2; }, 5s));

  Bytes push{static_cast<uint8_t>(MessageType::kPushPull)};
  msgpack::Encoder e(push);
  EncodeBody(PushPullHeader{0, 0, false}, e);
  auto answer = FirstAnswerByte(port, push, 3s);
  ASSERT_TRUE(answer) << "no answer to a push-pull";
  EXPECT_TRUE(*answer == static_cast<uint8_t>(MessageType::kPushPull) ||
              *answer == static_cast<uint8_t>(MessageType::kCompress))
      << int{*answer};
  EXPECT_GE(crowd.Renewed(), 100);
}

// Two encrypted streams that announce 20 MiB and 4 MiB and send nothing more reserve nothing:
// a member jammed so answers a join, and a jammed member reads the answer to its own join.
TEST(HostileInput, AnnouncedLengthsReserveNothing) {
  const Bytes key(32, 'k');
  LogLines log, joiner_log;
  auto a = Memberlist::Create(StreamMember("target", log, key));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Memberlist::Create(StreamMember("joiner", joiner_log, key));
  ASSERT_TRUE(b) << b.error().Text();
  std::vector<UniqueFd> jam;
  for (auto* m : {&*a, &*b}) {
    const auto port = static_cast<uint16_t>((*m)->GetConfig().bind_port);
    for (Bytes header : {Bytes{0x0a, 0x01, 0x3f, 0xff, 0xff}, Bytes{0x0a, 0x00, 0x3f, 0xff, 0xff}}) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in to = Loopback(port);
      ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
      ASSERT_EQ(::send(fd.Get(), header.data(), header.size(), MSG_NOSIGNAL), 5);
      jam.push_back(std::move(fd));
    }
  }
  // Each round is a push-pull answered by the jammed target and read by the jammed joiner.
  const std::string addr = "127.0.0.1:" + std::to_string((*a)->GetConfig().bind_port);
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto joined = (*b)->Join(std::span(&addr, 1));
    ASSERT_TRUE(joined) << "round " << round << ": " << joined.error().Text();
    EXPECT_LT(Clock::now() - start, 3s) << "round " << round;
  }
  EXPECT_FALSE(log.Has("stream refused")) << log.Dump();
  EXPECT_FALSE(joiner_log.Has("stream refused")) << joiner_log.Dump();
  EXPECT_TRUE(testing::Eventually([&] { return (*a)->NumMembers() == 2; }, 5s));
  // The jam is still held, not refused: it sent no more than its headers.
  for (const UniqueFd& fd : jam) EXPECT_FALSE(ClosedByPeer(fd));
}

// A member refused for its metadata is named, with the size, in one line and to the callback.
TEST(HostileInput, AMemberWithOversizedMetadataIsNamed) {
  std::vector<RefusalCase> cases;
  cases.push_back({"pushed node with 10 MiB of metadata", true,
                   PushPullNode(7,
                                [](msgpack::Encoder& e, Bytes& out) {
                                  e.Str("Name");
                                  e.Str("big-meta");
                                  e.Str("Addr");
                                  e.Raw(Bytes{127, 0, 0, 1});
                                  e.Str("Meta");
                                  PutBE32(out, 0xdb, 10u << 20);
                                }),
                   "Refusing member big-meta: 10485760 bytes of metadata, more than the limit "
                   "of 512"});
  cases.push_back(
      {"alive packet with 513 bytes of metadata", false,
       Encode(MessageType::kAlive,
              Alive{1, "peer", {127, 0, 0, 1}, 7946, Bytes(513, 'm'), {1, 5, 2, 0, 0, 0}}),
       "Refusing member peer: 513 bytes of metadata, more than the limit of 512"});
  for (const RefusalCase& in : cases) {
    SCOPED_TRACE(in.name);
    LogLines log;
    std::mutex mu;
    std::vector<std::pair<std::string, size_t>> told;
    Config c = DefaultLocalConfig();
    c.name = "target";
    c.bind_addr = "127.0.0.1";
    c.bind_port = 0;
    c.log_output = log.Sink();
    c.oversized_meta = [&](std::string_view member, size_t bytes) {
      std::lock_guard lock(mu);
      told.emplace_back(member, bytes);
    };
    auto m = Memberlist::Create(c);
    ASSERT_TRUE(m) << m.error().Text();
    const auto port = static_cast<uint16_t>((*m)->GetConfig().bind_port);
    Prober sender(port, "target");
    UniqueFd fd = Deliver(port, sender, in, 0);
    EXPECT_TRUE(testing::Eventually([&] { return log.Has(in.logged); }, 10s)) << log.Dump();
    std::lock_guard lock(mu);
    EXPECT_EQ(told.size(), 1u);
  }
}

// Many peers at once each send a stream of 20 MiB that is nobody's: what the member holds for
// them all stays within its stream budget, and it answers pings throughout.
TEST(HostileInput, ManyLargeUnverifiedStreamsStayWithinTheStreamBudget) {
  struct Case {
    std::string name;
    bool key;
    Bytes stream;
  };
  std::vector<Case> cases;
  // Sealed bytes that no key opens, announced at just under the bound.
  Bytes sealed{static_cast<uint8_t>(MessageType::kEncrypt)};
  PutBE32(sealed, 0x01, kMaxPushStateBytes - 1);
  sealed.erase(sealed.begin() + 1);  // the length follows the type byte directly
  sealed.resize(5 + kMaxPushStateBytes - 1, 0x5a);
  cases.push_back({"sealed with another key", true, sealed});
  Bytes state{static_cast<uint8_t>(MessageType::kPushPull)};
  msgpack::Encoder e(state);
  EncodeBody(PushPullHeader{0, int64_t{kMaxPushStateBytes} - 64, false}, e);
  state.resize(state.size() + kMaxPushStateBytes - 64, 'u');
  cases.push_back({"plain state of 20 MiB", false, state});

  for (const Case& in : cases) {
    for (int peers : {32, 64}) {
      SCOPED_TRACE(in.name + ", " + std::to_string(peers) + " peers");
      Config c = DefaultLocalConfig();
      c.name = "target";
      c.bind_addr = "127.0.0.1";
      c.bind_port = 0;
      if (in.key) c.secret_key = Bytes(32, 'k');
      auto m = Memberlist::Create(c);
      ASSERT_TRUE(m) << m.error().Text();
      const auto port = static_cast<uint16_t>((*m)->GetConfig().bind_port);
      testing::ResetAllocationPeak();
      const size_t base = testing::AllocatedBytes();
      std::atomic<int> done{0};
      std::vector<std::jthread> senders;
      for (int i = 0; i < peers; ++i) {
        senders.emplace_back([&] {
          SendStream(port, in.stream, 30s);
          ++done;
        });
      }
      EXPECT_TRUE(testing::Eventually([&] { return done.load() == peers; }, 60s));
      senders.clear();
      const size_t peak = testing::AllocationPeak() - base;
      std::printf("%s, %d peers: at most %zu MiB held\n", in.name.c_str(), peers, peak >> 20);
      EXPECT_LT(peak, kStreamBudgetBytes + (size_t{8} << 20)) << peak << " bytes at most";
    }
  }
}

}  // namespace
}  // namespace ow::lib::memberlist
