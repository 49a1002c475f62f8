// The network manager with the real plug-ins (bridge, host-local, portmap, bandwidth) in network
// namespaces of the test's own. The whole program runs in a network namespace of its own, so
// its bridges, iptables rules and ports are apart from every other test's; each test still
// checks that it leaves nothing behind.
#include "internal/pkg/network/network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include "lib/base/process.h"
#include "tests/support/testing.h"

namespace ow::network {
namespace {

using lib::cni::Json;
using ow::testing::ReadFile;
using ow::testing::TempDir;

[[maybe_unused]] const bool kOwnNetwork = ow::testing::EnterNewNetworkNamespace();

constexpr const char* kPlugins = "/usr/lib/cni";

std::string RunTool(std::vector<std::string> argv) {
  Command c;
  c.path = argv[0];
  c.argv = std::move(argv);
  c.out = Stdio::Pipe();
  c.err = Stdio::Stdout();
  auto out = Execute(*Context::Background(), c);
  return out ? out->out : out.error().Text();
}

// Every rule and chain of every table, as iptables-save prints them.
std::string IptablesRules() {
  std::string all;
  for (const char* table : {"nat", "filter", "mangle"}) {
    all += RunTool({"/usr/sbin/iptables-save", "-t", table});
  }
  return all;
}

// The links enslaved to `bridge` (the host ends of container veths); none without a bridge.
// (sysfs shows the host's links, not those of the test's namespace: ip asks netlink.)
std::string BridgeMembers(const std::string& bridge) {
  const std::string out = RunTool({"/usr/sbin/ip", "-o", "link", "show", "master", bridge});
  return out.find("does not exist") != std::string::npos ? "" : out;
}

// Every veth of the test's namespace.
std::string Veths() { return RunTool({"/usr/sbin/ip", "-o", "link", "show", "type", "veth"}); }

// Open descriptors of this process on network namespaces other than its own.
int OpenNamespaceDescriptors() {
  const std::string own = std::filesystem::read_symlink("/proc/self/ns/net").string();
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("net:[", 0) == 0 && target != own) ++count;
  }
  return count;
}

// Files of host-local's store that name the container.
std::vector<std::string> HostLocalLeases(const std::string& data_dir, const std::string& id) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir, ec)) {
    if (e.is_regular_file() && ReadFile(e.path()).find(id) != std::string::npos) {
      found.push_back(e.path().filename());
    }
  }
  return found;
}

bool CanBind(int port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0;
  ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = ow::testing::LoopbackAddress(0);
  ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP listener on 0.0.0.0:`port` inside the namespace of `nsfd`.
UniqueFd ListenIn(int nsfd, int port) {
  UniqueFd out;
  std::thread([&] {
    UniqueFd host(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (::setns(nsfd, CLONE_NEWNET) != 0) return;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd.Get(), 4) == 0) {
      out = std::move(fd);
    }
    ::setns(host.Get(), CLONE_NEWNET);
  }).join();
  return out;
}

// Connects to 127.0.0.1:`port`, and has `listener` accept it and answer: the bytes travel both
// ways. Polls with a deadline: the first packets may meet rules still being written.
std::string RoundTrip(int port, int listener) {
  std::string last;
  UniqueFd c;
  const sockaddr_in a = ow::testing::LoopbackAddress(port);
  if (::ow::testing::Eventually(
          [&] {
            c.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(c.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
              return true;
            }
            last = std::string("connect: ") + std::strerror(errno);
            return false;
          },
          std::chrono::seconds(30), std::chrono::milliseconds(0))) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return "accept timed out";
    UniqueFd s(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (::write(c.Get(), "ping", 4) != 4) return "write failed";
    char buf[8]{};
    if (::read(s.Get(), buf, 4) != 4) return "read in the container failed";
    if (::write(s.Get(), "pong", 4) != 4) return "write in the container failed";
    char back[8]{};
    if (::read(c.Get(), back, 4) != 4) return "read failed";
    return std::string(buf) + "/" + back;
  }
  return last;
}

// Unique names per run and per network: bridges, subnets, containers.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_PROGRAM(std::string(kPlugins) + "/bridge");
    OW_REQUIRE_PROGRAM("/usr/sbin/iptables-save");
    auto m =
        NewManager({WithPluginPath(kPlugins), WithResultDirectory(results_.Path() + "/results")});
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    manager_ = std::move(*m);
  }
  void TearDown() override {
    for (const std::string& br : bridges_) RunTool({"/usr/sbin/ip", "link", "del", br});
  }

  std::string Id(const std::string& what) {
    return fmt::format("owcni-{}-{}-{}", ::getpid(), what, counter_++);
  }
  // A list of bridge + host-local + portmap + bandwidth on a bridge and subnet of its own.
  std::string BridgeList(const std::string& version, bool portmap = true) {
    const int n = networks_++;
    const std::string bridge = fmt::format("owc{}n{}", ::getpid() % 1000000, n);
    bridges_.push_back(bridge);
    const std::string name = "net-" + bridge;
    std::string plugins = fmt::format(
        R"({{"type":"bridge","bridge":"{}","isGateway":true,"ipMasq":false,
            "capabilities":{{"ipRanges":true}},
            "ipam":{{"type":"host-local","dataDir":"{}","ranges":[[{{"subnet":"10.{}.{}.0/24"}}]]}}}})",
        bridge, host_local_.Path(), 100 + n, ::getpid() % 250);
    if (portmap) plugins += R"(,{"type":"portmap","capabilities":{"portMappings":true}})";
    plugins += R"(,{"type":"bandwidth","capabilities":{"bandwidth":true}})";
    return fmt::format(R"({{"cniVersion":"{}","name":"{}","plugins":[{}]}})", version, name,
                       plugins);
  }
  static api::NetworkInterface Interface(const std::string& name, const std::string& config) {
    api::NetworkInterface ni;
    ni.set_name(name);
    ni.set_config(config);
    return ni;
  }
  static void Map(api::NetworkInterface& ni, int host, int container,
                  api::PortMapping::Protocol protocol = api::PortMapping::PROTOCOL_TCP) {
    auto* pm = ni.add_port_mappings();
    pm->set_host_port(host);
    pm->set_container_port(container);
    pm->set_protocol(protocol);
  }
  UniqueFd Namespace() {
    auto fd = manager_->NewNetworkNamespace();
    EXPECT_TRUE(fd.has_value()) << fd.error().Text();
    return fd ? std::move(*fd) : UniqueFd();
  }
  // Nothing of the container is left: rules, addresses, veths, kept results.
  void ExpectGone(const std::string& id) {
    EXPECT_EQ(IptablesRules().find(id), std::string::npos) << IptablesRules();
    EXPECT_EQ(HostLocalLeases(host_local_.Path(), id), std::vector<std::string>{});
    for (const std::string& br : bridges_) {
      // The namespace ends (and its veths with it) a moment after its last holder.
      ::ow::testing::Eventually([&] { return BridgeMembers(br).empty(); }, std::chrono::seconds(30),
                                std::chrono::milliseconds(0));
      EXPECT_EQ(BridgeMembers(br), "") << br;
    }
    EXPECT_EQ(Veths(), "");
    EXPECT_FALSE(std::filesystem::exists(results_.Path() + "/results/" + id));
  }

  TempDir results_, host_local_;
  std::unique_ptr<Manager> manager_;
  std::vector<std::string> bridges_;
  int counter_ = 0;
  int networks_ = 0;
};

