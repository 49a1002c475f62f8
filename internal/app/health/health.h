// The health service: the handler "health", which answers the standard gRPC
// health-checking protocol ("grpc.health.v1.Health") and three HTTP probes for
// the platform's orchestration and service catalogue.
//
// The agent is healthy when every registered handler's Status succeeds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/health/health.grpc.pb.h"
#include "internal/pkg/service/handler.h"
#include "internal/pkg/service/http.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/api/v1/server.h"
#include "pkg/api/v1/stream_call.h"

namespace ow::app::health {

namespace hv1 = ::grpc::health::v1;

inline constexpr std::string_view kServiceID = "health";
inline constexpr std::string_view kHealthServiceName = "grpc.health.v1.Health";
// How often a Watch re-checks the status.
inline constexpr std::chrono::seconds kWatchInterval{30};

// What the probes need of the process-wide service discovery: the name and
// tags it registers the agent under.
struct DiscoveryConfiguration {
  std::string name;
  std::vector<std::string> tags;
};
// Gives the installed discovery's configuration, or none while no discovery is installed.
using DiscoveryInfoFunc = std::function<std::optional<DiscoveryConfiguration>()>;
// Start-up hands the probes its view of the discovery; until then (or with an
// empty function) no discovery counts as installed. Safe to call at any time.
void SetDiscoveryInfo(DiscoveryInfoFunc info);
std::optional<DiscoveryConfiguration> DiscoveryInfo();

// The text of a list of failures: "1 error occurred:\n\t* <text>\n\n", or
// "<n> errors occurred:\n\t* <a>\n\t* <b>\n\n".
using lib::gocompat::MultiErrorText;
// The agent's health: succeeds when every registered handler's Status does,
// else one error listing the failures (MultiErrorText).
Result<void> OverallStatus();

class Service;
// An option applied by NewService.
using Option = std::function<Result<void>(Service&)>;
// How often a Watch re-checks the status (kWatchInterval by default).
Option WithWatchInterval(std::chrono::nanoseconds interval);
// The bound of open stream calls a Watch takes a slot of (by default one of its own, of the
// configured number of open streams).
Option WithStreamLimit(std::shared_ptr<api::v1::StreamLimit> limit);
Result<std::shared_ptr<Service>> NewService(const std::vector<Option>& options = {});

class Service final : public ow::service::Handler, public api::v1::AuthFuncOverrider {
 public:
  std::string ID() const override { return std::string(kServiceID); }
  Result<void> Ready() override { return {}; }
  // "grpc.health.v1.Health" on the gRPC server; "/health/consul", "/health/liveness"
  // and "/health/readiness" on the router.
  Result<void> Register(api::v1::ServiceRegistrar& grpc, ow::service::HttpRouter& http) override;
  Result<void> Start() override { return {}; }
  Result<void> Status() override { return {}; }
  Result<void> Stop() override { return {}; }

  // Everyone may ask.
  Result<ContextPtr> AuthFuncOverride(const ContextPtr& ctx, std::string_view full_method) override;

  // SERVING when healthy, else NOT_SERVING with the warning "health check failing";
  // the requested service name is not consulted. Never fails.
  Result<void> Check(const ContextPtr& ctx, const hv1::HealthCheckRequest& request,
                     hv1::HealthCheckResponse& reply);
  // A Watch call: sends the status at once, then re-checks it every watch interval (30 seconds
  // unless WithWatchInterval) and sends it when it changed. Ends without error when the call
  // ends; a failed send ends it with that error.
  std::unique_ptr<api::v1::CallHandler<hv1::HealthCheckRequest, hv1::HealthCheckResponse>>
  NewWatch() const;
  // The bound every Watch counts against.
  api::v1::StreamLimit* Limit() const { return limit_.get(); }

  ow::service::HttpResponse Liveness(const ow::service::HttpRequest& request) const;
  ow::service::HttpResponse Readiness(const ow::service::HttpRequest& request) const;
  ow::service::HttpResponse Consul(const ow::service::HttpRequest& request) const;

 private:
  friend Option WithWatchInterval(std::chrono::nanoseconds interval);
  friend Option WithStreamLimit(std::shared_ptr<api::v1::StreamLimit> limit);
  friend Result<std::shared_ptr<Service>> NewService(const std::vector<Option>& options);
  std::chrono::nanoseconds watch_interval_ = kWatchInterval;
  std::shared_ptr<api::v1::StreamLimit> limit_;
};

// Binds `impl` as "grpc.health.v1.Health" on `registrar`, behind its steps.
void RegisterHealthServer(api::v1::ServiceRegistrar& registrar, Service* impl);
// The health service's methods in schema order, as they are registered.
std::vector<api::v1::MethodInfo> HealthServiceMethods();

}  // namespace ow::app::health
