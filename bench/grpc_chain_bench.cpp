// A unary call through the agent's full server chain with mutual TLS, against
// a bare grpc++ server with the same handler and TLS, in the same run; then
// the idle resident memory of a standalone agent.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/smaps.h"
#include "bench/stats.h"
#include "internal/pkg/grpc/chain.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/logger/logger.h"
#include "pkg/api/v1/service_bases.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/testing.h"
#include "tests/support/programs.h"

namespace {

namespace gen = ::orbweave::api::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Handle(const gen::LeaseIDRequest& request, gen::LeaseShowResponse& reply) {
  reply.set_id(request.id());
  reply.set_ttl(60);
}

class BareService final : public gen::VuzuvivozService::Service {
  grpc::Status LeaseShow(grpc::ServerContext*, const gen::LeaseIDRequest* request,
                         gen::LeaseShowResponse* reply) override {
    Handle(*request, *reply);
    return grpc::Status::OK;
  }
};

class ChainedService final : public ow::api::v1::UnimplementedVuzuvivozServiceServer,
                             public ow::api::v1::AuthFuncOverrider {
 public:
  ow::Result<void> LeaseShow(const ow::ContextPtr&, const gen::LeaseIDRequest& request,
                             gen::LeaseShowResponse& reply) override {
    Handle(request, reply);
    return {};
  }
  ow::Result<ow::ContextPtr> AuthFuncOverride(const ow::ContextPtr& ctx,
                                              std::string_view) override {
    return ctx;
  }
};

std::unique_ptr<gen::VuzuvivozService::Stub> Client(int port, const ow::testing::TLSMaterial& t) {
  return gen::VuzuvivozService::NewStub(ow::testing::MutualTLSChannel(port, t.ca, t.cert, t.key));
}

// Latencies of `n` sequential calls, in microseconds.
std::vector<double> Measure(gen::VuzuvivozService::Stub& stub, int n) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(n));
  gen::LeaseIDRequest req;
  req.set_id("lease-1");
  for (int i = 0; i < n; ++i) {
    grpc::ClientContext ctx;
    gen::LeaseShowResponse reply;
    const auto t0 = Clock::now();
    auto s = stub.LeaseShow(&ctx, req, &reply);
    const auto t1 = Clock::now();
    if (!s.ok()) {
      std::fprintf(stderr, "call failed: %s\n", s.error_message().c_str());
      std::exit(1);
    }
    out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return out;
}

// Moves this process (and the agent it starts) into a new network namespace with its loopback up.
bool PrivateLoopback() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (!up) std::perror("loopback up");
  if (fd >= 0) close(fd);
  return up;
}

// The median of unary calls through the full chain against a bare grpc++ server, interleaved.
void CompareCalls() {
  const ow::testing::TLSMaterial tls = ow::testing::MakeTLSMaterial();
  BareService bare;
  grpc::ServerBuilder bare_builder;
  int bare_port = 0;
  bare_builder.AddListeningPort("127.0.0.1:0", ow::testing::MutualTLSServerCredentials(tls),
                                &bare_port);
  bare_builder.RegisterService(&bare);
  auto bare_server = bare_builder.BuildAndStart();

  ChainedService chained;
  ow::grpcchain::ServerOptions options;
  options.unary = ow::grpcchain::GetUnaryServerInterceptor();
  options.stream = ow::grpcchain::GetStreamServerInterceptor();
  options.credentials = ow::testing::MutualTLSServerCredentials(tls);
  ow::grpcchain::Server chain_server(std::move(options));
  ow::api::v1::RegisterVuzuvivozServiceServer(chain_server, &chained);
  if (!chain_server.ListenAndServe("127.0.0.1:0")) std::exit(1);

  auto bare_stub = Client(bare_port, tls);
  auto chain_stub = Client(chain_server.Port(), tls);
  Measure(*bare_stub, 300);  // warm-up: handshakes, caches
  Measure(*chain_stub, 300);
  std::vector<double> bare_all, chain_all;
  for (int round = 0; round < 10; ++round) {  // interleaved so drift hits both alike
    auto b = Measure(*bare_stub, 500);
    auto c = Measure(*chain_stub, 500);
    bare_all.insert(bare_all.end(), b.begin(), b.end());
    chain_all.insert(chain_all.end(), c.begin(), c.end());
  }
  const ow::bench::Stats sb = ow::bench::Summarize(bare_all), sc = ow::bench::Summarize(chain_all);
  const double mb = sb.median, mc = sc.median;
  std::printf(
      "unary call, mutual TLS: bare grpc++ median %.1f us, full chain median %.1f us, "
      "ratio %.3f (limit 1.10)\n",
      mb, mc, mc / mb);
  ow::bench::PrintSides("bare grpc++", sb, "full chain", sc, "us", 1);
  chain_server.GracefulStop();
  bare_server->Shutdown();
}

// The resident memory of `pid` by kind, and with `mappings` also per mapped file (largest first).
void PrintMemory(pid_t pid, bool mappings) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  std::printf("  ");
  while (std::getline(rollup, line)) {
    for (const char* kind : {"Shared_Clean:", "Private_Clean:", "Private_Dirty:", "Anonymous:"}) {
      if (line.rfind(kind, 0) == 0)
        std::printf("%s %ld kB  ", kind, std::stol(line.substr(std::strlen(kind))));
    }
  }
  std::printf("\n");
  if (!mappings) return;
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [n, kib] : ow::bench::ReadMemory(pid).per_file) sorted.emplace_back(kib, n);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [kib, n] : sorted) {
    if (kib >= 64) std::printf("  %6ld kB  %s\n", kib, n.c_str());
  }
}

}  // namespace

// Arguments: --memory-only skips the call comparison; --mappings lists the idle agent's
// resident memory per mapped file; --agent-env NAME=VALUE adds to the agent's environment.
int main(int argc, char** argv) {
  bool memory_only = false, mappings = false;
  std::map<std::string, std::string> agent_env;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    memory_only = memory_only || arg == "--memory-only";
    mappings = mappings || arg == "--mappings";
    if (arg == "--agent-env" && i + 1 < argc) {
      const std::string_view kv = argv[++i];
      const size_t eq = kv.find('=');
      if (eq != std::string_view::npos)
        agent_env[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
    }
  }
  ow::grpcchain::RequireTLS13();
  // Failed calls would be logged; successful ones are not. Keep the log quiet anyway.
  (void)ow::logger::Initialize(true);
  if (!memory_only) CompareCalls();

  if (geteuid() != 0) {
    std::printf("idle memory: skipped (needs root for the agent's namespace)\n");
    return 0;
  }
  ow::testing::AgentOptions agent_options;
  // A standalone agent always binds 7331 and 7332: give it a network namespace of its own,
  // so that other agents on this machine are not in the way.
  if (!PrivateLoopback()) return 1;
  agent_options.config_yaml = "standalone: true\nproduction: true\n";
  agent_options.env = agent_env;
  ow::testing::AgentProcess agent(agent_options);
  if (!agent.WaitForPort(7331, 60s) || !agent.WaitForPort(7332, 20s)) {
    std::fprintf(stderr, "agent did not start:\n%s\n", agent.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(5s);  // idle: let start-up allocations settle
  const long rss = ow::testing::ResidentKiB(agent.Pid());
  std::printf("idle standalone agent: resident %.1f MB (limit 25 MB)\n", rss / 1024.0);
  PrintMemory(agent.Pid(), mappings);
  agent.Stop(SIGTERM);
  return 0;
}