TEST_F(NetworkTest, FreshNamespaceHasLoopbackAndDialsFromInside) {
  EXPECT_EQ(manager_->PluginPath(), kPlugins);
  auto dial = manager_->DialFromContainerNamespace("nobody-here", "tcp", "127.0.0.1:80");
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error().Text(),
            "container namespace error: container doesn't have network interfaces");

  UniqueFd ns = Namespace();
  ASSERT_TRUE(ns);
  const int port = FreePort();
  UniqueFd listener = ListenIn(ns.Get(), port);
  ASSERT_TRUE(listener) << "127.0.0.1 is usable in a fresh namespace";
  const std::string id = Id("plain");
  // No interfaces: only an entry that holds the descriptor.
  ASSERT_TRUE(manager_->SetupNetworks(id, ns, {}));
  EXPECT_FALSE(ns) << "the manager owns the descriptor now";
  auto conn = manager_->DialFromContainerNamespace(id, "tcp", fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  UniqueFd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted);
  listener.Reset();
  auto refused = manager_->DialFromContainerNamespace(id, "tcp", fmt::format("127.0.0.1:{}", port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
  auto status = manager_->Status(id);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->interfaces_size(), 0);
  // Namespaces made at the same time by several tasks, each with loopback up.
  std::vector<std::thread> makers;
  std::atomic<int> made{0};
  for (int i = 0; i < 8; ++i) {
    makers.emplace_back([&] {
      auto fd = manager_->NewNetworkNamespace();
      if (fd && ListenIn(fd->Get(), 7000)) ++made;
    });
  }
  for (auto& t : makers) t.join();
  EXPECT_EQ(made, 8);
  EXPECT_EQ(OpenNamespaceDescriptors(), 1);
  ASSERT_TRUE(manager_->CleanupNetworks(id));
  EXPECT_EQ(OpenNamespaceDescriptors(), 0);
  EXPECT_FALSE(manager_->Status(id).has_value());
  EXPECT_TRUE(manager_->CleanupNetworks(id)) << "a second clean-up finds nothing to do";
}

TEST_F(NetworkTest, ContainerJoinsTwoNetworksAndLeavesNothing) {
  const std::string id = Id("two");
  UniqueFd ns = Namespace();
  ASSERT_TRUE(ns);
  const int inner_a = 8080, inner_b = 9090, fixed_host = FreePort();
  UniqueFd listen_a = ListenIn(ns.Get(), inner_a), listen_b = ListenIn(ns.Get(), inner_b);
  ASSERT_TRUE(listen_a && listen_b);

  api::NetworkInterface a = Interface("eth0", BridgeList("1.0.0"));
  Map(a, 0, inner_a);  // a port the system picks
  a.mutable_bandwidth()->set_ingress_rate(100'000'000);
  a.mutable_bandwidth()->set_ingress_burst(10'000'000);
  a.mutable_bandwidth()->set_egress_rate(100'000'000);
  a.mutable_bandwidth()->set_egress_burst(10'000'000);
  api::NetworkInterface b = Interface("eth1", BridgeList("0.4.0"));
  Map(b, fixed_host, inner_b);
  Map(b, fixed_host, inner_b, api::PortMapping::PROTOCOL_UDP);  // one number, two protocols

  auto ok = manager_->SetupNetworks(id, ns, {a, b});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto status = manager_->Status(id);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->interfaces_size(), 2);
  const auto& sa = status->interfaces(0);
  const auto& sb = status->interfaces(1);
  EXPECT_EQ(sa.name(), "eth0");
  EXPECT_EQ(sb.name(), "eth1");
  // The 1.0.0 result carries no address versions: the IPv4 address is listed all the same.
  ASSERT_EQ(sa.ipv4_size(), 1) << status->DebugString();
  EXPECT_EQ(sa.ipv4(0).rfind(fmt::format("10.{}.{}.", 100 + 0, ::getpid() % 250), 0), 0u)
      << sa.ipv4(0);
  EXPECT_EQ(sa.ipv4(0).substr(sa.ipv4(0).size() - 3), "/24");
  ASSERT_EQ(sb.ipv4_size(), 1);
  EXPECT_EQ(sa.ipv6_size() + sb.ipv6_size(), 0);
  ASSERT_EQ(sa.port_mappings_size(), 1);
  const int random_host = static_cast<int>(sa.port_mappings(0).host_port());
  EXPECT_GT(random_host, 0);
  EXPECT_EQ(sa.port_mappings(0).container_port(), static_cast<uint32_t>(inner_a));
  EXPECT_EQ(sa.port_mappings(0).protocol(), api::PortMapping::PROTOCOL_TCP);
  ASSERT_EQ(sb.port_mappings_size(), 2);
  EXPECT_EQ(sb.port_mappings(0).host_port(), static_cast<uint32_t>(fixed_host));
  EXPECT_EQ(sb.port_mappings(1).protocol(), api::PortMapping::PROTOCOL_UDP);
  EXPECT_TRUE(manager_->IsPortUsed("tcp", random_host));
  EXPECT_TRUE(manager_->IsPortUsed("tcp", fixed_host));
  EXPECT_TRUE(manager_->IsPortUsed("udp", fixed_host));

  // The rules name the container, host-local holds its addresses, the results are kept.
  EXPECT_NE(IptablesRules().find(id), std::string::npos);
  EXPECT_EQ(HostLocalLeases(host_local_.Path(), id).size(), 2u);
  EXPECT_FALSE(BridgeMembers(bridges_[0]).empty());
  EXPECT_FALSE(BridgeMembers(bridges_[1]).empty());
  EXPECT_NE(Veths(), "");
  struct stat st {};
  ASSERT_EQ(::stat((results_.Path() + "/results/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(RunTool({"/usr/sbin/tc", "qdisc", "show"}).find("tbf"), std::string::npos);

  // The mapped host ports on 127.0.0.1 reach the listeners inside.
  EXPECT_EQ(RoundTrip(random_host, listen_a.Get()), "ping/pong");
  EXPECT_EQ(RoundTrip(fixed_host, listen_b.Get()), "ping/pong");
  // The agent dials the container's own loopback address from inside.
  auto conn = manager_->DialFromContainerNamespace(id, "tcp", fmt::format("127.0.0.1:{}", inner_a));
  EXPECT_TRUE(conn.has_value());

  // A second container cannot take the ports the first holds.
  UniqueFd ns2 = Namespace();
  api::NetworkInterface c = Interface("eth0", BridgeList("1.0.0"));
  Map(c, fixed_host, 80);
  auto clash = manager_->SetupNetworks(Id("clash"), ns2, {c});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Text(),
            fmt::format("could not use tcp port {}: already used", fixed_host));
  EXPECT_TRUE(ns2);

  listen_a.Reset();
  listen_b.Reset();
  conn = Result<UniqueFd>(UniqueFd());
  ASSERT_TRUE(manager_->CleanupNetworks(id));
  EXPECT_FALSE(manager_->IsPortUsed("tcp", random_host));
  EXPECT_FALSE(manager_->IsPortUsed("tcp", fixed_host));
  EXPECT_FALSE(manager_->IsPortUsed("udp", fixed_host));
  ns2.Reset();
  EXPECT_EQ(OpenNamespaceDescriptors(), 0);
  ExpectGone(id);
}

// Every result version the real plug-ins speak gives the address in the status.
TEST_F(NetworkTest, EveryResultVersionListsTheAddress) {
  for (const char* version : {"0.3.0", "0.3.1", "0.4.0", "1.0.0"}) {
    const std::string id = Id("version");
    UniqueFd ns = Namespace();
    auto ok = manager_->SetupNetworks(id, ns, {Interface("eth0", BridgeList(version))});
    ASSERT_TRUE(ok.has_value()) << version << ": " << ok.error().Text();
    auto status = manager_->Status(id);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->interfaces_size(), 1);
    EXPECT_EQ(status->interfaces(0).ipv4_size(), 1) << version << " " << status->DebugString();
    EXPECT_EQ(status->interfaces(0).ipv6_size(), 0) << version;
    ASSERT_TRUE(manager_->CleanupNetworks(id)) << version;
    ExpectGone(id);
  }
}

