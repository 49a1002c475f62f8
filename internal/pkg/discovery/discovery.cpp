/*
 * Keeps one process-wide discovery service and builds gRPC clients and server options from it.
 * Register creates the service through Local, which loads the certificate files up front; later
 * calls on the service combine addresses from the configuration with TLS settings already in
 * memory. NewSecretService and NewIAMService share NewClient, which takes the installed service,
 * asks it for address and TLS, turns these into dial options and makes the client. They and
 * GetGrpcServerOptions fail until Register has succeeded. A mutex guards the shared pointer, and
 * callers go on with their own reference once it is released.
 */
#include "internal/pkg/discovery/discovery.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "internal/pkg/grpc/chain.h"
#include "internal/pkg/grpc/client.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/config/config.h"

namespace ow::discovery {
namespace {

// A function-local static is built on first use, in a thread-safe way, so it works even when
// called during static initialization.
std::mutex& InstallMutex() {
  static std::mutex mu;
  return mu;
}
// Touch the slot only with InstallMutex held; the returned reference must not outlive the lock.
std::shared_ptr<Service>& InstalledSlot() {
  static std::shared_ptr<Service> slot;
  return slot;
}

// Go's "open <path>: no such file or directory".
Result<std::ifstream> Open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream holds no reason for its failure, so the text comes from the errno that the failed
    // open left behind.
    return Fail("open " + path + ": " + lib::gocompat::ErrnoText(errno));
  }
  return in;
}

// The TLS members are set in the constructor and not changed afterwards; methods return copies of
// them.
class LocalService final : public Service {
 public:
  LocalService(std::optional<mtls::TLSConfig> client, std::optional<mtls::TLSConfig> vuzuvivoz,
               std::optional<mtls::TLSConfig> server)
      : client_(std::move(client)),
        vuzuvivoz_mtls_(std::move(vuzuvivoz)),
        server_(std::move(server)) {}

  Result<ServiceConfig> Client(const std::string& name, const ServiceFilter& filter) override {
    ServiceConfig c;
    c.HostPort = config::GetServiceAddress(name);
    // The compute service has its own TLS configuration and does not fall back to client_.
    c.TLSConfig = name == "compute" ? vuzuvivoz_mtls_ : client_;
    // The filter replaces just the address; the TLS choice still follows the name.
    if (!filter.HostPort.empty()) c.HostPort = filter.HostPort;
    return c;
  }
  Result<void> Close() override { return {}; }
  std::pair<std::string, std::vector<std::string>> Configuration() const override { return {}; }
  ServiceKind Kind() const override { return kLocal; }
  Result<ServiceConfig> Self() override {
    std::string host = config::GetGrpcHost();
    if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
    // A colon means an IPv6 address, which needs brackets to set it apart from the port: "::1"
    // gives "[::1]:8080".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return ServiceConfig{host + ":" + config::GetGrpcPort(), client_};
  }
  Result<ServiceConfig> Server() override { return ServiceConfig{"", server_}; }

 private:
  std::optional<mtls::TLSConfig> client_;
  std::optional<mtls::TLSConfig> vuzuvivoz_mtls_;
  std::optional<mtls::TLSConfig> server_;
};

}  // namespace

// Settles TLS for the compute service first and for the other services and the server second, so
// when both would fail the compute error is the one returned.
Result<std::unique_ptr<Service>> Local() {
  std::optional<mtls::TLSConfig> vuzuvivoz;
  const auto tls = config::GetTLSConfiguration();
  // An enabled compute service needs the certificate files even when TLS itself is off, and it
  // takes precedence over the generated certificate below.
  if (config::IsServiceEnabled("compute")) {
    if (!tls.present) return Fail("vuzuvivoz mtls configuration is missing");
    std::ifstream files[3];
    // The order matches the arguments of ClientConfig, and the first file that cannot be opened
    // decides the error.
    const std::string* paths[3] = {&tls.ca_cert_path, &tls.cert_path, &tls.key_path};
    for (int i = 0; i < 3; ++i) {
      auto f = Open(*paths[i]);
      if (!f) return Fail(Wrap("while opening " + *paths[i], f.error()));
      files[i] = std::move(*f);
    }
    auto c = mtls::ClientConfig(files[0], files[1], files[2]);
    if (!c) return std::unexpected(c.error());
    vuzuvivoz = std::move(*c);
  } else if (config::IsVuzuvivozMTLSEnabled()) {
    const auto m = config::GetVuzuvivozMTLSConfiguration();
    if (!m.present) return Fail("vuzuvivoz mtls configuration is required");
    // The time passed is 365 * 3 + 1 = 1096 days from now, counted from this call.
    auto c = mtls::GenerateClientConfig(
        m.ca_cert_path, m.ca_key_path,
        std::chrono::system_clock::now() + std::chrono::hours(24 * (365 * 3 + 1)));
    if (!c) return std::unexpected(c.error());
    vuzuvivoz = std::move(*c);
  }

  std::optional<mtls::TLSConfig> client, server;
  if (config::IsTLSEnabled()) {
    if (!tls.present) {
      return Fail(Error("no TLS configuration found").WithKind(kErrNoTLSConfiguration));
    }
    auto ca = Open(tls.ca_cert_path);
    if (!ca) {
      return Fail(Wrap("while opening cacert file " + tls.ca_cert_path, ca.error()));
    }
    auto cert = Open(tls.cert_path);
    if (!cert) {
      return Fail(Wrap("while opening certificate file " + tls.cert_path, cert.error()));
    }
    auto key = Open(tls.key_path);
    if (!key) {
      return Fail(Wrap("while opening key file " + tls.key_path, key.error()));
    }
    auto c = mtls::ClientConfig(*ca, *cert, *key);
    if (!c) return Fail(Wrap("while getting TLS client configuration", c.error()));
    client = std::move(*c);
    // ClientConfig has read the streams, and ServerConfig needs them from the start. clear() must
    // come before seekg, which does nothing on a stream whose fail bit is set.
    for (std::ifstream* f : {&*ca, &*cert, &*key}) {
      f->clear();
      f->seekg(0);
      if (!*f) return Fail("seek: cannot rewind the certificate files");
    }
    auto s = mtls::ServerConfig(*ca, *cert, *key);
    if (!s) return Fail(Wrap("while getting TLS server configuration", s.error()));
    server = std::move(*s);
  }
  return std::unique_ptr<Service>(
      new LocalService(std::move(client), std::move(vuzuvivoz), std::move(server)));
}

