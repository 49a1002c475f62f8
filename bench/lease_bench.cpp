// LeaseGrant + LeaseRevoke pairs per second from 8 concurrent clients over
// mutual TLS: the compute service behind the agent's full server chain, with
// real placement on this machine's topology, against a bare grpc++ server that
// answers the same two calls with fixed replies, in the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/stats.h"
#include "internal/app/vuzuvivoz/service.h"
#include "internal/pkg/grpc/chain.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/logger/logger.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/programs.h"

namespace {

namespace gen = ::orbweave::api::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compares two servers inside this process that use the same TLS material: one with fixed replies
// and one with the real service behind interceptors. main starts both, opens one stub per client
// for each server, warms them up, and then alternates timed rounds. Run does the timing for either
// side, with one thread per stub and a shared count of finished pairs. The headline figures are
// means of the round rates, and their ratio shows what the real service and its chain cost. At the
// end the servers stop before the service is released.
constexpr int kClients = 8;

// The baseline: it places nothing and remembers no lease, so its rate reflects gRPC, TLS and
// loopback alone. grpc++ may run handlers on several threads at once, which needs no lock here
// because the class has no state.
class BareService final : public gen::VuzuvivozService::Service {
  grpc::Status LeaseGrant(grpc::ServerContext*, const gen::LeaseGrantRequest*,
                          gen::LeaseIDResponse* reply) override {
    // One constant id can go to all clients, because LeaseRevoke looks nothing up and just echoes
    // the id it is sent.
    reply->set_id("00000000-0000-4000-8000-000000000000");
    return grpc::Status::OK;
  }
  grpc::Status LeaseRevoke(grpc::ServerContext*, const gen::LeaseIDRequest* request,
                           gen::LeaseIDResponse* reply) override {
    reply->set_id(request->id());
    return grpc::Status::OK;
  }
};

// One connection per client: a distinct channel argument keeps grpc from sharing it.
std::unique_ptr<gen::VuzuvivozService::Stub> Client(int port, const ow::testing::TLSMaterial& t,
                                                    int index) {
  grpc::ChannelArguments args;
  args.SetInt("ow.bench.client", index);
  return gen::VuzuvivozService::NewStub(
      ow::testing::MutualTLSChannel(port, t.ca, t.cert, t.key, std::move(args)));
}

// Pairs per second from kClients clients for `duration`.
double Run(std::vector<std::unique_ptr<gen::VuzuvivozService::Stub>>& stubs,
           std::chrono::milliseconds duration) {
  std::atomic<long> pairs{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  // The end time only stops new pairs from starting; a pair already under way is finished and
  // counted. The rate is therefore divided by the time measured after the join: 8000 pairs in 1.02
  // s are 7843 per second, where the nominal 1 s would give 8000.
  const auto end = start + duration;
  {
    // A jthread joins when destroyed, so leaving the inner block waits for all clients before
    // failed and pairs are read.
    std::vector<std::jthread> clients;
    for (auto& stub : stubs) {
      // The raw pointer is copied into the closure, giving each thread its own stub, while the
      // vector keeps ownership and must outlive the call.
      clients.emplace_back([&, s = stub.get()] {
        gen::LeaseGrantRequest grant;
        // A client revokes its lease before asking for another, so at most one request of one core
        // and 1 MiB per client is outstanding at a time.
        grant.set_ttl(60);
        grant.mutable_resource()->mutable_cpu()->set_cores(1);
        grant.mutable_resource()->mutable_mem()->set_bytes(uint64_t{1} << 20);
        while (Clock::now() < end && !failed.load()) {
          gen::LeaseIDResponse granted;
          grpc::ClientContext gctx;
          auto status = s->LeaseGrant(&gctx, grant, &granted);
          if (!status.ok()) {
            std::fprintf(stderr, "grant failed: %s\n", status.error_message().c_str());
            failed.store(true);
            return;
          }
          gen::LeaseIDRequest revoke;
          revoke.set_id(granted.id());
          gen::LeaseIDResponse revoked;
          grpc::ClientContext rctx;
          status = s->LeaseRevoke(&rctx, revoke, &revoked);
          if (!status.ok()) {
            std::fprintf(stderr, "revoke failed: %s\n", status.error_message().c_str());
            failed.store(true);
            return;
          }
          pairs.fetch_add(1);
        }
      });
    }
  }
  // A failed call ends the whole program, so a returned rate comes from a round in which each call
  // succeeded.
  if (failed.load()) std::exit(1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(pairs.load()) / seconds;
}

}  // namespace

int main() {
  // Called before any server or channel exists, so the setting is in place for both sides of the
  // comparison.
  ow::grpcchain::RequireTLS13();
  (void)ow::logger::Initialize(true);  // info level: the lease callbacks' debug lines stay out
  const ow::testing::TLSMaterial tls = ow::testing::MakeTLSMaterial();

  BareService bare;
  grpc::ServerBuilder bare_builder;
  int bare_port = 0;
  // Port 0 lets the system choose a free port. grpc++ stores it in bare_port during BuildAndStart,
  // so the variable must not be used before that.
  bare_builder.AddListeningPort("127.0.0.1:0", ow::testing::MutualTLSServerCredentials(tls), &bare_port);
  bare_builder.RegisterService(&bare);
  auto bare_server = bare_builder.BuildAndStart();

  // mkdtemp overwrites the X characters in place, so it needs a writable array, and the name is
  // copied only after the call.
  char dir_template[] = "/tmp/lease-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  auto service = ow::vuzuvivoz::NewService({ow::vuzuvivoz::WithDirectory(dir)});
  if (!service) {
    std::fprintf(stderr, "compute service: %s\n", service.error().Text().c_str());
    return 1;
  }
  if (!(*service)->Start()) return 1;
  ow::grpcchain::ServerOptions options;
  options.unary = ow::grpcchain::GetUnaryServerInterceptor();
  options.stream = ow::grpcchain::GetStreamServerInterceptor();
  options.credentials = ow::testing::MutualTLSServerCredentials(tls);
  ow::grpcchain::Server chain_server(std::move(options));
  // The server is handed a raw pointer, so service has to stay alive until the server has stopped.
  ow::api::v1::RegisterVuzuvivozServiceServer(chain_server, service->get());
  if (!chain_server.ListenAndServe("127.0.0.1:0")) return 1;

  std::vector<std::unique_ptr<gen::VuzuvivozService::Stub>> bare_stubs, agent_stubs;
  for (int i = 0; i < kClients; ++i) {
    // Using the same index on both sides does not make them share a connection, because the ports
    // differ.
    bare_stubs.push_back(Client(bare_port, tls, i));
    agent_stubs.push_back(Client(chain_server.Port(), tls, i));
  }
  Run(bare_stubs, 500ms);  // warm-up: handshakes, caches
  Run(agent_stubs, 500ms);
  double bare_sum = 0, agent_sum = 0;
  std::vector<double> bare_rounds, agent_rounds;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {  // interleaved so drift hits both alike
    bare_rounds.push_back(Run(bare_stubs, 1s));
    agent_rounds.push_back(Run(agent_stubs, 1s));
    bare_sum += bare_rounds.back();
    agent_sum += agent_rounds.back();
  }
  const double bare_rate = bare_sum / kRounds, agent_rate = agent_sum / kRounds;
  std::printf(
      "LeaseGrant+LeaseRevoke pairs, %d clients, mutual TLS: bare grpc++ %.0f/s, agent %.0f/s, "
      "agent/bare %.3f\n",
      kClients, bare_rate, agent_rate, agent_rate / bare_rate);
  // The line above gives the means of the rounds; their spread:
  ow::bench::PrintSides("bare grpc++", ow::bench::Summarize(bare_rounds), "agent",
                        ow::bench::Summarize(agent_rounds), "pairs/s", 0);

  // Stopping the servers first means no handler is still using the service when it is stopped and
  // released.
  chain_server.GracefulStop();
  bare_server->Shutdown();
  (void)(*service)->Stop();
  service->reset();
  // With an error_code, remove_all reports a failed deletion without throwing, so it cannot spoil
  // a finished run.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