TEST_F(NetworkTest, RefusedPortsLeaveEveryPortFree) {
  const int p1 = FreePort(), p2 = FreePort(), held_port = FreePort(), agent_port = FreePort();
  auto m = NewManager({WithPluginPath(kPlugins), WithResultDirectory(results_.Path() + "/results"),
                       WithAgentPorts({{"tcp", agent_port}})});
  ASSERT_TRUE(m.has_value());
  manager_ = std::move(*m);
  // Another program's listener on 127.0.0.1.
  UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = ow::testing::LoopbackAddress(held_port);
  ASSERT_EQ(::bind(held.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held.Get(), 1), 0);

  const std::string with_ports = BridgeList("1.0.0");
  const std::string without_ports = BridgeList("1.0.0", false);
  const std::string list_name = Json::parse(without_ports)["name"];
  using P = api::PortMapping;
  struct Case {
    std::string what;
    std::string config;
    std::vector<std::tuple<int, int, P::Protocol>> maps;
    std::string error;
  } cases[] = {
      {"port used twice",
       with_ports,
       {{p1, 80, P::PROTOCOL_TCP}, {p1, 81, P::PROTOCOL_TCP}},
       fmt::format("could not use tcp port {}: already used", p1)},
      {"port held by a listener",
       with_ports,
       {{p1, 80, P::PROTOCOL_TCP}, {held_port, 81, P::PROTOCOL_TCP}},
       fmt::format("could not use tcp port {0}: listen tcp :{0}: bind: address already in use",
                   held_port)},
      {"no portMappings capability",
       without_ports,
       {{p1, 80, P::PROTOCOL_UDP}},
       list_name + " network doesn't have portMappings capability"},
      {"unknown protocol",
       with_ports,
       {{p1, 80, P::PROTOCOL_TCP}, {p2, 81, P::PROTOCOL_UNSPECIFIED}},
       "unknown port mapping protocol 0"},
      {"container port 0",
       with_ports,
       {{p1, 80, P::PROTOCOL_TCP}, {p2, 0, P::PROTOCOL_TCP}},
       "container port must be greater than 0"},
      {"host port too large",
       with_ports,
       {{p1, 80, P::PROTOCOL_TCP}, {70000, 81, P::PROTOCOL_TCP}},
       "host port 70000 is out of range 1-65535"},
      {"container port too large",
       with_ports,
       {{p1, 70000, P::PROTOCOL_TCP}},
       "container port 70000 is out of range 1-65535"},
      {"the agent's own port",
       with_ports,
       {{p1, 80, P::PROTOCOL_TCP}, {agent_port, 81, P::PROTOCOL_TCP}},
       fmt::format("could not use tcp port {}: used by the agent", agent_port)},
  };
  for (const Case& c : cases) {
    UniqueFd ns = Namespace();
    api::NetworkInterface first = Interface("eth0", with_ports);
    Map(first, p2, 80, P::PROTOCOL_UDP);  // reserved by an earlier interface of the call
    api::NetworkInterface ni = Interface("eth1", c.config);
    for (const auto& [host, container, protocol] : c.maps) Map(ni, host, container, protocol);
    auto ok = manager_->SetupNetworks(Id("ports"), ns, {first, ni});
    ASSERT_FALSE(ok.has_value()) << c.what;
    EXPECT_EQ(ok.error().Text(), c.error) << c.what;
    EXPECT_TRUE(ns) << c.what << ": the descriptor stays with the caller";
    for (int port : {p1, p2, held_port, agent_port}) {
      EXPECT_FALSE(manager_->IsPortUsed("tcp", port)) << c.what << " " << port;
      EXPECT_FALSE(manager_->IsPortUsed("udp", port)) << c.what << " " << port;
    }
    EXPECT_TRUE(CanBind(p1) && CanBind(p2)) << c.what << ": no listener stays open";
  }
  EXPECT_TRUE(std::filesystem::is_empty(results_.Path() + "/results"));
  EXPECT_EQ(IptablesRules().find("owcni"), std::string::npos);
}

// The kernel's bound for the bandwidth plug-in's token bucket, on both sides of it: a burst of
// 8000 bits lasts a microsecond at 8e9 bits/s (taken by the plug-in and the kernel), and less
// at 8e9+8 (refused before any plug-in runs, where the kernel would answer EINVAL).
TEST_F(NetworkTest, BandwidthAtTheKernelsBound) {
  for (const uint64_t rate : {uint64_t{8'000'000'000}, uint64_t{8'000'000'008}}) {
    SCOPED_TRACE(rate);
    const std::string id = Id("bound");
    UniqueFd ns = Namespace();
    api::NetworkInterface ni = Interface("eth0", BridgeList("1.0.0", false));
    ni.mutable_bandwidth()->set_egress_rate(rate);
    ni.mutable_bandwidth()->set_egress_burst(8000);
    auto ok = manager_->SetupNetworks(id, ns, {ni});
    if (rate == 8'000'000'000) {
      ASSERT_TRUE(ok.has_value()) << ok.error().Text();
      ASSERT_TRUE(manager_->CleanupNetworks(id));
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().Text(),
                "bandwidth: an egress burst of 8000 bits lasts less than the microsecond the "
                "kernel needs at egress rate 8000000008");
      ns.Reset();
    }
    ExpectGone(id);
  }
}

// Stand-in plug-ins beside the real ones: a recorder and one that fails its ADD.
class StandInTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    const std::string out = out_.Path();
    // Records each call; answers ADD with an IPv4 and an IPv6 address in a 1.0.0 result.
    dir_.WriteFile("recorder",
                   "#!/bin/sh\nn=$(basename $0)\ncat > " + out + "/$CNI_COMMAND.$n.stdin\n" +
                       "echo \"$CNI_ARGS\" > " + out + "/$CNI_COMMAND.$n.args\n" +
                       "echo \"$CNI_COMMAND $n\" >> " + out + "/calls\n" +
                       "[ $CNI_COMMAND = ADD ] && printf '{\"cniVersion\":\"1.0.0\",\"ips\":"
                       "[{\"address\":\"10.1.7.7/16\"},{\"address\":\"fd00:1::7/64\"}]}'\n"
                       "exit 0\n",
                   0755);
    ::link((dir_ / "recorder").c_str(), (dir_ / "recorder2").c_str());
    dir_.WriteFile("failer",
                   "#!/bin/sh\necho \"$CNI_COMMAND failer\" >> " + out + "/calls\n" +
                       "[ $CNI_COMMAND = ADD ] || exit 0\n"
                       "echo '{\"code\":7,\"msg\":\"stand-in refuses\"}'\nexit 1\n",
                   0755);
  }
  // A DEL that fails while the file "fail-del" exists.
  void WriteFlaky() {
    const std::string out = out_.Path();
    dir_.WriteFile("flaky",
                   "#!/bin/sh\necho \"$CNI_COMMAND flaky\" >> " + out + "/calls\n" +
                       "if [ $CNI_COMMAND = DEL ] && [ -e " + out + "/fail-del ]; then\n" +
                       "  echo '{\"code\":11,\"msg\":\"cannot delete now\"}'; exit 1\nfi\n" +
                       "[ $CNI_COMMAND = ADD ] && printf '{\"cniVersion\":\"1.0.0\",\"ips\":"
                       "[{\"address\":\"10.1.7.8/16\"}]}'\n"
                       "exit 0\n",
                   0755);
  }
  std::string StandIn(const std::string& type, const std::string& caps = "{}") {
    return fmt::format(
        R"({{"cniVersion":"1.0.0","name":"net-{}","plugins":[{{"type":"{}","capabilities":{}}}]}})",
        type, type, caps);
  }
  TempDir dir_, out_;
};

