// The running agent's compute service as a caller sees it: leases granted,
// shown, listed, revoked and expiring over mutual TLS, and the resource report
// of this very machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "pkg/mtls/mtls.h"
#include "tests/support/agent_process.h"
#include "tests/support/programs.h"

namespace ow::testing {
namespace {

// A revoked or expired lease gives its cores back once its containers are gone, on the lease
// manager's own thread: a moment after the call.
bool CoresBack(const std::function<uint32_t()>& free_cores, uint32_t idle) {
  return Eventually([&] { return free_cores() == idle; }, std::chrono::seconds(10),
                    std::chrono::milliseconds(10));
}

// The program runs in a network namespace of its own: the agent's ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

using namespace std::chrono_literals;
namespace gen = ::orbweave::api::v1;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// One client over a channel; every call has a ten-second deadline.
class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel)
      : stub_(gen::VuzuvivozService::NewStub(std::move(channel))) {}

  grpc::Status Grant(const gen::LeaseGrantRequest& request, std::string* id = nullptr) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    gen::LeaseIDResponse reply;
    auto status = stub_->LeaseGrant(&ctx, request, &reply);
    if (id != nullptr) *id = reply.id();
    return status;
  }
  grpc::Status Show(const std::string& id, gen::LeaseShowResponse* reply) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    gen::LeaseIDRequest request;
    request.set_id(id);
    return stub_->LeaseShow(&ctx, request, reply);
  }
  grpc::Status List(gen::LeaseListResponse* reply) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub_->LeaseList(&ctx, google::protobuf::Empty(), reply);
  }
  grpc::Status Revoke(const std::string& id, std::string* answered = nullptr) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    gen::LeaseIDRequest request;
    request.set_id(id);
    gen::LeaseIDResponse reply;
    auto status = stub_->LeaseRevoke(&ctx, request, &reply);
    if (answered != nullptr) *answered = reply.id();
    return status;
  }
  grpc::Status Resources(gen::ResourceShowResponse* reply) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub_->ResourceShow(&ctx, google::protobuf::Empty(), reply);
  }
  std::vector<std::string> ListIds() {
    gen::LeaseListResponse reply;
    EXPECT_TRUE(List(&reply).ok());
    std::vector<std::string> ids;
    for (const auto& l : reply.leases()) ids.push_back(l.id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  uint32_t FreeCores() {
    gen::ResourceShowResponse reply;
    EXPECT_TRUE(Resources(&reply).ok());
    return reply.free().cpu().cores();
  }
  uint64_t FreeBytes() {
    gen::ResourceShowResponse reply;
    EXPECT_TRUE(Resources(&reply).ok());
    return reply.free().mem().bytes();
  }

 private:
  std::unique_ptr<gen::VuzuvivozService::Stub> stub_;
};

gen::LeaseGrantRequest Request(int64_t ttl, uint32_t cores = 0, uint64_t bytes = 0,
                               int affinity = gen::CPU_AFFINITY_UNSPECIFIED) {
  gen::LeaseGrantRequest r;
  r.set_ttl(ttl);
  if (cores != 0 || bytes != 0) {
    r.mutable_resource()->mutable_cpu()->set_cores(cores);
    r.mutable_resource()->mutable_cpu()->set_affinity(static_cast<gen::CpuAffinity>(affinity));
    r.mutable_resource()->mutable_mem()->set_bytes(bytes);
  }
  return r;
}

bool IsUUIDv4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

class ComputeAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = MakeTLSMaterial(tls_.Path());
    ASSERT_FALSE(tls.ca.empty());
    ca_ = tls.ca;
    cert_ = tls.cert;
    key_ = tls.key;
  }

  // Cluster mode without gossip, mutual TLS from the configured files.
  AgentOptions Options(const std::string& extra = "") const {
    AgentOptions o;
    o.config_yaml = "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port_) +
                    "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port_) +
                    "\nauthentication:\n  tls:\n    enabled: true\n    cacert: " + tls_ / "ca.pem" +
                    "\n    certificate: " + tls_ / "cert.pem" + "\n    key: " + tls_ / "key.pem" +
                    "\nservices:\n  compute:\n    enabled: true\n" + extra;
    return o;
  }

  Client Connect() const { return Client(MutualTLSChannel(grpc_port_, ca_, cert_, key_)); }

  TempDir tls_;
  std::string ca_, cert_, key_;
  ReservedPort grpc_reserved_, http_reserved_;
  const int grpc_port_ = grpc_reserved_.Port(), http_port_ = http_reserved_.Port();
};