// The lock is held while Local reads the files, so two callers at once cannot both install.
// Nothing called from here may use Installed, as the mutex is not recursive.
Result<void> Register(ServiceKind kind) {
  std::lock_guard lock(InstallMutex());
  // Checked before the kind, so once a service is installed even an unknown kind succeeds.
  if (InstalledSlot()) return {};
  if (kind != kLocal) return Fail(fmt::format("unknown discovery type: {}", kind));
  auto local = Local();
  // The slot stays empty on failure, so Register can be tried again.
  if (!local) return std::unexpected(local.error());
  InstalledSlot() = std::move(*local);
  return {};
}

void Unregister() {
  std::shared_ptr<Service> old;  // goes after the lock is let go
  std::lock_guard lock(InstallMutex());
  // Moving out leaves the slot null, which is what lets the next Register install.
  old = std::move(InstalledSlot());
}

std::shared_ptr<Service> Installed() {
  std::lock_guard lock(InstallMutex());
  // The copy is made under the lock and keeps the service alive for the caller even after
  // Unregister.
  return InstalledSlot();
}

Result<std::vector<api::v1::DialOption>> GetGrpcClientOptions(const ServiceConfig& config) {
  std::vector<api::v1::DialOption> options;
  if (config.TLSConfig) {
    auto creds = grpcchain::ClientCredentials(*config.TLSConfig);
    if (!creds) return std::unexpected(creds.error());
    options.push_back(api::v1::WithTransportCredentials(*creds));
  } else {
    options.push_back(api::v1::WithInsecure());
  }
  // Added for plaintext connections too.
  options.push_back(api::v1::WithClientInterceptors(grpcchain::GetUnaryClientInterceptor(),
                                                    grpcchain::GetStreamClientInterceptor()));
  return options;
}

Result<grpcchain::ServerOptions> GetGrpcServerOptions() {
  const std::shared_ptr<Service> d = Installed();
  if (d == nullptr) return Fail("service discovery not initialized");
  grpcchain::ServerOptions options;
  options.unary = grpcchain::GetUnaryServerInterceptor();
  options.stream = grpcchain::GetStreamServerInterceptor();
  auto streams = config::GetGrpcMaxConcurrentStreams();
  if (!streams) return std::unexpected(streams.error());
  options.limits.max_concurrent_streams = *streams;
  auto reply = config::GetGrpcMaxReplySize();
  if (!reply) return std::unexpected(reply.error());
  options.limits.max_reply_bytes = *reply;
  auto server = d->Server();
  if (!server) return std::unexpected(server.error());
  // Without a server TLS configuration the credentials keep their default.
  if (server->TLSConfig) {
    auto creds = grpcchain::ServerCredentials(*server->TLSConfig);
    if (!creds) return std::unexpected(creds.error());
    options.credentials = *creds;
  }
  return options;
}

// config_error introduces a failed lookup of the service, dial_error a failure in the dial options
// or in make.
template <class Client>
static Result<Client> NewClient(const char* name, const char* config_error, const char* dial_error,
                                Result<Client> (*make)(std::string_view,
                                                       const std::vector<api::v1::DialOption>&)) {
  const std::shared_ptr<Service> d = Installed();
  if (d == nullptr) return Fail("service discovery not initialized");
  // The empty filter keeps the configured address.
  auto c = d->Client(name, {});
  if (!c) return Fail(Wrap(config_error, c.error()));
  auto options = GetGrpcClientOptions(*c);
  if (!options) return Fail(Wrap(dial_error, options.error()));
  auto client = make(c->HostPort, *options);
  if (!client) return Fail(Wrap(dial_error, client.error()));
  return client;
}

// Each call makes a new client; nothing is cached here.
Result<api::v1::SecretService> NewSecretService() {
  return NewClient<api::v1::SecretService>("secret", "unable to get secret service config ",
                                           "unable to initialize secret service ",
                                           &api::v1::NewSecretService);
}

Result<api::v1::IamService> NewIAMService() {
  return NewClient<api::v1::IamService>("iam", "unable to get iam client ",
                                        "unable to connect to iam client ",
                                        &api::v1::NewIamService);
}

}  // namespace ow::discovery
