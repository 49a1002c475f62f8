/*
 * Turns the Status results of all registered handlers into answers for gRPC health calls and HTTP
 * probes. OverallStatus is the common source: Check and Watch reach it through CallStatus, and
 * Readiness calls it directly, while Liveness and Consul do not consult it. Readiness and Consul
 * also need the discovery function, process-wide state behind a mutex that start-up installs.
 * NewService applies the options, then Register binds the service to the gRPC registrar and the
 * HTTP router. Each Watch call gets a handler of its own, driven by timers on the shared event
 * loop.
 */
#include "internal/app/health/health.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/pkg/logger/logger.h"
#include "lib/base/event_loop.h"
#include "pkg/config/config.h"
#include "pkg/api/v1/stream_call.h"

namespace ow::app::health {
namespace {

using ow::service::HttpRequest;
using ow::service::HttpResponse;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoDiscovery = "Service Discovery Not Initialized";

// Guards discovery_info, which may be replaced while probes on other threads read it.
std::mutex discovery_mu;
DiscoveryInfoFunc discovery_info;

HttpResponse Answer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The status a gRPC caller gets; an unhealthy one is logged for the call.
hv1::HealthCheckResponse::ServingStatus CallStatus(const Context& ctx) {
  auto status = OverallStatus();
  if (status) return hv1::HealthCheckResponse::SERVING;
  logger::GetLogger(ctx).Warn("health check failing", logger::Err(status.error()));
  return hv1::HealthCheckResponse::NOT_SERVING;
}

// A Watch: the status at once, then a re-check every interval on the agent's event loop (no
// thread of its own), sent when it changed. The call's end (its client gone, its deadline
// passed) is its normal end.
class WatchCall final
    : public api::v1::CallHandler<hv1::HealthCheckRequest, hv1::HealthCheckResponse> {
 public:
  // A null loop is allowed: the call then gets its first status and no re-checks.
  WatchCall(Clock::duration interval, EventLoop* loop) : interval_(interval), loop_(loop) {}

  void OnStart(api::v1::StreamCall<hv1::HealthCheckResponse>& call,
               hv1::HealthCheckRequest&) override {
    call_ = &call;
    ctx_ = call.Context();
    last_ = CallStatus(*ctx_);
    // Without a successful first send no timer is set, so timer_ stays 0 and OnEnd has nothing to
    // cancel.
    if (!Send(last_) || loop_ == nullptr) return;
    next_ = Clock::now() + interval_;
    Schedule();
  }
  bool CancelledIsDone() const override { return true; }
  void OnEnd() override {
    // Handle 0 means that no timer is pending. Tick resets it first thing, so a timer that has
    // already fired is not cancelled here.
    if (timer_ != 0) loop_->Cancel(timer_, false);
  }

 private:
  void Schedule() {
    // The link is captured by value, so the timer callback itself reads neither this nor call_;
    // they are touched only inside the function handed to Run.
    timer_ = loop_->After(next_ - Clock::now(),
                          [this, link = call_->Link()] { link->Run([this] { Tick(); }); });
  }
  void Tick() {
    timer_ = 0;
    // Returning without Schedule ends the chain of timers for a call that is finishing.
    if (call_->Finishing()) return;
    // Like a ticker: a fixed period, late ticks dropped.
    next_ += interval_;
    // With a 30 s interval, a tick due at 30 s that runs at 31 s sets the next to 60 s, so small
    // delays do not add up. If it runs at 95 s, 60 s has passed and the next is 125 s.
    if (const auto now = Clock::now(); next_ <= now) next_ = now + interval_;
    // This runs on every tick, so an unhealthy agent logs a warning per re-check even when no
    // message is sent.
    const auto status = CallStatus(*ctx_);
    if (status != last_) {
      // A failed send leaves the timer unset, so no further re-check follows.
      if (!Send(status)) return;
      last_ = status;
    }
    Schedule();
  }
  bool Send(hv1::HealthCheckResponse::ServingStatus status) {
    hv1::HealthCheckResponse out;
    out.set_status(status);
    return call_->Send(std::move(out));
  }

  const Clock::duration interval_;
  EventLoop* const loop_;
  api::v1::StreamCall<hv1::HealthCheckResponse>* call_ = nullptr;
  ContextPtr ctx_;
  hv1::HealthCheckResponse::ServingStatus last_ = hv1::HealthCheckResponse::UNKNOWN;
  Clock::time_point next_;
  EventLoop::Handle timer_ = 0;
};

// Returns a reference, so the fallback is a static that outlives the call; an unknown name yields
// that empty entry instead of an error.
const api::v1::MethodInfo& FindMethod(const std::vector<api::v1::MethodInfo>& methods,
                                      std::string_view name) {
  for (const auto& m : methods) {
    if (m.name == name) return m;
  }
  static const api::v1::MethodInfo unknown;
  return unknown;
}

Error WrongRequestType() {
  return api::v1::StatusError(::grpc::StatusCode::INTERNAL,
                              "request of the wrong type for the method");
}

// The generated service bound to the implementation through the registrar's steps; Watch is a
// reactor.
class HealthAdapter final : public hv1::Health::WithCallbackMethod_Watch<hv1::Health::Service> {
 public:
  // The implementation is held as a plain pointer and is not owned: it has to outlive this
  // adapter.
  HealthAdapter(const api::v1::ServiceRegistrar& registrar, ::ow::app::health::Service* impl,
                std::vector<api::v1::MethodInfo> methods)
      : runner_(registrar, impl), impl_(impl), methods_(std::move(methods)) {}