TEST_F(StandInTest, RollbackDeletesTheFailingNetworkAndThoseBefore) {
  const std::string id = Id("rollback");
  UniqueFd ns = Namespace();
  const int port = FreePort();
  api::NetworkInterface first = Interface("eth0", BridgeList("1.0.0"));
  Map(first, port, 80);
  api::NetworkInterface second = Interface("eth1", StandIn("failer"));
  second.set_cni_plugin_dir(dir_.Path());
  api::NetworkInterface third = Interface("eth2", StandIn("recorder"));
  third.set_cni_plugin_dir(dir_.Path());

  auto ok = manager_->SetupNetworks(id, ns, {first, second, third});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Text(), "plugin type=\"failer\" failed (add): stand-in refuses");
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD failer\nDEL failer\n");
  // The first network was attached (its bridge stays, as the plug-in leaves it) and deleted.
  EXPECT_EQ(RunTool({"/usr/sbin/ip", "-o", "link", "show", bridges_[0]}).find("does not exist"),
            std::string::npos);
  EXPECT_TRUE(ns);
  EXPECT_FALSE(manager_->IsPortUsed("tcp", port));
  EXPECT_TRUE(CanBind(port));
  EXPECT_FALSE(manager_->Status(id).has_value());
  ns.Reset();
  ExpectGone(id);
}

TEST_F(StandInTest, RangesArgumentsAndBandwidthReachThePlugins) {
  const std::string id = Id("args");
  UniqueFd ns = Namespace();
  api::NetworkInterface ni = Interface(
      "net0", StandIn("recorder", R"({"ipRanges":true,"bandwidth":true,"portMappings":true})"));
  ni.set_cni_plugin_dir(dir_.Path());
  ni.set_ip_range("10.1.2.3/16");
  ni.mutable_bandwidth();  // all four values 0
  (*ni.mutable_cni_args())["IgnoreUnknown"] = "1";
  (*ni.mutable_cni_args())["K8S_POD_NAME"] = "web";
  const int port = FreePort();
  Map(ni, port, 80, api::PortMapping::PROTOCOL_UDP);
  // One without capabilities: it gets none of the values.
  api::NetworkInterface plain = Interface("net1", StandIn("recorder2"));
  plain.set_cni_plugin_dir(dir_.Path());
  plain.set_ip_range("fd00:1:2::5/48");

  auto refused = manager_->SetupNetworks(id, ns, {ni, plain});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "net-recorder2 network doesn't have ipRanges capability");
  plain.clear_ip_range();

  auto ok = manager_->SetupNetworks(id, ns, {ni, plain});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  const Json in = Json::parse(ReadFile(out_ / "ADD.recorder.stdin"));
  EXPECT_EQ(in["runtimeConfig"]["ipRanges"], Json::parse(R"([[{"subnet":"10.1.0.0/16"}]])"));
  EXPECT_EQ(in["runtimeConfig"]["bandwidth"],
            Json::parse(R"({"ingressRate":0,"ingressBurst":0,"egressRate":0,"egressBurst":0})"));
  EXPECT_EQ(
      in["runtimeConfig"]["portMappings"],
      Json::parse(fmt::format(R"([{{"hostPort":{},"containerPort":80,"protocol":"udp"}}])", port)));
  const std::string args = ReadFile(out_ / "ADD.recorder.args");
  EXPECT_TRUE(args == "IgnoreUnknown=1;K8S_POD_NAME=web\n" ||
              args == "K8S_POD_NAME=web;IgnoreUnknown=1\n")
      << args;
  EXPECT_FALSE(Json::parse(ReadFile(out_ / "ADD.recorder2.stdin")).contains("runtimeConfig"));

  auto status = manager_->Status(id);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->interfaces_size(), 2);
  EXPECT_EQ(status->interfaces(0).name(), "net0");
  EXPECT_EQ(status->interfaces(0).ipv4(0), "10.1.7.7/16");
  EXPECT_EQ(status->interfaces(0).ipv6(0), "fd00:1::7/64");
  EXPECT_EQ(status->interfaces(0).port_mappings(0).host_port(), static_cast<uint32_t>(port));

  ASSERT_TRUE(manager_->CleanupNetworks(id));
  // DEL in request order, each with the kept result.
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD recorder\nADD recorder2\nDEL recorder\nDEL recorder2\n");
  EXPECT_EQ(Json::parse(ReadFile(out_ / "DEL.recorder.stdin"))["prevResult"]["ips"][1]["address"],
            "fd00:1::7/64");
}

TEST_F(StandInTest, FailedDeleteKeepsPortsAndRecordForASecondCall) {
  WriteFlaky();
  const std::string id = Id("flaky");
  UniqueFd ns = Namespace();
  const int port = FreePort();
  api::NetworkInterface ni = Interface("eth0", StandIn("flaky", R"({"portMappings":true})"));
  ni.set_cni_plugin_dir(dir_.Path());
  Map(ni, port, 80);
  ASSERT_TRUE(manager_->SetupNetworks(id, ns, {ni}));
  out_.WriteFile("fail-del", "");

  auto failed = manager_->CleanupNetworks(id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "plugin type=\"flaky\" failed (del): cannot delete now");
  // Still attached as far as anyone knows: the port stays held, the record stays.
  EXPECT_TRUE(manager_->IsPortUsed("tcp", port));
  EXPECT_TRUE(manager_->Status(id).has_value());
  EXPECT_TRUE(std::filesystem::exists(results_.Path() + "/results/" + id));
  EXPECT_EQ(OpenNamespaceDescriptors(), 1);

  ::unlink((out_ / "fail-del").c_str());
  ASSERT_TRUE(manager_->CleanupNetworks(id));
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD flaky\nDEL flaky\nDEL flaky\n");
  EXPECT_FALSE(manager_->IsPortUsed("tcp", port));
  EXPECT_FALSE(std::filesystem::exists(results_.Path() + "/results/" + id));
  EXPECT_EQ(OpenNamespaceDescriptors(), 0);
}

// The start-up clean-up of a kept result whose last plug-in fails its DEL: the bridge before it
// still gives its address back, and the record stays for the next start, which finishes it.
TEST_F(StandInTest, StartUpCleanUpDeletesPastAFailingPluginAndKeepsTheRecord) {
  WriteFlaky();
  const std::string id = Id("kept");
  UniqueFd ns = Namespace();
  Json config = Json::parse(BridgeList("1.0.0", false));
  config["plugins"].push_back(Json{{"type", "flaky"}});
  api::NetworkInterface ni = Interface("eth0", config.dump());
  ni.set_cni_plugin_dir(dir_.Path());
  ASSERT_TRUE(manager_->SetupNetworks(id, ns, {ni}));
  ASSERT_EQ(HostLocalLeases(host_local_.Path(), id).size(), 1u);
  out_.WriteFile("fail-del", "");

  // Another manager on the same results: an agent started after this one ended.
  auto restarted =
      NewManager({WithPluginPath(kPlugins), WithResultDirectory(results_.Path() + "/results")});
  ASSERT_TRUE(restarted.has_value());
  auto failed = (*restarted)->CleanupKeptNetworks();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "1 error occurred:\n\t* container " + id +
                ": plugin type=\"flaky\" failed (del): cannot delete now\n\n");
  EXPECT_EQ(HostLocalLeases(host_local_.Path(), id), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(results_.Path() + "/results/" + id));

  ::unlink((out_ / "fail-del").c_str());
  ASSERT_TRUE((*restarted)->CleanupKeptNetworks());
  EXPECT_FALSE(std::filesystem::exists(results_.Path() + "/results/" + id));
  ASSERT_TRUE(manager_->CleanupNetworks(id));
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD flaky\nDEL flaky\nDEL flaky\nDEL flaky\n");
  EXPECT_EQ(OpenNamespaceDescriptors(), 0);
  ExpectGone(id);
}

