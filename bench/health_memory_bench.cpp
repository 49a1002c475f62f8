// Resident memory of a cluster-mode agent under steady load: 16 clients call
// the gRPC health Check over mutual TLS; the agent's resident memory is
// printed after the first million calls, every further million and after the
// last, with the ratio of the last to the first. Needs root (the agent runs
// in a private mount namespace).
//
//   health_memory_bench [total calls, default 5000000]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/stats.h"
#include "internal/app/health/health.grpc.pb.h"
#include "tests/support/testing.h"
#include "tests/support/agent_process.h"
#include "tests/support/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace health = grpc::health::v1;

// Starts an agent from a generated configuration, lets a group of client threads share one budget
// of calls, and samples the agent's memory as milestones pass. Two counters carry the run: next
// hands out calls and done counts those that succeeded, so the thread whose call completes a
// milestone takes the sample itself. A failed call sets a flag that the other threads check before
// their next call, and the run then ends with status 1 and no ratio. Once the clients are joined,
// memory is read again for the ratio and once more after an idle pause.
constexpr int kClients = 16;
// Also the smallest accepted total: with fewer calls, the baseline of the ratio could not be a
// first-million figure.
constexpr long kStep = 1'000'000;


}  // namespace

int main(int argc, char** argv) {
  // atol gives 0 for text that is not a number, which the check below turns into the usage
  // message.
  const long total = argc > 1 ? std::atol(argv[1]) : 5 * kStep;
  if (total < kStep) {
    std::fprintf(stderr, "usage: %s [total calls, at least %ld]\n", argv[0], kStep);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (the agent runs in its own mount namespace)\n");
    return 2;
  }
  ow::testing::TempDir tls_dir;
  const ow::testing::TLSMaterial tls = ow::testing::MakeTLSMaterial(tls_dir.Path());
  const ow::testing::ReservedPort grpc_reserved, http_reserved;
  const int grpc_port = grpc_reserved.Port();
  const int http_port = http_reserved.Port();
  ow::testing::AgentOptions options;
  options.config_yaml = "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port) +
                        "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port) +
                        "\nauthentication:\n  tls:\n    enabled: true\n    cacert: " + tls.ca_path +
                        "\n    certificate: " + tls.cert_path + "\n    key: " + tls.key_path +
                        "\nservices:\n  health:\n    enabled: true\n  metric:\n    enabled: true\n";
  ow::testing::AgentProcess agent(options);
  if (!agent.WaitForPort(grpc_port, 60s)) {
    std::fprintf(stderr, "agent did not start:\n%s\n", agent.Stderr().c_str());
    return 1;
  }

  std::atomic<long> next{0};  // calls handed out
  std::atomic<long> done{0};  // calls finished
  std::atomic<bool> failed{false};
  std::mutex print_mu;
  const auto t0 = Clock::now();
  long first_rss = -1;
  // Memory is read before the lock is taken, so a thread that has to wait for its turn still
  // prints the value from its own milestone. The first thread through the lock sets the baseline,
  // with -1 meaning not yet set.
  auto report = [&](long calls) {
    const long rss = ow::testing::ResidentKiB(agent.Pid());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::lock_guard lock(print_mu);
    if (first_rss < 0) first_rss = rss;
    std::printf("after %ld calls (%.0f s): resident %ld KiB\n", calls, secs, rss);
    std::fflush(stdout);
    return rss;
  };

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Each client its own connection: channels with different arguments share no subchannel.
      grpc::ChannelArguments args;
      args.SetInt("ow.bench.client", c);
      auto stub = health::Health::NewStub(
          ow::testing::MutualTLSChannel(grpc_port, tls.ca, tls.cert, tls.key, args));
      const health::HealthCheckRequest req;
      for (;;) {
        // fetch_add returns the old value, so with 5000000 calls the numbers 0 to 4999999 lead to
        // a call. Each of the 16 threads then draws one surplus number and stops, leaving next at
        // 5000016.
        const long n = next.fetch_add(1, std::memory_order_relaxed);
        if (n >= total || failed.load(std::memory_order_relaxed)) return;
        // A ClientContext serves one call only, so it is made inside the loop. The deadline turns
        // a hung agent into a failed call, where the join below would otherwise wait forever.
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        health::HealthCheckResponse reply;
        const grpc::Status s = stub->Check(&ctx, req, &reply);
        if (!s.ok()) {
          std::lock_guard lock(print_mu);
          std::fprintf(stderr, "call failed: %s\n", s.error_message().c_str());
          failed = true;
          return;
        }
        // Adding 1 gives this call its own rank, so one thread reports each milestone. A total of
        // 2500000 reports at 1000000, 2000000 and 2500000.
        const long finished = done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (finished % kStep == 0 || finished == total) report(finished);
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failed) return 1;
  // Read after the join, when no call is in flight, so it can differ from the last figure that
  // report printed.
  const long last_rss = ow::testing::ResidentKiB(agent.Pid());
  std::printf("resident after %ld calls / after %ld: %.4f\n", total, kStep,
              static_cast<double>(last_rss) / static_cast<double>(first_rss));
  ow::bench::PrintSides("after the last", ow::bench::Summarize({static_cast<double>(last_rss)}),
                        "after the first million",
                        ow::bench::Summarize({static_cast<double>(first_rss)}), "KiB", 0);
  std::this_thread::sleep_for(20s);  // idle: is anything handed back?
  std::printf("after 20 s idle: resident %ld KiB\n", ow::testing::ResidentKiB(agent.Pid()));
  agent.Stop(SIGTERM);
  return 0;
}