TEST_F(ComputeAgent, GrantShowListRevoke) {
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  // The default compute directory, under the state root.
  EXPECT_EQ(FileMode(agent.VarLib() + "/orbweave/compute/lease"), 0700);
  EXPECT_TRUE(c.ListIds().empty());
  const uint32_t idle = c.FreeCores();
  ASSERT_GT(idle, 0u);

  gen::LeaseGrantRequest single = Request(60, 1, kMiB, gen::CPU_AFFINITY_CORE);
  std::string id;
  auto status = c.Grant(single, &id);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(IsUUIDv4(id)) << id;
  EXPECT_EQ(c.FreeCores(), idle - 1);

  gen::LeaseShowResponse shown;
  ASSERT_TRUE(c.Show(id, &shown).ok());
  EXPECT_EQ(shown.id(), id);
  EXPECT_EQ(shown.ttl(), 60);
  EXPECT_EQ(shown.resource().cpu().cores(), 1u);
  EXPECT_EQ(shown.resource().cpu().affinity(), gen::CPU_AFFINITY_CORE);
  EXPECT_EQ(shown.resource().mem().bytes(), kMiB);
  EXPECT_EQ(shown.group_case(), gen::LeaseShowResponse::GROUP_NOT_SET);

  // A group with two members; revoking the group takes them along.
  gen::LeaseGrantRequest group = Request(100);
  group.set_is_group(true);
  std::string gid;
  ASSERT_TRUE(c.Grant(group, &gid).ok());
  std::vector<std::string> members(2);
  for (auto& m : members) {
    gen::LeaseGrantRequest member = Request(-1, 1, kMiB);
    member.set_group_id(gid);
    ASSERT_TRUE(c.Grant(member, &m).ok());
    gen::LeaseShowResponse ms;
    ASSERT_TRUE(c.Show(m, &ms).ok());
    EXPECT_EQ(ms.group_id(), gid);
    EXPECT_GE(ms.ttl(), 99);  // ends with the group, not never
    EXPECT_LE(ms.ttl(), 100);
  }
  gen::LeaseShowResponse gs;
  ASSERT_TRUE(c.Show(gid, &gs).ok());
  EXPECT_TRUE(gs.is_group());
  std::vector<std::string> all{id, gid, members[0], members[1]};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(c.ListIds(), all);
  EXPECT_EQ(c.FreeCores(), idle - 3);

  std::string answered;
  ASSERT_TRUE(c.Revoke(gid, &answered).ok());
  EXPECT_EQ(answered, gid);
  EXPECT_EQ(c.ListIds(), std::vector<std::string>{id});
  ASSERT_TRUE(c.Revoke(id, &answered).ok());
  EXPECT_EQ(answered, id);
  EXPECT_TRUE(c.ListIds().empty());
  EXPECT_TRUE(CoresBack([&] { return c.FreeCores(); }, idle)) << c.FreeCores();

  status = c.Show(id, &shown);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "lease not found: " + id);

  // A dry run answers an identifier that names no lease.
  gen::LeaseGrantRequest dry = Request(60, 1, kMiB);
  dry.set_dry_run(true);
  ASSERT_TRUE(c.Grant(dry, &id).ok());
  EXPECT_TRUE(IsUUIDv4(id));
  EXPECT_EQ(c.Show(id, &shown).error_message(), "lease not found: " + id);
  EXPECT_EQ(c.FreeCores(), idle);

  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

