// The agent in cluster mode with gossip, against a real Go memberlist member standing in for the
// platform's scheduler: join, metadata, the certificate authority handed out at join, the
// server certificate issued from it, and the join loop's back-off.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/app/health/health.grpc.pb.h"
#include "internal/pkg/cluster/cluster.h"
#include "lib/base/unique_fd.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "pkg/mtls/mtls.h"
#include "tests/support/agent_process.h"
#include "tests/support/memberlist_gopeer_testing.h"
#include "tests/support/memberlist_testing.h"
#include "tests/support/programs.h"
#include "tests/support/thread_limit_testing.h"

namespace ow::testing {
namespace {

// The program runs in a network namespace of its own: the agent's ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

using namespace std::chrono_literals;
using lib::memberlist::testing::Base64;
using lib::memberlist::testing::Build;
using lib::memberlist::testing::Eventually;
using lib::memberlist::testing::GoPeer;
using lib::memberlist::testing::Hex;
using lib::memberlist::testing::Pattern;

std::string Hostname() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class GossipAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    Build();
  }

  void SetUp() override {
    OW_REQUIRE_OR_SKIP(lib::memberlist::testing::GoPeerUnavailable());
    ASSERT_TRUE(Build().error.empty()) << Build().error;
    auto ca = mtls::GenerateCA("Cluster CA", std::chrono::system_clock::now() + 24h, mtls::RSAKey);
    ASSERT_TRUE(ca);
    ca_cert_ = ca->cert;
    ca_key_ = ca->key;
    auto pair = mtls::X509KeyPair(ca->cert, ca->key);
    ASSERT_TRUE(pair);
    // A client of the cluster, with a certificate from the same authority.
    mtls::CertRequestConfig client;
    client.CN = "scheduler";
    client.Validity = std::chrono::system_clock::now() + 24h;
    client.CA = *pair;
    auto client_pair = mtls::GenerateKeyPair(client);
    ASSERT_TRUE(client_pair);
    client_cert_ = client_pair->cert;
    client_key_ = client_pair->key;
    const std::string bundle = R"({"cert":")" + Base64(Bytes(ca->cert)) + R"(","key":")" +
                               Base64(Bytes(ca->key)) + R"("})";
    files_.WriteFile("ca-state.json", bundle, 0600);
    files_.WriteFile("ca.pem", ca_cert_, 0600);
    key_ = Pattern(32, 9);
  }

  static std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

  std::unique_ptr<GoPeer> StartScheduler(const std::vector<uint8_t>& key) {
    auto meta = cluster::NodeMeta{cluster::ScheduleNode, 0, false}.Encode();
    auto peer = std::make_unique<GoPeer>(std::vector<std::string>{
        "-name", "scheduler", "-profile", "lan", "-port", std::to_string(scheduler_port_), "-key",
        Base64(key), "-meta", Hex(*meta), "-statefile", files_ / "ca-state.json"});
    EXPECT_EQ(peer->Port(), scheduler_port_) << "the Go member did not start";
    return peer;
  }

  AgentOptions Config(const std::vector<uint8_t>& key) const {
    AgentOptions o;
    o.config_yaml =
        "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port_) +
        "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port_) +
        "\ngossip:\n  enabled: true\n  host: 127.0.0.1\n  port: " + std::to_string(gossip_port_) +
        "\n  key: " + Base64(key) +
        "\n  peers:\n    - 127.0.0.1:" + std::to_string(scheduler_port_) +
        "\nservices:\n  health:\n    enabled: true\n  compute:\n    enabled: true\n";
    return o;
  }

  // The health check over mutual TLS with a client certificate of the cluster's authority.
  grpc::Status HealthCheck() const {
    auto channel = MutualTLSChannel(grpc_port_, ca_cert_, client_cert_, client_key_);
    auto stub = grpc::health::v1::Health::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::health::v1::HealthCheckRequest req;
    grpc::health::v1::HealthCheckResponse reply;
    return stub->Check(&ctx, req, &reply);
  }

  TempDir files_;
  std::string ca_cert_, ca_key_, client_cert_, client_key_;
  std::vector<uint8_t> key_;
  // The agent's and the Go member's ports, kept until they bind them.
  ReservedPort reserved_[4];
  const int grpc_port_ = reserved_[0].Port(), http_port_ = reserved_[1].Port(),
            gossip_port_ = reserved_[2].Port(), scheduler_port_ = reserved_[3].Port();
};