TEST_F(StandInTest, TimedOutAddIsDeletedAndItsPortsFreed) {
  dir_.WriteFile("sleeper",
                 "#!/bin/sh\necho \"$CNI_COMMAND sleeper\" >> " + out_.Path() + "/calls\n" +
                     "[ $CNI_COMMAND = ADD ] && exec sleep 100\nexit 0\n",
                 0755);
  auto m = NewManager({WithPluginPath(kPlugins), WithResultDirectory(results_.Path() + "/results"),
                       WithExecTimeout(std::chrono::milliseconds(500))});
  ASSERT_TRUE(m.has_value());
  const std::string id = Id("slow");
  UniqueFd ns = Namespace();
  const int port = FreePort();
  api::NetworkInterface ni = Interface("eth0", StandIn("sleeper", R"({"portMappings":true})"));
  ni.set_cni_plugin_dir(dir_.Path());
  Map(ni, port, 80);
  const auto start = std::chrono::steady_clock::now();
  auto ok = (*m)->SetupNetworks(id, ns, {ni});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Text(), "plugin type=\"sleeper\" failed (add): context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD sleeper\nDEL sleeper\n");
  EXPECT_FALSE((*m)->IsPortUsed("tcp", port));
  EXPECT_TRUE(CanBind(port));
  EXPECT_TRUE(std::filesystem::is_empty(results_.Path() + "/results"));
}

// The ADDs spent most of the set-up's time when the second one fails: the rollback's DELs get
// a deadline of their own, so the first network is still deleted (with its record).
TEST_F(StandInTest, ARollbackAfterTheSetUpsDeadlineStillDeletes) {
  const std::string out = out_.Path();
  // ADD takes 2 s of the 3 s; DEL takes 1.5 s, more than what is left of them.
  dir_.WriteFile("slow",
                 "#!/bin/sh\n[ $CNI_COMMAND = ADD ] && sleep 2 && echo 'ADD slow' >> " + out +
                     "/calls && printf '{\"cniVersion\":\"1.0.0\"}' && exit 0\n"
                     "[ $CNI_COMMAND = DEL ] && sleep 1.5\necho \"$CNI_COMMAND slow\" >> " +
                     out + "/calls\nexit 0\n",
                 0755);
  auto m = NewManager({WithPluginPath(kPlugins), WithResultDirectory(results_.Path() + "/results"),
                       WithExecTimeout(std::chrono::seconds(3))});
  ASSERT_TRUE(m.has_value());
  const std::string id = Id("late");
  UniqueFd ns = Namespace();
  api::NetworkInterface first = Interface("eth0", StandIn("slow"));
  first.set_cni_plugin_dir(dir_.Path());
  api::NetworkInterface second = Interface("eth1", StandIn("failer"));
  second.set_cni_plugin_dir(dir_.Path());
  auto ok = (*m)->SetupNetworks(id, ns, {first, second});
  ASSERT_FALSE(ok.has_value());
  // Every DEL got through: the ADD's error is the call's.
  EXPECT_EQ(ok.error().Text(), "plugin type=\"failer\" failed (add): stand-in refuses");
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD slow\nADD failer\nDEL failer\nDEL slow\n");
  EXPECT_TRUE(std::filesystem::is_empty(results_.Path() + "/results"));
}

// Each DEL of a rollback has the whole deadline of its own: three networks whose DELs take 1 s
// each under a 2 s deadline are all deleted (one deadline for all would leave the last). A
// plug-in that hangs at ADD and at DEL is named for its ADD first.
TEST_F(StandInTest, EachDeleteOfARollbackHasItsOwnDeadline) {
  const std::string out = out_.Path();
  dir_.WriteFile(
      "slowdel",
      "#!/bin/sh\n[ $CNI_COMMAND = DEL ] && sleep 1\necho \"$CNI_COMMAND slowdel\" >> " + out +
          "/calls\n[ $CNI_COMMAND = ADD ] && printf '{\"cniVersion\":\"1.0.0\"}'\n" + "exit 0\n",
      0755);
  dir_.WriteFile(
      "hung", "#!/bin/sh\necho \"$CNI_COMMAND hung\" >> " + out + "/calls\nexec sleep 100\n", 0755);
  auto m = NewManager({WithPluginPath(kPlugins), WithResultDirectory(results_.Path() + "/results"),
                       WithExecTimeout(std::chrono::seconds(2))});
  ASSERT_TRUE(m.has_value());
  std::vector<api::NetworkInterface> wanted;
  for (const char* name : {"eth0", "eth1", "eth2", "eth3"}) {
    wanted.push_back(Interface(name, StandIn(wanted.size() < 3 ? "slowdel" : "failer")));
    wanted.back().set_cni_plugin_dir(dir_.Path());
  }
  UniqueFd ns = Namespace();
  auto ok = (*m)->SetupNetworks(Id("budget"), ns, wanted);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Text(), "plugin type=\"failer\" failed (add): stand-in refuses");
  EXPECT_EQ(ReadFile(out_ / "calls"),
            "ADD slowdel\nADD slowdel\nADD slowdel\nADD failer\nDEL failer\nDEL slowdel\n"
            "DEL slowdel\nDEL slowdel\n");
  EXPECT_TRUE(std::filesystem::is_empty(results_.Path() + "/results"));

  ::unlink((out_ / "calls").c_str());
  const std::string id = Id("hung");
  api::NetworkInterface hung = Interface("eth0", StandIn("hung"));
  hung.set_cni_plugin_dir(dir_.Path());
  auto failed = (*m)->SetupNetworks(id, ns, {hung});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "plugin type=\"hung\" failed (add): context deadline exceeded; and the networks it "
            "attached could not be deleted: plugin type=\"hung\" failed (del): context deadline "
            "exceeded");
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD hung\nDEL hung\n");
  // Kept for the next start, which this test is not.
  ::unlink((results_.Path() + "/results/" + id).c_str());
}

// A kept record of names the plug-ins refuse (they refuse them at ADD as at DEL, so nothing of
// it was ever attached) is dropped at the next start, not tried; a good one beside it is deleted.
TEST_F(StandInTest, KeptNetworksOfNamesThePluginsRefuseAreDropped) {
  const std::string results = results_.Path() + "/results";
  const auto keep = [&](const std::string& id, const std::string& config,
                        const std::string& ifname) {
    const Json network{{"pluginDirs", {dir_.Path()}},
                       {"config", config},
                       {"ifname", ifname},
                       {"netns", ""},
                       {"args", Json::array()},
                       {"capabilityArgs", Json::object()},
                       {"result", Json{{"cniVersion", "1.0.0"}}}};
    results_.WriteFile("results/" + id,
                       Json{{"containerID", id}, {"netnsID", ""}, {"networks", {network}}}.dump());
  };
  const std::string bad_name = Id("name"), bad_ifname = Id("ifname"), good = Id("good");
  keep(bad_name, R"({"cniVersion":"1.0.0","name":"../../x","plugins":[{"type":"recorder"}]})",
       "eth0");
  keep(bad_ifname, StandIn("recorder"), "a\u3000b");
  keep(good, StandIn("recorder"), "eth0");
  auto restarted = NewManager({WithPluginPath(kPlugins), WithResultDirectory(results)});
  ASSERT_TRUE(restarted.has_value());
  auto cleaned = (*restarted)->CleanupKeptNetworks();
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().Text();
  EXPECT_EQ(ReadFile(out_ / "calls"), "DEL recorder\n");
  EXPECT_TRUE(std::filesystem::is_empty(results));
}

