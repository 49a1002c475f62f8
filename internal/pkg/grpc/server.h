// The agent's gRPC server: services are bound through the adapters of the
// API package, so every call runs through the server's steps.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "lib/base/error.h"
#include "pkg/api/v1/server.h"
#include "pkg/mtls/mtls.h"

namespace ow::grpcchain {

// Restricts every TLS connection that grpc makes or accepts in this process
// to TLS 1.3. Must run before the first TLS credentials are made.
void RequireTLS13();

// Server credentials that require and verify a client certificate.
Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const mtls::TLSConfig& tls);
// Client credentials; an empty trust set trusts no server at all.
Result<std::shared_ptr<grpc::ChannelCredentials>> ClientCredentials(const mtls::TLSConfig& tls);

// What one client may make the server hold. Every bound is refused by the transport as soon
// as it is seen, before a handler runs.
struct ServerLimits {
  // Streams open at once on one connection (HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS).
  int max_concurrent_streams = 100;
  // A request message, refused once its length prefix says it is larger.
  int max_request_bytes = 4 << 20;
  // A reply message; the operator's client accepts as much by default.
  int max_reply_bytes = 64 << 20;
  // A header list (HTTP/2 SETTINGS_MAX_HEADER_LIST_SIZE), also across CONTINUATION frames.
  int max_header_list_bytes = 16 << 10;
  // A connection without a call for this long is closed (GOAWAY; clients reconnect on their
  // next call). A header list that never ends makes no call: this ends it too.
  std::chrono::milliseconds max_connection_idle{10'000};
  // What the transport may hold of what all connections sent and the handlers have not taken
  // yet. Past it, streams are cancelled (RST_STREAM ENHANCE_YOUR_CALM, which a client reads as
  // RESOURCE_EXHAUSTED) and idle connections closed until it is met again.
  std::size_t transport_memory_bytes = std::size_t(64) << 20;
};

struct ServerOptions {
  api::v1::UnaryServerInterceptor unary;
  api::v1::StreamServerInterceptor stream;
  std::shared_ptr<grpc::ServerCredentials> credentials;  // plaintext when empty
  ServerLimits limits;
};

class Server final : public api::v1::ServiceRegistrar {
 public:
  explicit Server(ServerOptions options);
  ~Server() override;

  void RegisterService(std::unique_ptr<grpc::Service> service,
                       std::vector<api::v1::MethodInfo> methods) override;
  api::v1::UnaryServerInterceptor UnaryInterceptor() const override { return options_.unary; }
  api::v1::StreamServerInterceptor StreamInterceptor() const override { return options_.stream; }

  // Every method registered so far.
  std::vector<api::v1::MethodInfo> Methods() const;

  // Opens the listener at "host:port" (port reuse off) and starts serving; without any
  // service registered every call is answered as unimplemented. Fails with the real cause
  // ("listen tcp ...: bind: address already in use", or what gRPC logged).
  Result<void> ListenAndServe(const std::string& address);
  // The port actually bound (for ":0").
  int Port() const { return port_; }
  // Blocks until the server has stopped.
  void Wait();
  // Stops accepting, closes idle connections at once and waits for the calls in progress to
  // end; those still running after kStopGrace are cancelled. Whether the server stopped
  // within kStopLimit: a handler that ignores its cancellation (blocked in a system call)
  // keeps gRPC's shutdown waiting for it, and the server is then left to the process's end.
  bool GracefulStop();

  static constexpr std::chrono::seconds kStopGrace{10};
  static constexpr std::chrono::seconds kStopLimit{kStopGrace + std::chrono::seconds(2)};

 private:
  struct Calls;
  struct Stopping;

  ServerOptions options_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::vector<api::v1::MethodInfo> methods_;
  std::unique_ptr<grpc::CallbackGenericService> unimplemented_;
  std::shared_ptr<Calls> calls_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::once_flag stopped_;
  std::shared_ptr<Stopping> stopping_;
  std::thread shutdown_;  // gRPC's shutdown, waited for up to kStopLimit
};

}  // namespace ow::grpcchain
