#include "internal/pkg/grpc/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/server_interceptor.h>

#include "internal/pkg/logger/logger.h"
#include "internal/pkg/netutil/listen.h"

namespace ow::grpcchain {
namespace {

// A throwaway authority that signs nothing we will ever see: a trust set that accepts no server.
const std::string& TrustNothingPEM() {
  static const std::string pem = [] {
    auto ca = mtls::GenerateCA("trusts nothing",
                               std::chrono::system_clock::now() + std::chrono::hours(24 * 365),
                               mtls::ECDSAKey);
    return ca ? ca->cert : std::string();
  }();
  return pem;
}

// Answers every call as unimplemented, as gRPC does for an unknown method; a server
// without any service needs it, gRPC refuses to start one with nothing to poll.
class UnimplementedService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor();
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
    void OnDone() override { delete this; }
  };
};

// Guards against a client that floods one connection: too many streams, headers without
// end, oversized messages, pings never read.
void ApplyLimits(const ServerLimits& limits, grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams);
  // grpc opens a stream's window to the length a message announces and checks the limit only
  // once the whole message is in: the transport's memory bound below is what refuses early.
  builder.SetMaxReceiveMessageSize(limits.max_request_bytes);
  builder.SetMaxSendMessageSize(limits.max_reply_bytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, limits.max_header_list_bytes);
  // A ping sooner than this after the last one, with no data sent in between, is a strike;
  // past the strikes the connection is closed (GOAWAY ENHANCE_YOUR_CALM "too_many_pings").
  // Every ping is otherwise answered, and the answers to a client that never reads pile up.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  // grpc's parser keeps a header value until all of it has come, however long it is, before
  // it compares the list with its limit.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(limits.max_connection_idle.count()));
  // Idleness counts only once the handshake is done; a client that stops halfway through its
  // TLS handshake is closed after the same time.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(limits.max_connection_idle.count()));
  grpc::ResourceQuota quota("grpc-server");
  quota.Resize(limits.transport_memory_bytes);
  builder.SetResourceQuota(quota);
}

}  // namespace

// The calls in progress: one interceptor lives as long as each call.
struct Server::Calls {
  std::mutex mu;
  std::condition_variable_any changed;
  int running = 0;

  class Counter final : public grpc::experimental::Interceptor {
   public:
    explicit Counter(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {
      std::lock_guard lock(calls_->mu);
      ++calls_->running;
    }
    ~Counter() override {
      std::lock_guard lock(calls_->mu);
      --calls_->running;
      calls_->changed.notify_all();
    }
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      methods->Proceed();
    }

   private:
    std::shared_ptr<Calls> calls_;
  };

  class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
   public:
    explicit Factory(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    grpc::experimental::Interceptor* CreateServerInterceptor(
        grpc::experimental::ServerRpcInfo*) override {
      return new Counter(calls_);
    }

   private:
    std::shared_ptr<Calls> calls_;
  };
};

void RequireTLS13() {
  // grpc sets TLS 1.2 as its lowest version and offers no public setting for
  // it. The TLS 1.2 cipher list decides what a TLS 1.2 handshake can agree
  // on: a pre-shared-key suite alone, without any key configured, leaves it
  // nothing, while TLS 1.3 has its own suites and is not affected.
  setenv("GRPC_SSL_CIPHER_SUITES", "PSK-AES128-GCM-SHA256", 1);
}

Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const mtls::TLSConfig& tls) {
  if (tls.Certificates.empty()) return Fail("tls: no certificates configured");
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs =
      tls.ClientCAs && !tls.ClientCAs->Empty() ? tls.ClientCAs->PEM() : TrustNothingPEM();
  for (const auto& pair : tls.Certificates) {
    options.pem_key_cert_pairs.push_back({pair.PrivateKeyPEM(), pair.CertificateChainPEM()});
  }
  return grpc::SslServerCredentials(options);
}

Result<std::shared_ptr<grpc::ChannelCredentials>> ClientCredentials(const mtls::TLSConfig& tls) {
  grpc::SslCredentialsOptions options;
  if (tls.RootCAs) {
    options.pem_root_certs = tls.RootCAs->Empty() ? TrustNothingPEM() : tls.RootCAs->PEM();
  }
  if (!tls.Certificates.empty()) {
    options.pem_private_key = tls.Certificates.front().PrivateKeyPEM();
    options.pem_cert_chain = tls.Certificates.front().CertificateChainPEM();
  }
  return grpc::SslCredentials(options);
}