TEST_F(ComputeAgent, BadRequestsAreRefusedWithTheirTexts) {
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  const uint32_t idle = c.FreeCores();
  const uint64_t idle_bytes = c.FreeBytes();
  std::string single;
  ASSERT_TRUE(c.Grant(Request(60), &single).ok());
  gen::LeaseGrantRequest group = Request(50);
  group.set_is_group(true);
  std::string gid;
  ASSERT_TRUE(c.Grant(group, &gid).ok());

  struct Case {
    const char* name;
    gen::LeaseGrantRequest request;
    grpc::StatusCode code;
    std::string text;
  };
  auto member = [](int64_t ttl, const std::string& of) {
    gen::LeaseGrantRequest r = Request(ttl);
    r.set_group_id(of);
    return r;
  };
  gen::LeaseGrantRequest no_cpu = Request(60, 1, kMiB);
  no_cpu.mutable_resource()->clear_cpu();
  gen::LeaseGrantRequest device = Request(60, 1, kMiB);
  (*device.mutable_resource()->mutable_devices())["example.com/gpu"] = 1;
  // Counts whose products wrap into a small request that would fit.
  gen::LeaseGrantRequest many_cores = Request(60, 2147483649u, kMiB);
  many_cores.mutable_resource()->mutable_cpu()->set_sockets(2);
  gen::LeaseGrantRequest many_bytes = Request(60, 2, (uint64_t{1} << 63) + 1);
  many_bytes.mutable_resource()->mutable_mem()->set_by_core(true);
  const std::vector<Case> cases = {
      {"TTL 0", Request(0, 1, kMiB), grpc::StatusCode::UNKNOWN,
       "lease TTL must be either negative (for infinite) or greater than 0"},
      {"unknown group", member(10, "nope"), grpc::StatusCode::UNKNOWN,
       "lease group nope not found"},
      {"not a group", member(10, single), grpc::StatusCode::UNKNOWN,
       "could not associate lease with " + single + ": not a group lease"},
      {"member outlives group", member(60, gid), grpc::StatusCode::UNKNOWN,
       "lease TTL (60 sec) is greater than group lease TTL (50 sec)"},
      {"unknown affinity", Request(60, 1, kMiB, 9), grpc::StatusCode::INVALID_ARGUMENT,
       "bad request: unknown CPU affinity 9"},
      {"more cores than the node has", Request(60, idle + 1, kMiB), grpc::StatusCode::UNKNOWN,
       "node doesn't have enough CPU core for the request"},
      {"no cores", Request(60, 0, kMiB), grpc::StatusCode::UNKNOWN,
       "bad request: no CPU core requested"},
      {"no memory", Request(60, 1, 0), grpc::StatusCode::UNKNOWN,
       "bad request: no memory requested"},
      {"more memory than the node has", Request(60, 1, uint64_t{1} << 62),
       grpc::StatusCode::UNKNOWN, "node doesn't have enough free memory for the request"},
      {"no CPU part", no_cpu, grpc::StatusCode::UNKNOWN, "no CPU resource provided"},
      {"unknown device", device, grpc::StatusCode::UNKNOWN,
       "allocation failed for example.com/gpu: no such device"},
      {"cores times sockets overflow", many_cores, grpc::StatusCode::INVALID_ARGUMENT,
       "bad request: too many CPU cores requested: 2147483649 cores times 2 sockets"},
      {"bytes by core overflow", many_bytes, grpc::StatusCode::INVALID_ARGUMENT,
       "bad request: too much memory requested: 9223372036854775809 bytes per core times 2 "
       "cores"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string id;
    auto status = c.Grant(tc.request, &id);
    EXPECT_EQ(status.error_code(), tc.code);
    EXPECT_EQ(status.error_message(), tc.text);
  }
  auto revoked = c.Revoke("nope");
  EXPECT_EQ(revoked.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(revoked.error_message(), "lease not found: nope");
  gen::LeaseShowResponse shown;
  EXPECT_EQ(c.Show("nope", &shown).error_message(), "lease not found: nope");
  // Nothing of the refusals stayed.
  std::vector<std::string> left{single, gid};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(c.ListIds(), left);
  EXPECT_EQ(c.FreeCores(), idle);
  EXPECT_EQ(c.FreeBytes(), idle_bytes);
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

TEST_F(ComputeAgent, LeaseExpiresWithinOneSecondOfItsTTL) {
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  const uint32_t idle = c.FreeCores();
  for (int64_t ttl : {1, 3}) {
    SCOPED_TRACE(ttl);
    std::string id;
    const auto granted = Clock::now();
    ASSERT_TRUE(c.Grant(Request(ttl, 1, kMiB), &id).ok());
    gen::LeaseShowResponse shown;
    const auto deadline = granted + std::chrono::seconds(ttl + 5);
    while (c.Show(id, &shown).ok() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const auto gone = Clock::now() - granted;
    EXPECT_GE(gone, std::chrono::seconds(ttl - 1));
    // Plus the time this poll and its call take to see it.
    EXPECT_LE(gone, std::chrono::seconds(ttl + 1) + 150ms);
    EXPECT_EQ(c.Show(id, &shown).error_message(), "lease not found: " + id);
    EXPECT_TRUE(CoresBack([&] { return c.FreeCores(); }, idle)) << c.FreeCores();
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// --- The resource report against the host's own files ------------------------

std::string ReadTrimmed(const std::string& path) {
  std::string s = ReadFile(path);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<uint32_t> CpuList(const std::string& text) {
  std::vector<uint32_t> out;
  std::stringstream in(text);
  for (std::string piece; std::getline(in, piece, ',');) {
    if (piece.empty()) continue;
    const auto dash = piece.find('-');
    const uint32_t first = static_cast<uint32_t>(std::stoul(piece.substr(0, dash)));
    const uint32_t last = dash == std::string::npos
                              ? first
                              : static_cast<uint32_t>(std::stoul(piece.substr(dash + 1)));
    for (uint32_t c = first; c <= last; ++c) out.push_back(c);
  }
  return out;
}

struct HostFacts {
  std::vector<uint32_t> cpus;  // online
  uint32_t usable = 0;         // first thread of each core
  uint32_t sockets = 0;
  uint32_t numa_nodes = 0;
  uint64_t memory = 0;
};

HostFacts ReadHost() {
  HostFacts h;
  const std::string cpu = "/sys/devices/system/cpu";
  h.cpus = CpuList(ReadTrimmed(cpu + "/online"));
  std::set<std::string> packages;
  for (uint32_t c : h.cpus) {
    const std::string topo = cpu + "/cpu" + std::to_string(c) + "/topology/";
    const auto siblings = CpuList(ReadTrimmed(topo + "thread_siblings_list"));
    if (siblings.size() == 1 || (siblings.size() > 1 && siblings[0] == c)) ++h.usable;
    packages.insert(ReadTrimmed(topo + "physical_package_id"));
  }
  h.sockets = static_cast<uint32_t>(packages.size());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/devices/system/node", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.starts_with("node") &&
        name.find_first_not_of("0123456789", 4) == std::string::npos) {
      ++h.numa_nodes;
    }
  }
  if (h.numa_nodes == 0) h.numa_nodes = 1;
  const std::string block = ReadTrimmed("/sys/devices/system/memory/block_size_bytes");
  if (!block.empty()) {
    uint64_t online = 0;
    for (const auto& e : std::filesystem::directory_iterator("/sys/devices/system/memory", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("memory") && name.size() > 6 &&
          ReadTrimmed(e.path().string() + "/state") == "online") {
        ++online;
      }
    }
    h.memory = std::stoull(block, nullptr, 16) * online;
  }
  return h;
}

uint64_t MemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("MemTotal:")) return std::stoull(line.substr(9)) * 1024;
  }
  return 0;
}

TEST_F(ComputeAgent, ResourceShowAgreesWithThisMachine) {
  AgentProcess agent(Options("    annotations:\n      zone: test-zone\n      rack: \"7\"\n"));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  gen::ResourceShowResponse reply;
  ASSERT_TRUE(c.Resources(&reply).ok());
  const HostFacts host = ReadHost();

  EXPECT_EQ(reply.total().cpu().cores(), host.usable);
  EXPECT_EQ(reply.total().cpu().sockets(), host.sockets);
  EXPECT_EQ(reply.total().cpu().threads(), host.usable != host.cpus.size());
  EXPECT_EQ(reply.free().cpu().cores(), host.usable);
  const auto& node = reply.node();
  ASSERT_EQ(node.cores_size(), static_cast<int>(host.cpus.size()));
  for (int i = 0; i < node.cores_size(); ++i) EXPECT_EQ(node.cores(i).id(), host.cpus[i]);
  EXPECT_EQ(node.free_cores(), host.usable);
  EXPECT_EQ(node.numa_nodes_size(), static_cast<int>(host.numa_nodes));
  EXPECT_EQ(node.sockets_size(), static_cast<int>(host.sockets));
  uint32_t numa_cores = 0;
  uint64_t numa_memory = 0;
  for (const auto& n : node.numa_nodes()) {
    numa_cores += static_cast<uint32_t>(n.cores_size());
    numa_memory += n.memory_total_bytes();
  }
  EXPECT_EQ(numa_cores, host.cpus.size());
  // Memory blocks cover what the kernel manages (MemTotal) and what it keeps for itself.
  const uint64_t mem_total = MemTotalBytes();
  if (host.memory != 0) {
    EXPECT_EQ(node.memory_total_bytes(), host.memory);
    EXPECT_GE(node.memory_total_bytes(), mem_total);
    if (host.numa_nodes > 1) {
      EXPECT_EQ(numa_memory, host.memory);
    }
  } else {
    EXPECT_EQ(node.memory_total_bytes(), mem_total);
  }
  EXPECT_EQ(reply.total().mem().bytes(), node.memory_total_bytes());
  EXPECT_EQ(reply.free().mem().bytes(), node.memory_total_bytes());
  EXPECT_EQ(node.memory_bytes_by_core(), node.memory_total_bytes() / host.cpus.size());
  EXPECT_FALSE(reply.total().exclusive());

  ASSERT_EQ(reply.annotations_size(), 2);
  EXPECT_EQ(reply.annotations().at("zone"), "test-zone");
  EXPECT_EQ(reply.annotations().at("rack"), "7");
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// Whether nothing listens on the port (of any address).
bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return free;
}

// Standalone mode listens on the fixed ports 7331 and 7332.
TEST(StandaloneCompute, LeaseCallsAreRefusedAndResourcesReported) {
  // Other agents on this machine may hold the fixed ports for a while.
  ASSERT_TRUE(Eventually([] { return PortFree(7331) && PortFree(7332); }, 120s, 100ms))
      << "the standalone ports stay taken";
  AgentOptions o;
  o.config_yaml = "standalone: true\n";
  AgentProcess agent(o);
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  const std::string dir = agent.ConfigDir();
  Client c(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                            ReadFile(dir + "/server-cert.pem"), ReadFile(dir + "/server-key.pem")));
  auto grant = c.Grant(Request(60, 1, kMiB));
  EXPECT_EQ(grant.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(grant.error_message(), "running in standalone mode: lease grant is not supported");
  gen::LeaseShowResponse shown;
  auto show = c.Show("x", &shown);
  EXPECT_EQ(show.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(show.error_message(), "running in standalone mode: lease show is not supported");
  gen::LeaseListResponse listed;
  auto list = c.List(&listed);
  EXPECT_EQ(list.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(list.error_message(), "running in standalone mode: lease list is not supported");
  auto revoke = c.Revoke("x");
  EXPECT_EQ(revoke.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(revoke.error_message(), "running in standalone mode: lease revoke is not supported");

  gen::ResourceShowResponse reply;
  auto resources = c.Resources(&reply);
  ASSERT_TRUE(resources.ok()) << resources.error_message();
  EXPECT_EQ(reply.total().cpu().cores(), ReadHost().usable);
  EXPECT_TRUE(reply.total().devices().empty());
  EXPECT_TRUE(reply.annotations().empty());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

}  // namespace
}  // namespace ow::testing