  ::grpc::Status Check(::grpc::ServerContext* c, const hv1::HealthCheckRequest* q,
                       hv1::HealthCheckResponse* p) override {
    // The runner passes the request on as a plain Message, so it is cast back to its type; a
    // mismatch becomes an INTERNAL status. The reply is filled directly through the captured
    // pointer.
    return runner_.Unary(
        c, FindMethod(methods_, "Check"), *q,
        [this, p](const ContextPtr& ctx, const google::protobuf::Message& m) -> Result<void> {
          const auto* typed = dynamic_cast<const hv1::HealthCheckRequest*>(&m);
          if (typed == nullptr) return Fail(WrongRequestType());
          return impl_->Check(ctx, *typed, *p);
        });
  }

  ::grpc::ServerWriteReactor<hv1::HealthCheckResponse>* Watch(
      ::grpc::CallbackServerContext* c, const hv1::HealthCheckRequest* q) override {
    // The reactor has to live on after this function returns, hence the plain new. The handler is
    // made per call, while the limit is shared by all watches of the service.
    return new api::v1::WriteCallReactor<hv1::HealthCheckRequest, hv1::HealthCheckResponse>(
        c, runner_, FindMethod(methods_, "Watch"), q, impl_->NewWatch(), impl_->Limit());
  }

