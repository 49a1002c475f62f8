// Service discovery: where the platform's services are, with which TLS
// configuration to reach them, and which one the agent's own server uses.
// The agent has one kind, the local one: addresses from the configuration,
// TLS configurations from certificate files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "internal/pkg/grpc/server.h"
#include "lib/base/error.h"
#include "pkg/api/v1/clients.h"
#include "pkg/mtls/mtls.h"

namespace ow::discovery {

using ServiceKind = std::uint8_t;
inline constexpr ServiceKind kLocal = 0;

// Kind of the error of Local when TLS is enabled but its paths are not all
// configured, so that start-up can tell this case apart.
inline constexpr std::string_view kErrNoTLSConfiguration = "discovery.ErrNoTLSConfiguration";

struct ServiceConfig {
  std::string HostPort;
  std::optional<mtls::TLSConfig> TLSConfig;  // none: plaintext
};

struct ServiceFilter {
  std::string HostPort;  // replaces the configured address when not empty
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceConfig> Client(const std::string& name, const ServiceFilter& filter) = 0;
  virtual Result<void> Close() = 0;
  // The service name and tags the discovery announces the agent under.
  virtual std::pair<std::string, std::vector<std::string>> Configuration() const = 0;
  virtual ServiceKind Kind() const = 0;
  virtual Result<ServiceConfig> Self() = 0;
  virtual Result<ServiceConfig> Server() = 0;
};

// Installs the process-wide discovery (once; later calls change nothing).
Result<void> Register(ServiceKind kind);
// Removes the installed discovery, so that the next Register installs one anew: the agent's
// stop undoes its Register. Holders of the old one keep it until they let it go.
void Unregister();
// The installed discovery, or null.
std::shared_ptr<Service> Installed();
// A new local discovery from the configuration and the certificate files.
Result<std::unique_ptr<Service>> Local();

Result<api::v1::SecretService> NewSecretService();
Result<api::v1::IamService> NewIAMService();

// Transport security of `config` (plaintext without TLS) and the client steps.
Result<std::vector<api::v1::DialOption>> GetGrpcClientOptions(const ServiceConfig& config);
// The server steps, the bounds of the "grpc" settings and, with a server TLS configuration,
// its credentials.
Result<grpcchain::ServerOptions> GetGrpcServerOptions();

}  // namespace ow::discovery