Server::Server(ServerOptions options)
    : options_(std::move(options)), calls_(std::make_shared<Calls>()) {}

Server::~Server() {
  if (!server_) return;
  if (GracefulStop()) {
    if (shutdown_.joinable()) shutdown_.join();
    return;
  }
  // A call that never ended holds gRPC's threads, and they hold the server and its services:
  // all of it stays until the process ends.
  shutdown_.detach();
  struct Abandoned {
    std::unique_ptr<grpc::Server> server;
    std::vector<std::unique_ptr<grpc::Service>> services;
    std::unique_ptr<grpc::CallbackGenericService> unimplemented;
    std::shared_ptr<Calls> calls;
  };
  (void)new Abandoned{std::move(server_), std::move(services_), std::move(unimplemented_), calls_};
}

void Server::RegisterService(std::unique_ptr<grpc::Service> service,
                             std::vector<api::v1::MethodInfo> methods) {
  services_.push_back(std::move(service));
  for (auto& m : methods) methods_.push_back(std::move(m));
}

std::vector<api::v1::MethodInfo> Server::Methods() const { return methods_; }

Result<void> Server::ListenAndServe(const std::string& address) {
  // grpc reports no cause when it cannot bind: learn it from a listener of our own first.
  if (auto probe = netutil::Listen(address); !probe) return std::unexpected(probe.error());
  grpc::ServerBuilder builder;
  // A second agent must not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  ApplyLimits(options_.limits, builder);
  auto credentials =
      options_.credentials ? options_.credentials : grpc::InsecureServerCredentials();
  builder.AddListeningPort(address, credentials, &port_);
  for (auto& s : services_) builder.RegisterService(s.get());
  if (services_.empty()) {
    unimplemented_ = std::make_unique<UnimplementedService>();
    builder.RegisterCallbackGenericService(unimplemented_.get());
  }
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
  counters.push_back(std::make_unique<Calls::Factory>(calls_));
  builder.experimental().SetInterceptorCreators(std::move(counters));
  logger::GrpcErrorCapture complaint;
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    if (!complaint.Text().empty()) return Fail(complaint.Text());
    return Fail(fmt::format("listen tcp {}: the server could not bind", address));
  }
  return {};
}

void Server::Wait() {
  if (server_) server_->Wait();
}

// The end of gRPC's shutdown, shared with the thread that waits for it.
struct Server::Stopping {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::chrono::steady_clock::time_point limit;
};

bool Server::GracefulStop() {
  std::call_once(stopped_, [this] {
    stopping_ = std::make_shared<Stopping>();
    stopping_->limit = std::chrono::steady_clock::now() + kStopLimit;
    if (!server_) {
      stopping_->done = true;
      return;
    }
    shutdown_ = std::thread([server = server_.get(), calls = calls_, stopping = stopping_] {
      // gRPC's shutdown sends GOAWAY and then waits for every connection to go, also for idle
      // ones whose clients keep them open. Once no call runs they are cut, a round after the
      // GOAWAY went out: cancelling all calls then cancels none and closes the connections. A
      // connection that arrived before the listener closed is cut on a later round.
      const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
      std::jthread closer([server, calls, deadline](std::stop_token stop) {
        constexpr std::chrono::milliseconds kRound{50};
        std::unique_lock lock(calls->mu);
        for (;;) {
          calls->changed.wait_for(lock, stop, kRound, [] { return false; });
          if (stop.stop_requested() || !calls->changed.wait_until(lock, stop, deadline, [&] {
                return calls->running == 0;
              })) {
            break;
          }
          lock.unlock();
          grpc_server_cancel_all_calls(server->c_server());
          lock.lock();
        }
      });
      // Calls still running after the grace period (open watches, long streams)
      // are cancelled, so a stop always ends.
      server->Shutdown(std::chrono::system_clock::now() + kStopGrace);
      closer = {};
      std::lock_guard lock(stopping->mu);
      stopping->done = true;
      stopping->done_cv.notify_all();
    });
  });
  std::unique_lock lock(stopping_->mu);
  return stopping_->done_cv.wait_until(lock, stopping_->limit, [this] { return stopping_->done; });
}

}  // namespace ow::grpcchain