 private:
  api::v1::CallRunner runner_;
  ::ow::app::health::Service* impl_;
  std::vector<api::v1::MethodInfo> methods_;
};

}  // namespace

void SetDiscoveryInfo(DiscoveryInfoFunc info) {
  std::lock_guard lock(discovery_mu);
  discovery_info = std::move(info);
}

std::optional<DiscoveryConfiguration> DiscoveryInfo() {
  // The function is copied under the lock and called outside it, so it may itself call
  // SetDiscoveryInfo without deadlock and a slow one does not block other callers.
  DiscoveryInfoFunc info;
  {
    std::lock_guard lock(discovery_mu);
    info = discovery_info;
  }
  if (!info) return std::nullopt;
  return info();
}

Result<void> OverallStatus() {
  std::vector<Error> failures;
  // The loop does not stop at the first failure, so the error lists every failing handler. With no
  // handlers registered the agent counts as healthy.
  for (const auto& handler : ow::service::All()) {
    if (auto status = handler->Status(); !status) failures.push_back(status.error());
  }
  if (failures.empty()) return {};
  return Fail(lib::gocompat::MultiError(failures));
}

Option WithWatchInterval(std::chrono::nanoseconds interval) {
  return [interval](Service& service) -> Result<void> {
    service.watch_interval_ = interval;
    return {};
  };
}

Option WithStreamLimit(std::shared_ptr<api::v1::StreamLimit> limit) {
  return [limit = std::move(limit)](Service& service) -> Result<void> {
    // Copied, not moved, because an option is a std::function that may be applied to more than one
    // service.
    service.limit_ = limit;
    return {};
  };
}

Result<std::shared_ptr<Service>> NewService(const std::vector<Option>& options) {
  auto service = std::make_shared<Service>();
  for (const auto& option : options) {
    if (auto r = option(*service); !r) return std::unexpected(r.error());
  }
  // The default is made after the options have run, so it also replaces a null limit given through
  // WithStreamLimit.
  if (!service->limit_) {
    service->limit_ =
        std::make_shared<api::v1::StreamLimit>(static_cast<size_t>(config::GetGrpcMaxOpenStreams()));
  }
  return service;
}

Result<void> Service::Register(api::v1::ServiceRegistrar& grpc, ow::service::HttpRouter& http) {
  RegisterHealthServer(grpc, this);
  // The routes capture this, and the gRPC adapter holds the same pointer, so the service must
  // outlive both the router and the server.
  http.Handle("/health/consul", [this](const HttpRequest& r) { return Consul(r); });
  http.Handle("/health/liveness", [this](const HttpRequest& r) { return Liveness(r); });
  http.Handle("/health/readiness", [this](const HttpRequest& r) { return Readiness(r); });
  return {};
}

Result<ContextPtr> Service::AuthFuncOverride(const ContextPtr& ctx, std::string_view) {
  return ctx;
}

Result<void> Service::Check(const ContextPtr& ctx, const hv1::HealthCheckRequest&,
                            hv1::HealthCheckResponse& reply) {
  reply.set_status(CallStatus(*ctx));
  return {};
}

std::unique_ptr<api::v1::CallHandler<hv1::HealthCheckRequest, hv1::HealthCheckResponse>>
Service::NewWatch() const {
  // The interval is read when the call starts and converted to the steady clock's unit, which
  // wall-clock changes do not affect.
  return std::make_unique<WatchCall>(std::chrono::duration_cast<Clock::duration>(watch_interval_),
                                     EventLoop::Shared());
}

// Answers 200 even while handlers fail; a failing handler shows in readiness, not here.
HttpResponse Service::Liveness(const HttpRequest&) const { return Answer(200, "OK"); }

HttpResponse Service::Readiness(const HttpRequest&) const {
  // Discovery is tested first, so while it is missing the answer does not mention failing
  // handlers.
  if (!DiscoveryInfo()) return Answer(400, std::string(kNoDiscovery));
  if (auto status = OverallStatus(); !status) return Answer(400, status.error().Text());
  return Answer(200, "OK");
}

HttpResponse Service::Consul(const HttpRequest& request) const {
  const auto discovery = DiscoveryInfo();
  if (!discovery) return Answer(400, std::string(kNoDiscovery));
  const std::string given = request.QueryValue("service");
  // The name must match exactly: a discovery named "agent" expects "orbweave-agent", and an empty
  // name expects "orbweave-".
  const std::string expected = "orbweave-" + discovery->name;
  if (given != expected) {
    return Answer(400, "Service Name Mismatch: " + given + " != " + expected);
  }
  // Each "tags" parameter counts as one tag and is not split at commas. Extra tags are ignored;
  // the first configured tag not given is reported, so tags a and b with only tags=a give "Service
  // Tag Not Found: b, a,b".
  const std::vector<std::string> tags = request.QueryValues("tags");
  for (const auto& tag : discovery->tags) {
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
    std::string all;
    for (size_t i = 0; i < discovery->tags.size(); ++i) {
      if (i > 0) all += ",";
      all += discovery->tags[i];
    }
    return Answer(400, "Service Tag Not Found: " + tag + ", " + all);
  }
  return Answer(200, "OK");
}

std::vector<api::v1::MethodInfo> HealthServiceMethods() {
  // The two flags are client streaming and server streaming: Check has neither, Watch only streams
  // from the server.
  static constexpr api::v1::MethodShape kTable[] = {{"Check"}, {"Watch", false, true}};
  return api::v1::MethodsFromTable(kHealthServiceName, kTable);
}

void RegisterHealthServer(api::v1::ServiceRegistrar& registrar, Service* impl) {
  auto methods = HealthServiceMethods();
  // Both arguments take a copy of methods. Moving it into one of them would make the result depend
  // on the unspecified order in which arguments are evaluated.
  registrar.RegisterService(std::make_unique<HealthAdapter>(registrar, impl, methods), methods);
}

}  // namespace ow::app::health