// Resident and peak memory of a process, in bytes; the peak counts from ResetPeak.
size_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) << 10;
  }
  return 0;
}
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Idle connections to the gossip port, each left open until the vector goes. Each has begun an
// encrypted stream (its type byte) and then stalls: one that never spoke would cost no thread.
std::vector<UniqueFd> IdleConnections(int port, int n) {
  std::vector<UniqueFd> conns;
  for (int i = 0; i < n; ++i) {
    conns.emplace_back(DialLoopback(port));
    const uint8_t encrypted = 0x0a;
    ::send(conns.back().Get(), &encrypted, 1, MSG_NOSIGNAL);
  }
  return conns;
}

// Connections to the gossip port kept up while it lives, each opened again `every` after it was
// (or as soon as the agent drops it), sending `first` and then nothing.
class HeldConnections {
 public:
  HeldConnections(int port, int n, std::vector<uint8_t> first = {},
                  std::chrono::milliseconds every = 0ms)
      : thread_([=, this](std::stop_token stop) {
          struct Held {
            UniqueFd fd;
            std::chrono::steady_clock::time_point opened;
          };
          std::vector<Held> held(static_cast<size_t>(n));
          while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            for (Held& h : held) {
              pollfd p{h.fd.Get(), POLLIN, 0};
              const bool dropped = h.fd.Valid() && ::poll(&p, 1, 0) > 0;
              const bool due = every.count() > 0 && now - h.opened >= every;
              if (h.fd.Valid() && !dropped && !due) continue;
              h.fd.Reset(DialLoopback(port));
              h.opened = now;
              if (!h.fd.Valid()) continue;  // the port is not open yet
              if (!first.empty()) ::send(h.fd.Get(), first.data(), first.size(), MSG_NOSIGNAL);
              ++opened_;
            }
            std::this_thread::sleep_for(20ms);  // paces the renewal; nothing waits on it
          }
        }) {}

  int Opened() const { return opened_.load(); }

 private:
  std::atomic<int> opened_{0};
  std::jthread thread_;
};

// Under a task limit of its threads + 100, as a service manager sets one, idle connections to
// the gossip port cost the agent no more than it has: it keeps serving.
TEST_F(GossipAgent, ServesUnderATaskLimitWithManyIdleGossipConnections) {
  auto scheduler = StartScheduler(key_);
  AgentProcess agent(Config(key_));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  ASSERT_TRUE(HealthCheck().ok());
  ThreadLimit limit(100, agent.Pid());
  if (!limit.Ok()) GTEST_SKIP() << "needs root and a pids cgroup controller";
  const int before = ThreadCount(agent.Pid());
  auto conns = IdleConnections(gossip_port_, 300);
  // The connections served at once hold a thread each; the others wait their turn.
  EXPECT_TRUE(Eventually([&] { return ThreadCount(agent.Pid()) >= before + 32; }, 10s));
  const auto status = HealthCheck();
  EXPECT_TRUE(status.ok()) << status.error_message() << agent.Stderr();
  EXPECT_TRUE(agent.Running()) << agent.Stderr();
  std::printf("threads: %d before, %d with 300 idle connections\n", before,
              ThreadCount(agent.Pid()));
  conns.clear();
  EXPECT_TRUE(HealthCheck().ok());
}

