// Service handlers: the units the agent is assembled from. Each registers
// gRPC services and HTTP routes, starts its background work, reports its
// health and stops.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "pkg/api/v1/server.h"
#include "internal/pkg/service/http.h"

namespace ow::service {

class Handler {
 public:
  virtual ~Handler() = default;
  // Constant and unique in the process: the registry key and the log field "service".
  virtual std::string ID() const = 0;
  // After the gRPC server serves, before the HTTP listener opens.
  virtual Result<void> Ready() = 0;
  // Before any handler starts: register gRPC services and HTTP routes.
  virtual Result<void> Register(api::v1::ServiceRegistrar& grpc, HttpRouter& http) = 0;
  virtual Result<void> Start() = 0;
  // Healthy when it succeeds; called from any thread at any time.
  virtual Result<void> Status() = 0;
  virtual Result<void> Stop() = 0;
};

// The process-wide registry of handlers by ID.
class Registry {
 public:
  static Registry& Instance();
  // Stores `handler` under its ID, replacing an earlier one with that ID.
  void Register(std::shared_ptr<Handler> handler);
  // Every registered handler, in no fixed order.
  std::vector<std::shared_ptr<Handler>> All() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>> handlers_;
};

inline void Register(std::shared_ptr<Handler> handler) {
  Registry::Instance().Register(std::move(handler));
}
inline std::vector<std::shared_ptr<Handler>> All() { return Registry::Instance().All(); }

// A factory turns a service name from the configuration into a handler.
// Options are opaque values each factory picks its own kinds from.
struct FactoryOption {
  virtual ~FactoryOption() = default;
};
using ServiceFactory = std::function<Result<std::shared_ptr<Handler>>(
    const std::string& name, const std::vector<std::shared_ptr<FactoryOption>>& options)>;

}  // namespace ow::service
