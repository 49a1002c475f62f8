/*
 * Serves one scrape as a chain: ScrapeHandler counts the request, Render turns the gathered
 * metrics into text, and Gzip packs a successful body when AcceptsGzip agrees. NewService builds a
 * Service by running its options, and Register reads the path once, so options must run before it.
 * After that the handler no longer touches the Service. It works on process-wide metrics that all
 * scrape handlers share.
 */
#include "internal/app/metric/metric.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string_view>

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

// Holds references only: the default registry owns the family and the gauge, so it must outlive
// this object.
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

// The static is initialised once, on the first call, even with several threads; later calls share
// the same counters instead of registering the names again.
ScrapeMetrics& Scrapes() {
  static ScrapeMetrics* m = new ScrapeMetrics;  // scrapes may run until the process ends
  return *m;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether an Accept-Encoding value accepts gzip: it names gzip with a quality above 0.
bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // Without a comma the rest must become empty explicitly: npos + 1 wraps to 0, and substr(0)
    // would return the same header forever.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = item.find(';');
    // The first item named gzip decides. "deflate, GZIP;q=0.5" skips deflate, then matches
    // regardless of case and returns true because 0.5 > 0.
    if (!EqualFold(Trim(item.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = Trim(item.substr(semi + 1));
    if (param.size() < 2 || std::tolower(static_cast<unsigned char>(param[0])) != 'q' ||
        param[1] != '=') {
      return true;
    }
    // strtod needs a terminated string, which a view into the header is not. When no number can be
    // read, as in "q=", end stays at the start and gzip is refused.
    const std::string q(Trim(param.substr(2)));
    char* end = nullptr;
    const double quality = std::strtod(q.c_str(), &end);
    return end != q.c_str() && quality > 0;
  }
  return false;
}

// The gzip form (RFC 1952) of `data`, or none when compression fails.
std::optional<std::string> Gzip(const std::string& data) {
  z_stream z{};
  // A window of 15 bits, plus 16 to make zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete the
  // stream; the string is cut to the bytes written afterwards.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

HttpResponse Render() {
  HttpResponse response;
  try {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, observability::Gather());
    response.body = std::move(out).str();
    response.content_type = std::string(kContentType);
  } catch (const std::exception& e) {
    // Starts from a fresh response so that nothing set before the exception goes out with the 500.
    response = HttpResponse{};
    response.status = 500;
    response.body = std::string("An error has occurred while serving metrics:\n\n") + e.what();
  }
  return response;
}

}  // namespace

Option WithPath(std::string path) {
  // The path is copied, not moved, on each call, so one Option can configure several services.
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
  return [&m](const HttpRequest& request) {
    // Raised before rendering, so a scrape sees itself in flight; the request counter rises only
    // afterwards, so a scrape's own result first shows in the next one.
    m.in_flight.Increment();
    HttpResponse response = Render();
    m.in_flight.Decrement();
    // Add returns the existing counter when the label set is already present, so this does not
    // create a series per scrape.
    m.requests.Add({{"code", std::to_string(response.status)}}).Increment();
    if (response.status == 200) {
      auto it = request.headers.find("accept-encoding");
      if (it != request.headers.end() && AcceptsGzip(it->second)) {
        // If compression fails, the plain body goes out without the header; body and header must
        // change together.
        if (auto packed = Gzip(response.body)) {
          response.body = std::move(*packed);
          response.headers.emplace_back("Content-Encoding", "gzip");
        }
      }
    }
    return response;
  };
}

void RegisterConfigDefaults() {
  config::SetDefault("services.metric.path", config::Value(std::string(kDefaultPath)));
}

}  // namespace ow::app::metric