// A thousand connections that say nothing, renewed as the agent drops them, keep no Go member
// from joining through the agent nor a keyed push-pull from being answered; nor do two streams
// that announce 20 MiB and 4 MiB and send nothing more, renewed within the stream timeout, and
// an agent started under them completes its own join.
TEST_F(GossipAgent, JoinsThroughSilentConnectionsAndAnnouncedLengths) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2048) GTEST_SKIP() << "needs 2048 descriptors";
  auto scheduler = StartScheduler(key_);
  auto join_through_agent = [&](const std::string& name) {
    ReservedPort port;
    GoPeer joiner(std::vector<std::string>{"-name", name, "-profile", "lan", "-port",
                                           std::to_string(port.Port()), "-key", Base64(key_)});
    const auto start = std::chrono::steady_clock::now();
    const std::string reply =
        joiner.Command("join 127.0.0.1:" + std::to_string(gossip_port_), {"JOINED", "JOINERR"},
                       20s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply, "JOINED 1");
    joiner.Command("shutdown", {"BYE"});
    return std::chrono::duration<double>(took).count();
  };
  {
    AgentProcess agent(Config(key_));
    ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
    HeldConnections silent(gossip_port_, 1000);
    ASSERT_TRUE(Eventually([&] { return silent.Opened() >= 2000; }, 30s))
        << "the silent connections are not dropped and renewed";
    const double join = join_through_agent("joiner-1");
    const double push_pull = join_through_agent("joiner-2");
    std::printf("1000 silent connections: a Go member joined in %.2f s, then in %.2f s\n", join,
                push_pull);
    EXPECT_LT(join, 10.0);
    EXPECT_LT(push_pull, 3.0);
    EXPECT_TRUE(agent.Running()) << agent.Stderr();
  }
  scheduler.reset();
  {
    // Held as soon as the agent listens, renewed every 9 s (its stream timeout is 10 s). The
    // agent finds no peer until the jam is in; then its next try of the join must go through.
    HeldConnections jam20(gossip_port_, 1, {0x0a, 0x01, 0x3f, 0xff, 0xff}, 9s);
    HeldConnections jam4(gossip_port_, 1, {0x0a, 0x00, 0x3f, 0xff, 0xff}, 9s);
    AgentProcess agent(Config(key_));
    ASSERT_TRUE(Eventually([&] { return jam20.Opened() >= 1 && jam4.Opened() >= 1; }, 30s))
        << agent.Stderr();
    const auto start = std::chrono::steady_clock::now();
    scheduler = StartScheduler(key_);
    ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
    const double started =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double join = join_through_agent("joiner-3");
    std::printf("10-byte jam: the agent joined and served %.2f s after its peer came; a Go "
                "member joined in "
                "%.2f s\n",
                started, join);
    EXPECT_LT(started, 10.0);
    EXPECT_LT(join, 10.0);
    EXPECT_EQ(CountOf(agent.Stderr(), "stream refused"), 0) << agent.Stderr();
  }
}