// A plug-in that fails its ADD and then its DEL: the set-up fails with the DEL's error and its
// record stays for the next start; each start tries it once more, and after kCleanupTries it is
// kept aside and not tried again. Moved back once the plug-in is mended, the next start
// deletes it (the operator's way, as the README gives it).
TEST_F(StandInTest, ARecordWhoseDeleteKeepsFailingIsKeptAside) {
  const std::string out = out_.Path();
  dir_.WriteFile("broken",
                 "#!/bin/sh\necho \"$CNI_COMMAND broken\" >> " + out + "/calls\n" +
                     "[ $CNI_COMMAND = DEL ] && [ ! -e " + out + "/fail-del ] && exit 0\n" +
                     "echo '{\"code\":11,\"msg\":\"broken plug-in\"}'\nexit 1\n",
                 0755);
  out_.WriteFile("fail-del", "");
  const std::string id = Id("broken");
  const std::string results = results_.Path() + "/results";
  UniqueFd ns = Namespace();
  api::NetworkInterface ni = Interface("eth0", StandIn("broken"));
  ni.set_cni_plugin_dir(dir_.Path());
  auto ok = manager_->SetupNetworks(id, ns, {ni});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Text(),
            "plugin type=\"broken\" failed (add): broken plug-in; and the networks it attached "
            "could not be deleted: plugin type=\"broken\" failed (del): broken plug-in");
  EXPECT_FALSE(manager_->Status(id).has_value());
  ASSERT_TRUE(std::filesystem::exists(results + "/" + id));

  // Agents started one after another on the same results.
  auto start = [&]() -> Result<void> {
    auto restarted = NewManager({WithPluginPath(kPlugins), WithResultDirectory(results)});
    EXPECT_TRUE(restarted.has_value());
    return restarted ? (*restarted)->CleanupKeptNetworks() : Fail("no manager");
  };
  for (int tries = 1; tries <= kCleanupTries; ++tries) {
    SCOPED_TRACE(tries);
    auto failed = start();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(),
              "1 error occurred:\n\t* container " + id +
                  ": plugin type=\"broken\" failed (del): broken plug-in\n\n");
    EXPECT_EQ(std::filesystem::exists(results + "/" + id), tries < kCleanupTries);
  }
  const std::string aside = results + "/" + std::string(kKeptAside) + "/" + id;
  ASSERT_TRUE(std::filesystem::exists(aside));
  EXPECT_EQ(Json::parse(ReadFile(aside))["networks"][0]["ifname"], "eth0");
  const std::string tried = "ADD broken\nDEL broken\nDEL broken\nDEL broken\nDEL broken\n";
  EXPECT_EQ(ReadFile(out_ / "calls"), tried);
  // Kept aside: no start tries it again.
  EXPECT_TRUE(start().has_value());
  EXPECT_EQ(ReadFile(out_ / "calls"), tried);

  ::unlink((out_ / "fail-del").c_str());
  std::filesystem::rename(aside, results + "/" + id);
  EXPECT_TRUE(start().has_value());
  EXPECT_EQ(ReadFile(out_ / "calls"), tried + "DEL broken\n");
  EXPECT_FALSE(std::filesystem::exists(results + "/" + id));
  ns.Reset();
}

TEST_F(StandInTest, RefusedRequests) {
  TempDir writable;
  ASSERT_EQ(::chmod(writable.Path().c_str(), 0777), 0);
  TempDir foreign;
  ASSERT_EQ(::chown(foreign.Path().c_str(), ow::testing::kUnprivilegedId, 0), 0);
  const std::string recorder = StandIn("recorder");
  struct Case {
    std::string what, id, config, plugin_dir, arg_key, arg_value, error;
  } cases[] = {
      {"empty id", "", recorder, "", "", "", "empty container ID"},
      {"id with a slash", "../x", recorder, "", "", "", "invalid container ID \"../x\""},
      {"not a list", "c1", "", "", "", "", "error parsing configuration list: "},
      {"type with a slash", "c1",
       R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"../../bin/sh"}]})", "", "", "",
       "error parsing configuration list: invalid plugin type \"../../bin/sh\""},
      {"relative plug-in dir", "c1", recorder, "lib/cni", "", "",
       "cni_plugin_dir \"lib/cni\" is not an absolute path"},
      {"missing plug-in dir", "c1", recorder, "/nonexistent/cni", "", "",
       "cni_plugin_dir \"/nonexistent/cni\": no such file or directory"},
      {"plug-in dir writable by all", "c1", recorder, writable.Path(), "", "",
       "cni_plugin_dir \"" + writable.Path() +
           "\" must be owned by root and writable only by root"},
      {"plug-in dir of another user", "c1", recorder, foreign.Path(), "", "",
       "cni_plugin_dir \"" + foreign.Path() + "\" must be owned by root and writable only by root"},
      {"argument key with =", "c1", recorder, dir_.Path(), "A=B", "1",
       "invalid CNI argument key \"A=B\""},
      {"argument value with ;", "c1", recorder, dir_.Path(), "A", "1;B=2",
       "invalid CNI argument value \"1;B=2\" for key \"A\""},
      {"bad ip range", "c1", recorder, dir_.Path(), "", "", "invalid CIDR address: 10.1.2.3"},
  };
  for (const Case& c : cases) {
    UniqueFd ns = Namespace();
    api::NetworkInterface ni = Interface("eth0", c.config);
    ni.set_cni_plugin_dir(c.plugin_dir);
    if (!c.arg_key.empty()) (*ni.mutable_cni_args())[c.arg_key] = c.arg_value;
    if (c.what == "bad ip range") ni.set_ip_range("10.1.2.3");
    auto ok = manager_->SetupNetworks(c.id, ns, {ni});
    ASSERT_FALSE(ok.has_value()) << c.what;
    EXPECT_EQ(ok.error().Text().substr(0, c.error.size()), c.error) << c.what;
    EXPECT_TRUE(ns);
  }
  EXPECT_EQ(ReadFile(out_ / "calls"), "") << "no plug-in ran";
}

