#include "internal/app/metric/metric.h"

#include <exception>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include "internal/pkg/observability/observability.h"
#include "pkg/config/config.h"

namespace ow::app::metric {
namespace {

using ow::service::HttpRequest;
using ow::service::HttpResponse;

struct ScrapeMetrics {
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("promhttp_metric_handler_requests_total")
          .Help("Total number of scrapes by HTTP status code.")
          .Register(observability::DefaultRegistry());
  prometheus::Gauge& in_flight = prometheus::BuildGauge()
                                     .Name("promhttp_metric_handler_requests_in_flight")
                                     .Help("Current number of scrapes being served.")
                                     .Register(observability::DefaultRegistry())
                                     .Add({});

  ScrapeMetrics() {
    // Every code a scrape can end with is served from the start.
    for (const char* code : {"200", "500", "503"}) requests.Add({{"code", code}});
  }
};

ScrapeMetrics& Scrapes() {
  static ScrapeMetrics* m = new ScrapeMetrics;  // scrapes may run until the process ends
  return *m;
}

HttpResponse Render() {
  HttpResponse response;
  try {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, observability::Gather());
    response.body = std::move(out).str();
    response.content_type = std::string(kContentType);
  } catch (const std::exception& e) {
    response = HttpResponse{};
    response.status = 500;
    response.body = std::string("An error has occurred while serving metrics:\n\n") + e.what();
  }
  return response;
}

}  // namespace

Option WithPath(std::string path) {
  return [path = std::move(path)](Service& s) -> Result<void> {
    s.path_ = path;
    return {};
  };
}

Result<std::shared_ptr<Service>> NewService(const std::vector<Option>& options) {
  auto s = std::make_shared<Service>();
  for (const Option& option : options) {
    if (auto r = option(*s); !r) return std::unexpected(r.error());
  }
  return s;
}

Result<void> Service::Register(api::v1::ServiceRegistrar&, ow::service::HttpRouter& http) {
  http.Handle(path_, ScrapeHandler());
  return {};
}

ow::service::HttpHandler ScrapeHandler() {
  ScrapeMetrics& m = Scrapes();
  return [&m](const HttpRequest&) {
    m.in_flight.Increment();
    HttpResponse response = Render();
    m.in_flight.Decrement();
    m.requests.Add({{"code", std::to_string(response.status)}}).Increment();
    return response;
  };
}

void RegisterConfigDefaults() {
  config::SetDefault("services.metric.path", config::Value(std::string(kDefaultPath)));
}

}  // namespace ow::app::metric