// Streams sealed with no key the agent holds, each announcing just under 20 MiB and sending it
// all: the agent's memory stays within its stream budget of what it was before.
TEST_F(GossipAgent, ManyLargeUnverifiedStreamsLeaveMemoryBounded) {
  auto scheduler = StartScheduler(key_);
  AgentProcess agent(Config(key_));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  ASSERT_TRUE(HealthCheck().ok());
  constexpr uint32_t kLength = (20u << 20) - 1;
  std::vector<uint8_t> stream{0x0a /* encrypted */, kLength >> 24, (kLength >> 16) & 0xff,
                              (kLength >> 8) & 0xff, kLength & 0xff};
  stream.resize(5 + kLength, 0x5a);
  const size_t base = StatusBytes(agent.Pid(), "VmRSS");
  for (int peers : {32, 64}) {
    SCOPED_TRACE(std::to_string(peers) + " peers");
    ResetPeak(agent.Pid());
    std::vector<std::jthread> senders;
    for (int i = 0; i < peers; ++i) {
      senders.emplace_back([&] {
        UniqueFd fd(DialLoopback(gossip_port_));
        for (size_t off = 0; off < stream.size();) {
          ssize_t n = ::send(fd.Get(), stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      });
    }
    senders.clear();
    const size_t peak = StatusBytes(agent.Pid(), "VmHWM");
    std::printf("%d streams: RSS before %zu MiB, peak %zu MiB\n", peers, base >> 20, peak >> 20);
    EXPECT_LT(peak, base + (size_t{64} << 20)) << "before " << base << ", peak " << peak;
    EXPECT_TRUE(HealthCheck().ok());
  }
}

// Clients that stop halfway through their TLS handshake are closed after the same time as
// those that finish it and then say nothing.
TEST_F(GossipAgent, PartialTLSHandshakesAreClosedInTime) {
  auto scheduler = StartScheduler(key_);
  AgentProcess agent(Config(key_));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  // The first 100 bytes of a ClientHello that announces 512.
  std::vector<uint8_t> hello{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  hello.resize(100, 0x42);
  std::vector<UniqueFd> partial;
  for (int i = 0; i < 50; ++i) {
    partial.emplace_back(DialLoopback(grpc_port_));
    ASSERT_EQ(::send(partial.back().Get(), hello.data(), hello.size(), MSG_NOSIGNAL), 100);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually(
      [&] {
        for (const UniqueFd& fd : partial) {
          char byte;
          pollfd p{fd.Get(), POLLIN, 0};
          if (::poll(&p, 1, 0) != 1 || ::recv(fd.Get(), &byte, 1, MSG_DONTWAIT) > 0) return false;
        }
        return true;
      },
      30s));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("50 partial handshakes closed after %.1f s\n", took);
  EXPECT_LT(took, 15.0);
  EXPECT_TRUE(HealthCheck().ok());
}

TEST_F(GossipAgent, JoinsTakesTheAuthorityAndServesWithItsCertificate) {
  auto scheduler = StartScheduler(key_);
  AgentProcess agent(Config(key_));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();

  // The Go member lists the agent under the host's name, with the 70-byte metadata record.
  const std::string meta =
      Hex(*cluster::NodeMeta{cluster::VuzuvivozNode, static_cast<uint16_t>(grpc_port_), false}
               .Encode());
  ASSERT_EQ(meta.size(), 140u);
  ASSERT_TRUE(Eventually([&] { return scheduler->Members().count(Hostname()) == 1; }, 10s));
  EXPECT_EQ(scheduler->Members()[Hostname()],
            "127.0.0.1:" + std::to_string(gossip_port_) + "=" + meta);

  // The authority as received, and a server certificate and key of this node.
  EXPECT_EQ(ReadFile(agent.ConfigDir() + "/ca-cert.pem"), ca_cert_);
  const std::string server_cert = agent.ConfigDir() + "/server-cert.pem";
  ASSERT_TRUE(std::filesystem::exists(server_cert));
  ASSERT_TRUE(std::filesystem::exists(agent.ConfigDir() + "/server-key.pem"));
  for (const char* name : {"ca-cert.pem", "server-cert.pem", "server-key.pem"}) {
    struct stat st;
    ASSERT_EQ(stat((agent.ConfigDir() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto verify =
      RunProgram({"/usr/bin/openssl", "verify", "-CAfile", files_ / "ca.pem", server_cert});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // The certificate the gRPC port presents is that one, and it verifies against the authority.
  auto served = RunProgram({"/usr/bin/openssl", "s_client", "-connect",
                            "127.0.0.1:" + std::to_string(grpc_port_), "-CAfile", files_ / "ca.pem",
                            "-verify_return_error", "-verify_hostname", Hostname()});
  const std::string served_text = served.out + served.err;
  EXPECT_NE(served_text.find("Verify return code: 0 (ok)"), std::string::npos) << served_text;
  const std::regex pem("-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----\n?");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(served_text, m, pem)) << served_text;
  files_.WriteFile("served.pem", m.str(), 0600);
  auto served_verify = RunProgram(
      {"/usr/bin/openssl", "verify", "-CAfile", files_ / "ca.pem", files_ / "served.pem"});
  EXPECT_EQ(served_verify.status, 0) << served_verify.out << served_verify.err;
  EXPECT_EQ(
      RunProgram(
          {"/usr/bin/openssl", "x509", "-in", files_ / "served.pem", "-noout", "-fingerprint"})
          .out,
      RunProgram({"/usr/bin/openssl", "x509", "-in", server_cert, "-noout", "-fingerprint"}).out);

  auto health = HealthCheck();
  EXPECT_TRUE(health.ok()) << health.error_message();

  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A lease that takes resources changes what the node has free: the agent re-announces its
// metadata with the update flag flipped. At stop it leaves the membership.
TEST_F(GossipAgent, AnnouncesResourceChangesAndLeavesAtStop) {
  auto scheduler = StartScheduler(key_);
  AgentProcess agent(Config(key_));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  const auto port = static_cast<uint16_t>(grpc_port_);
  const std::string flag_false =
      Hex(*cluster::NodeMeta{cluster::VuzuvivozNode, port, false}.Encode());
  const std::string flag_true =
      Hex(*cluster::NodeMeta{cluster::VuzuvivozNode, port, true}.Encode());
  ASSERT_TRUE(Eventually([&] { return scheduler->Members().count(Hostname()) == 1; }, 10s));

  namespace gen = ::orbweave::api::v1;
  auto stub = gen::VuzuvivozService::NewStub(
      MutualTLSChannel(grpc_port_, ca_cert_, client_cert_, client_key_));
  gen::LeaseGrantRequest grant;
  grant.set_ttl(60);
  grant.mutable_resource()->mutable_cpu()->set_cores(1);
  grant.mutable_resource()->mutable_cpu()->set_affinity(gen::CPU_AFFINITY_CORE);
  grant.mutable_resource()->mutable_mem()->set_bytes(1 << 20);
  gen::LeaseIDResponse granted;
  size_t mark = scheduler->Mark();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto status = stub->LeaseGrant(&ctx, grant, &granted);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_TRUE(scheduler->WaitPrefix(mark, "EVENT UPDATE " + Hostname() + " " + flag_true))
      << agent.Stderr();

  mark = scheduler->Mark();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    gen::LeaseIDRequest revoke;
    revoke.set_id(granted.id());
    gen::LeaseIDResponse revoked;
    auto status = stub->LeaseRevoke(&ctx, revoke, &revoked);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_TRUE(scheduler->WaitPrefix(mark, "EVENT UPDATE " + Hostname() + " " + flag_false));

  stub.reset();
  mark = scheduler->Mark();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  EXPECT_TRUE(scheduler->WaitPrefix(mark, "EVENT LEAVE " + Hostname(), 5s));
}

TEST_F(GossipAgent, RetriesTheJoinWithBackOffUntilAPeerAnswers) {
  AgentProcess agent(Config(key_));
  // Nobody answers: the agent waits with growing back-off and opens no port meanwhile.
  ASSERT_TRUE(
      Eventually([&] { return CountOf(agent.Stderr(), "joining gossip cluster") >= 3; }, 30s))
      << agent.Stderr();
  EXPECT_FALSE(agent.WaitForPort(grpc_port_, 100ms));
  EXPECT_FALSE(agent.WaitForPort(http_port_, 100ms));

  // Each entry names the coming wait and the failure.
  std::vector<double> waits;
  std::istringstream lines(agent.Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"joining gossip cluster\"") == std::string::npos) continue;
    auto entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << line;
    EXPECT_EQ(entry.value("level", ""), "info") << line;
    EXPECT_EQ(entry.value("error", "").rfind("unable to join gossip peers: ", 0), 0u) << line;
    ASSERT_TRUE(entry.contains("backoff")) << line;
    waits.push_back(entry["backoff"].get<double>());
  }
  ASSERT_GE(waits.size(), 3u);
  // Base waits 0.5 s, 0.75 s, 1.125 s, each drawn from 50 % to 150 % of its base.
  const double base[] = {0.5, 0.75, 1.125};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(waits[i], base[i] * 0.5) << i;
    EXPECT_LE(waits[i], base[i] * 1.5) << i;
  }

  auto scheduler = StartScheduler(key_);
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  auto health = HealthCheck();
  EXPECT_TRUE(health.ok()) << health.error_message();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// The authority handed out at the join is the peer's to write: one the agent cannot read, a
// number beyond a double's range among them, ends start-up with the decoder's error, logged, and
// leaves no certificate behind; so does one beyond what a TLS handshake can name (2,700 copies
// of the certificate, 3 MB, of which every handshake would fail).
TEST_F(GossipAgent, AnUnreadableAuthorityEndsStartUpWithItsError) {
  std::string copies;
  for (int i = 0; i < 2700; ++i) copies += ca_cert_;
  const struct {
    std::string state, error;
  } cases[] = {
      {R"({"cert":1e999})",
       "json: cannot unmarshal number into Go struct field CAPEM.cert of type []uint8"},
      {"5E500", "json: cannot unmarshal number into Go value of type mtls.CAPEM"},
      {R"({"cert":")" + Base64(Bytes(copies)) + R"(","key":")" + Base64(Bytes(ca_key_)) + R"("})",
       "while checking CA certificate: certificate authority of " + std::to_string(copies.size()) +
           " bytes is larger than the limit of 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    files_.WriteFile("ca-state.json", c.state, 0600);
    auto scheduler = StartScheduler(key_);
    AgentProcess agent(Config(key_));
    ASSERT_EQ(agent.Wait(60s), 1) << agent.Stderr();
    const std::string err = agent.Stderr();
    // The last line: a time stamp ("2006/01/02 15:04:05"), then the error.
    const size_t from = err.rfind('\n', err.size() - 2) + 1;
    const std::string last = err.substr(from);
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)")))
        << err;
    EXPECT_EQ(last.substr(std::min<size_t>(20, last.size())), c.error + "\n") << err;
    EXPECT_FALSE(std::filesystem::exists(agent.ConfigDir() + "/server-cert.pem"));
  }
}

TEST_F(GossipAgent, AWrongKeyNeverJoins) {
  auto scheduler = StartScheduler(key_);
  AgentProcess agent(Config(Pattern(32, 10)));
  ASSERT_TRUE(
      Eventually([&] { return CountOf(agent.Stderr(), "joining gossip cluster") >= 2; }, 30s))
      << agent.Stderr();
  EXPECT_EQ(scheduler->Members().size(), 1u);
  EXPECT_FALSE(agent.WaitForPort(grpc_port_, 100ms));
  EXPECT_FALSE(std::filesystem::exists(agent.ConfigDir() + "/server-cert.pem"));
}

}  // namespace
}  // namespace ow::testing