// What the plan can tell the plug-ins would refuse (at ADD and at DEL alike, so that a network
// set up with it could never be deleted) is refused before anything is made: InvalidArgument,
// no plug-in run, no record, no port reserved or bound, no descriptor opened, the namespace
// still the caller's. 20,000 host ports among them.
TEST_F(StandInTest, PlanRefusals) {
  const std::string bridge = BridgeList("1.0.0");
  const std::string recorder = StandIn("recorder", R"({"ipRanges":true,"portMappings":true})");
  Json long_name = Json::parse(StandIn("recorder"));
  long_name["name"] = std::string(256, 'n');
  const int first_port = FreePort();
  using Edit = std::function<void(api::NetworkInterface&)>;
  const auto arg = [](std::string key, std::string value) -> Edit {
    return [=](api::NetworkInterface& ni) { (*ni.mutable_cni_args())[key] = value; };
  };
  const auto ports = [&](int count) -> Edit {
    return [=](api::NetworkInterface& ni) {
      for (int i = 0; i < count; ++i) Map(ni, 0, 1 + i);
    };
  };
  const auto range = [](std::string cidr) -> Edit {
    return [=](api::NetworkInterface& ni) { ni.set_ip_range(cidr); };
  };
  struct Case {
    std::string what, ifname, config;
    Edit edit;
    std::string error;
  } cases[] = {
      {"a network name of 256 bytes", "eth0", long_name.dump(), nullptr,
       "invalid network name \"" + std::string(32, 'n') + "[192 bytes cut]" + std::string(32, 'n') +
           "\": longer than 255 bytes"},
      {"an unknown key without IgnoreUnknown", "eth0", bridge, arg("K8S_POD_NAME", "web"),
       "cni_args: host-local refuses the unknown key \"K8S_POD_NAME\" unless IgnoreUnknown is "
       "true"},
      {"an unknown key with IgnoreUnknown false", "eth0", bridge,
       [](api::NetworkInterface& ni) {
         (*ni.mutable_cni_args())["IgnoreUnknown"] = "0";
         (*ni.mutable_cni_args())["MAC"] = "x";
       },
       "cni_args: host-local refuses the unknown key \"MAC\" unless IgnoreUnknown is true"},
      {"a bad IP", "eth0", bridge, arg("IP", "10.1.2.300"),
       "cni_args: IP \"10.1.2.300\" is not an IP address, which host-local takes"},
      {"a bad prefix length", "eth0", bridge, arg("IP", "10.1.2.3/33"),
       "cni_args: IP \"10.1.2.3/33\" is not an IP address, which host-local takes"},
      {"IgnoreUnknown maybe", "eth0", bridge, arg("IgnoreUnknown", "maybe"),
       "cni_args: IgnoreUnknown \"maybe\" is not one of 1, true, 0 or false, which host-local "
       "takes"},
      {"an ip_range of /31", "eth0", recorder, range("10.1.2.0/31"),
       "ip_range \"10.1.2.0/31\" is too small to allocate from: a /30 at most is needed"},
      {"an ip_range of /32", "eth0", recorder, range("10.1.2.3/32"),
       "ip_range \"10.1.2.3/32\" is too small to allocate from: a /30 at most is needed"},
      {"an ip_range of /127", "eth0", recorder, range("fd00::/127"),
       "ip_range \"fd00::/127\" is too small to allocate from: a /126 at most is needed"},
      {"U+0120 in an interface name (0xA0 is a space to the kernel)", "eth\u0120", recorder,
       nullptr, "invalid interface name \"eth\u0120\": the byte 0xa0 is a space to the kernel"},
      {"a % in an interface name", "eth%d", recorder, nullptr,
       "invalid interface name \"eth%d\": \"%\" is not allowed"},
      {"129 host ports", "eth0", recorder, ports(129),
       "interface \"eth0\" asks for 129 host ports, more than the 128 allowed"},
      {"20,000 host ports", "eth0", recorder, ports(20000),
       "interface \"eth0\" asks for 20000 host ports, more than the 128 allowed"},
  };
  UniqueFd ns = Namespace();
  const auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = open_fds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api::NetworkInterface first = Interface("net0", recorder);
    first.set_cni_plugin_dir(dir_.Path());
    Map(first, first_port, 80);  // reserved by an earlier interface, were anything reserved
    api::NetworkInterface ni = Interface(c.ifname, c.config);
    ni.set_cni_plugin_dir(dir_.Path());
    if (c.edit) c.edit(ni);
    const auto start = std::chrono::steady_clock::now();
    auto ok = manager_->SetupNetworks(Id("plan"), ns, {first, ni});
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Text(), c.error);
    EXPECT_EQ(ok.error().FindCode(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(ns);
    EXPECT_EQ(open_fds(), before);
    EXPECT_FALSE(manager_->IsPortUsed("tcp", first_port));
    EXPECT_TRUE(CanBind(first_port));
  }
  EXPECT_EQ(ReadFile(out_ / "calls"), "") << "no plug-in ran";
  EXPECT_TRUE(std::filesystem::is_empty(results_.Path() + "/results"));
  // The values host-local takes pass: its own keys, any key under IgnoreUnknown, 128 ports.
  api::NetworkInterface fine = Interface("eth0", bridge);
  (*fine.mutable_cni_args())["IgnoreUnknown"] = "TRUE";
  (*fine.mutable_cni_args())["K8S_POD_NAME"] = "web";
  (*fine.mutable_cni_args())["IP"] = "10.1.2.3/24";
  ports(128)(fine);
  EXPECT_TRUE(manager_->CheckNetworks(Id("plan"), {fine}));
}

// A plug-in's error of 40 KB is cut, its start and its end (where the cause stands) kept: the
// error of the call stays far below what a call's status may carry.
TEST_F(StandInTest, APluginsLongErrorIsCutWithItsCause) {
  dir_.WriteFile("talker",
                 "#!/bin/sh\necho \"$CNI_COMMAND talker\" >> " + out_.Path() + "/calls\n" +
                     "[ $CNI_COMMAND = ADD ] || exit 0\n"
                     "printf '{\"code\":11,\"msg\":\"start of it: '\n"
                     "head -c 40960 /dev/zero | tr '\\0' x\n"
                     "printf ': the cause\"}'\nexit 1\n",
                 0755);
  UniqueFd ns = Namespace();
  api::NetworkInterface ni = Interface("eth0", StandIn("talker"));
  ni.set_cni_plugin_dir(dir_.Path());
  auto ok = manager_->SetupNetworks(Id("talk"), ns, {ni});
  ASSERT_FALSE(ok.has_value());
  const std::string text = ok.error().Text();
  EXPECT_LT(text.size(), 1024u) << text.size();
  EXPECT_EQ(text.rfind("plugin type=\"talker\" failed (add): start of it: xxx", 0), 0u) << text;
  EXPECT_NE(text.find(" bytes cut]"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("xxx: the cause")) << text;
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD talker\nDEL talker\n");
}

// 30 networks whose DELs take 0.6 s each, under a 4 s deadline a DEL: each DEL has its own, so
// all go (one deadline for all would leave most attached). One whose DEL fails the first time
// is all a second clean-up deletes, and the record names only it in between.
TEST_F(StandInTest, ManySlowDeletesAllGoAndARetryResumes) {
  const std::string out = out_.Path();
  // host-local behind a DEL that takes 0.6 s, and fails for the interface named in "fail-del".
  dir_.WriteFile("slowdel",
                 "#!/bin/sh\necho \"$CNI_COMMAND $CNI_IFNAME\" >> " + out + "/calls\n" +
                     "if [ $CNI_COMMAND = DEL ]; then\n  sleep 0.6\n" + "  if [ \"$(cat " + out +
                     "/fail-del 2>/dev/null)\" = $CNI_IFNAME ]; then\n" +
                     "    echo '{\"code\":11,\"msg\":\"not now\"}'; exit 1\n  fi\nfi\n" + "exec " +
                     kPlugins + "/host-local\n",
                 0755);
  auto m = NewManager({WithPluginPath(kPlugins), WithResultDirectory(results_.Path() + "/results"),
                       WithExecTimeout(std::chrono::seconds(4))});
  ASSERT_TRUE(m.has_value());
  const std::string id = Id("many");
  std::vector<api::NetworkInterface> wanted;
  for (int i = 0; i < 30; ++i) {
    const std::string config = fmt::format(
        R"({{"cniVersion":"1.0.0","name":"slow-{0}-{1}","plugins":[{{"type":"slowdel",
            "ipam":{{"type":"host-local","dataDir":"{2}","ranges":[[{{"subnet":"10.{3}.{0}.0/24"}}]]}}}}]}})",
        i, ::getpid(), host_local_.Path(), 150 + ::getpid() % 50);
    wanted.push_back(Interface(fmt::format("eth{}", i), config));
    wanted.back().set_cni_plugin_dir(dir_.Path());
  }
  UniqueFd ns = Namespace();
  auto ok = (*m)->SetupNetworks(id, ns, wanted);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_EQ(HostLocalLeases(host_local_.Path(), id).size(), 30u);
  out_.WriteFile("fail-del", "eth17");
  ::unlink((out_ / "calls").c_str());

  const auto start = std::chrono::steady_clock::now();
  auto failed = (*m)->CleanupNetworks(id);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "plugin type=\"slowdel\" failed (del): not now");
  EXPECT_GT(took, std::chrono::seconds(17)) << "every DEL ran its 0.6 s";
  EXPECT_EQ(HostLocalLeases(host_local_.Path(), id).size(), 1u) << "only eth17's address";
  std::string calls;
  for (int i = 0; i < 30; ++i) calls += fmt::format("DEL eth{}\n", i);
  EXPECT_EQ(ReadFile(out_ / "calls"), calls);
  EXPECT_TRUE((*m)->HoldsNetworks(id));
  const Json record = Json::parse(ReadFile(results_.Path() + "/results/" + id));
  ASSERT_EQ(record["networks"].size(), 1u);
  EXPECT_EQ(record["networks"][0]["ifname"], "eth17");

  ::unlink((out_ / "fail-del").c_str());
  ASSERT_TRUE((*m)->CleanupNetworks(id));
  EXPECT_EQ(ReadFile(out_ / "calls"), calls + "DEL eth17\n") << "the retry starts at eth17";
  EXPECT_EQ(HostLocalLeases(host_local_.Path(), id), std::vector<std::string>{});
  EXPECT_FALSE((*m)->HoldsNetworks(id));
  EXPECT_FALSE(std::filesystem::exists(results_.Path() + "/results/" + id));
  EXPECT_TRUE((*m)->CleanupNetworks(id)) << "nothing is left to do";
  EXPECT_EQ(OpenNamespaceDescriptors(), 0);
}

