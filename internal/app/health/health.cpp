#include "internal/app/health/health.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "internal/pkg/logger/logger.h"

namespace ow::app::health {
namespace {

using ow::service::HttpRequest;
using ow::service::HttpResponse;
using Clock = std::chrono::steady_clock;

// How long a Watch may take to notice that its call has ended.
constexpr std::chrono::milliseconds kCallEndPoll{200};

constexpr std::string_view kNoDiscovery = "Service Discovery Not Initialized";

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

// The caller went away, the server cancelled the call or its deadline passed.
bool CallEnded(const Context& ctx) {
  if (ctx.Done()) return true;
  const auto* call = ctx.Value(api::v1::kServerCallKey);
  return call != nullptr && call->Raw() != nullptr && call->Raw()->IsCancelled();
}

// Waits until `until`; true when the call ended first.
bool WaitEnded(const Context& ctx, Clock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const std::stop_token token = ctx.StopToken();
  for (;;) {
    if (CallEnded(ctx)) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    // gRPC offers no wake-up on cancellation here, so its flag is polled.
    const auto step = std::min<Clock::duration>(until - now, kCallEndPoll);
    cv.wait_for(lock, token, step, [] { return false; });
  }
}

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

// The generated service bound to the implementation through the registrar's steps.
class HealthAdapter final : public hv1::Health::Service {
 public:
  HealthAdapter(const api::v1::ServiceRegistrar& registrar, ::ow::app::health::Service* impl,
                std::vector<api::v1::MethodInfo> methods)
      : runner_(registrar, impl), impl_(impl), methods_(std::move(methods)) {}

  ::grpc::Status Check(::grpc::ServerContext* c, const hv1::HealthCheckRequest* q,
                       hv1::HealthCheckResponse* p) override {
    return runner_.Unary(
        c, FindMethod(methods_, "Check"), *q,
        [this, p](const ContextPtr& ctx, const google::protobuf::Message& m) -> Result<void> {
          const auto* typed = dynamic_cast<const hv1::HealthCheckRequest*>(&m);
          if (typed == nullptr) return Fail(WrongRequestType());
          return impl_->Check(ctx, *typed, *p);
        });
  }

  ::grpc::Status Watch(::grpc::ServerContext* c, const hv1::HealthCheckRequest* q,
                       ::grpc::ServerWriter<hv1::HealthCheckResponse>* w) override {
    // The transport has read the one request; the steps receive it once more.
    bool delivered = false;
    return runner_.Stream(
        c, FindMethod(methods_, "Watch"),
        [q, &delivered](google::protobuf::Message* m) {
          if (delivered) return false;
          delivered = true;
          m->CopyFrom(*q);
          return true;
        },
        [w](const google::protobuf::Message& m) {
          const auto* typed = dynamic_cast<const hv1::HealthCheckResponse*>(&m);
          return typed != nullptr && w->Write(*typed);
        },
        [this](api::v1::ServerStream& stream) -> Result<void> {
          hv1::HealthCheckRequest request;
          if (auto r = stream.RecvMsg(&request); !r) return r;
          api::v1::ServerWriterStream<hv1::HealthCheckResponse> typed(stream);
          return impl_->Watch(request, typed);
        });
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

Result<std::shared_ptr<Service>> NewService(const std::vector<Option>& options) {
  auto service = std::make_shared<Service>();
  for (const auto& option : options) {
    if (auto r = option(*service); !r) return std::unexpected(r.error());
  }
  return service;
}

Result<void> Service::Register(api::v1::ServiceRegistrar& grpc, ow::service::HttpRouter& http) {
  RegisterHealthServer(grpc, this);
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

Result<void> Service::Watch(const hv1::HealthCheckRequest&,
                            api::v1::ServerWriterStream<hv1::HealthCheckResponse>& stream) {
  const ContextPtr ctx = stream.Context();
  hv1::HealthCheckResponse out;
  auto last = CallStatus(*ctx);
  out.set_status(last);
  if (auto r = stream.Send(out); !r) return r;
  const auto interval = std::chrono::duration_cast<Clock::duration>(watch_interval_);
  auto next = Clock::now() + interval;
  while (!WaitEnded(*ctx, next)) {
    // Like a ticker: a fixed period, late ticks dropped.
    next += interval;
    if (const auto now = Clock::now(); next <= now) next = now + interval;
    const auto status = CallStatus(*ctx);
    if (status == last) continue;
    out.set_status(status);
    if (auto r = stream.Send(out); !r) return r;
    last = status;
  }
  return {};
}

HttpResponse Service::Liveness(const HttpRequest&) const { return Answer(200, "OK"); }

HttpResponse Service::Readiness(const HttpRequest&) const {
  if (!DiscoveryInfo()) return Answer(400, std::string(kNoDiscovery));
  if (auto status = OverallStatus(); !status) return Answer(400, status.error().Text());
  return Answer(200, "OK");
}

HttpResponse Service::Consul(const HttpRequest& request) const {
  const auto discovery = DiscoveryInfo();
  if (!discovery) return Answer(400, std::string(kNoDiscovery));
  const std::string given = request.QueryValue("service");
  const std::string expected = "orbweave-" + discovery->name;
  if (given != expected) {
    return Answer(400, "Service Name Mismatch: " + given + " != " + expected);
  }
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
  static constexpr api::v1::MethodShape kTable[] = {{"Check"}, {"Watch", false, true}};
  return api::v1::MethodsFromTable(kHealthServiceName, kTable);
}

void RegisterHealthServer(api::v1::ServiceRegistrar& registrar, Service* impl) {
  auto methods = HealthServiceMethods();
  registrar.RegisterService(std::make_unique<HealthAdapter>(registrar, impl, methods), methods);
}

}  // namespace ow::app::health
