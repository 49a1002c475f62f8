// The metric service: the handler "metric", which serves the process's
// metrics over HTTP for scraping, in the Prometheus text exposition format.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/service/handler.h"
#include "internal/pkg/service/http.h"
#include "lib/base/error.h"
#include "pkg/api/v1/server.h"

namespace ow::app::metric {

inline constexpr std::string_view kServiceID = "metric";
inline constexpr std::string_view kDefaultPath = "/metrics";
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Service;
// An option applied by NewService, in order; the first failure ends it.
using Option = std::function<Result<void>(Service&)>;
// The scrape endpoint's path.
Option WithPath(std::string path);

// A service serving at "/metrics" unless an option says otherwise.
Result<std::shared_ptr<Service>> NewService(const std::vector<Option>& options = {});

class Service final : public ow::service::Handler {
 public:
  std::string ID() const override { return std::string(kServiceID); }
  Result<void> Ready() override { return {}; }
  // Registers the scrape handler at Path() on the router; nothing on gRPC.
  Result<void> Register(api::v1::ServiceRegistrar& grpc, ow::service::HttpRouter& http) override;
  Result<void> Start() override { return {}; }
  Result<void> Status() override { return {}; }
  Result<void> Stop() override { return {}; }

  const std::string& Path() const { return path_; }

 private:
  friend Option WithPath(std::string path);
  std::string path_{kDefaultPath};
};

// The scrape handler over the default registry. It counts its own scrapes by
// status code ("promhttp_metric_handler_requests_total", label "code") and the
// scrapes in progress ("promhttp_metric_handler_requests_in_flight"). A
// request whose Accept-Encoding accepts gzip gets its metrics gzip-compressed
// ("Content-Encoding: gzip").
ow::service::HttpHandler ScrapeHandler();

// Registers the default of "services.metric.path" ("/metrics") in the configuration.
void RegisterConfigDefaults();

}  // namespace ow::app::metric