// A set-up whose ADD fails (or whose plug-in is killed by a signal) and whose rollback's DEL
// fails too: the error names the ADD's failure first, and what is still attached stays held, its
// host port with it, for the container's clean-up, which deletes only that. A set-up that fails
// before any plug-in started (the plug-in went after the plan found it) attached nothing: no DEL
// runs, and no record stays.
TEST_F(StandInTest, AFailedSetUpsLeftoversAreTheCleanUpsAndNothingIsKeptOfNothing) {
  WriteFlaky();
  const std::string id = Id("left");
  const int port = FreePort();
  UniqueFd ns = Namespace();
  api::NetworkInterface first = Interface("eth0", StandIn("flaky", R"({"portMappings":true})"));
  first.set_cni_plugin_dir(dir_.Path());
  Map(first, port, 80);
  api::NetworkInterface second = Interface("eth1", StandIn("failer"));
  second.set_cni_plugin_dir(dir_.Path());
  out_.WriteFile("fail-del", "");
  auto failed = manager_->SetupNetworks(id, ns, {first, second});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "plugin type=\"failer\" failed (add): stand-in refuses; and the networks it attached "
            "could not be deleted: plugin type=\"flaky\" failed (del): cannot delete now");
  EXPECT_TRUE(ns) << "the namespace stays the caller's";
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD flaky\nADD failer\nDEL failer\nDEL flaky\n");
  EXPECT_TRUE(manager_->HoldsNetworks(id));
  EXPECT_FALSE(manager_->Status(id).has_value());
  EXPECT_TRUE(manager_->IsPortUsed("tcp", port));
  const Json record = Json::parse(ReadFile(results_.Path() + "/results/" + id));
  ASSERT_EQ(record["networks"].size(), 1u);
  EXPECT_EQ(record["networks"][0]["ifname"], "eth0");
  ns.Reset();  // the caller's, closed as a failed creation closes it

  ::unlink((out_ / "fail-del").c_str());
  ASSERT_TRUE(manager_->CleanupNetworks(id));
  EXPECT_EQ(ReadFile(out_ / "calls"), "ADD flaky\nADD failer\nDEL failer\nDEL flaky\nDEL flaky\n");
  EXPECT_FALSE(manager_->HoldsNetworks(id));
  EXPECT_FALSE(manager_->IsPortUsed("tcp", port));
  EXPECT_TRUE(CanBind(port));
  EXPECT_TRUE(std::filesystem::is_empty(results_.Path() + "/results"));

  ::unlink((out_ / "calls").c_str());
  dir_.WriteFile("gone", "#!/bin/sh\necho \"$CNI_COMMAND gone\" >> " + out_.Path() + "/calls\n",
                 0755);
  UniqueFd ns2 = Namespace();
  api::NetworkInterface vanishing = Interface("eth0", StandIn("gone"));
  vanishing.set_cni_plugin_dir(dir_.Path());
  auto plan = manager_->PlanNetworks(Id("gone"), {vanishing});
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  ASSERT_EQ(::unlink((dir_ / "gone").c_str()), 0);
  auto nothing = manager_->SetupNetworks(ns2, std::move(*plan));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Text().rfind("failed to find plugin \"gone\"", 0), 0u)
      << nothing.error().Text();
  EXPECT_EQ(ReadFile(out_ / "calls"), "");
  EXPECT_TRUE(std::filesystem::is_empty(results_.Path() + "/results"));

  // A plug-in killed by a signal at ADD, whose DEL fails: named for both, the signal first.
  dir_.WriteFile("killed",
                 "#!/bin/sh\n[ $CNI_COMMAND = ADD ] && kill -9 $$\n"
                 "echo '{\"code\":11,\"msg\":\"cannot delete now\"}'; exit 1\n",
                 0755);
  const std::string killed_id = Id("killed");
  api::NetworkInterface killed = Interface("eth0", StandIn("killed"));
  killed.set_cni_plugin_dir(dir_.Path());
  auto signalled = manager_->SetupNetworks(killed_id, ns2, {killed});
  ASSERT_FALSE(signalled.has_value());
  EXPECT_EQ(signalled.error().Text(),
            "plugin type=\"killed\" failed (add): netplugin failed with no error message: signal: "
            "killed; and the networks it attached could not be deleted: plugin type=\"killed\" "
            "failed (del): cannot delete now");
  EXPECT_TRUE(manager_->HoldsNetworks(killed_id));
}

// A set-up in a child that is killed: the next manager on the same directory deletes what the
// kept results name. Once with the namespace gone along with the child, once with a process
// (the container's, say) still inside it.
TEST_F(NetworkTest, CrashedSetUpIsCleanedUpAtTheNextStart) {
  for (const bool container_lives : {false, true}) {
    SCOPED_TRACE(container_lives ? "a process stays in the namespace" : "the namespace is gone");
    const std::string id = Id("crash");
    const std::string config = BridgeList("1.0.0");
    const int port = FreePort();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto ns = manager_->NewNetworkNamespace();
      api::NetworkInterface ni = Interface("eth0", config);
      Map(ni, port, 80);
      const int nsfd = ns ? ns->Get() : -1;
      if (!ns || !manager_->SetupNetworks(id, *ns, {ni})) ::_exit(1);
      pid_t inside = 0;
      if (container_lives) {
        inside = ::fork();
        if (inside == 0) {
          ::setns(nsfd, CLONE_NEWNET);
          for (;;) ::pause();
        }
      }
      (void)!::write(ready[1], &inside, sizeof inside);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    UniqueFd ready_fd(ready[0]);
    pollfd p{ready_fd.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    pid_t inside = 0;
    const bool set_up = ::read(ready_fd.Get(), &inside, sizeof inside) == sizeof inside;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(set_up) << "the child's set-up failed";
    EXPECT_NE(IptablesRules().find(id), std::string::npos);
    EXPECT_EQ(HostLocalLeases(host_local_.Path(), id).size(), 1u);
    if (container_lives) {
      EXPECT_NE(Veths(), "") << "the namespace outlives the agent";
    }

    auto restarted =
        NewManager({WithPluginPath(kPlugins), WithResultDirectory(results_.Path() + "/results")});
    ASSERT_TRUE(restarted.has_value());
    auto cleaned = (*restarted)->CleanupKeptNetworks();
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().Text();
    EXPECT_EQ(OpenNamespaceDescriptors(), 0);
    ExpectGone(id);
    EXPECT_TRUE((*restarted)->CleanupKeptNetworks()) << "nothing is left to do";
    if (inside > 0) {
      ::kill(inside, SIGKILL);
      // An orphan now: the system reaps it.
      ::ow::testing::Eventually([&] { return ::kill(inside, 0) != 0; }, std::chrono::seconds(20),
                                std::chrono::milliseconds(0));
    }
  }
}

}  // namespace
}  // namespace ow::network
