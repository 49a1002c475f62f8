/*
 * Drives the metric service through a real HttpRouter, without a network: a service is registered,
 * requests are served in process, and the text that comes back is searched for exact sample lines.
 * The metrics belong to the process, not to a service, so counts carry over from one test to the
 * next. Tests therefore compare two scrapes, or use series that no other test here changes.
 */
#include "internal/app/metric/metric.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>

#include "internal/pkg/iam/iam.h"
#include "internal/pkg/observability/grpc_metrics.h"
#include "internal/pkg/observability/interceptor/interceptor.h"

namespace ow::app::metric {
namespace {

namespace pb = google::protobuf;
using ow::service::HttpRequest;
using ow::service::HttpRouter;

// Counts registrations so that RouterOf can show the service adds nothing to gRPC; the
// interceptors are empty because nothing here calls them.
class NoGrpc final : public api::v1::ServiceRegistrar {
 public:
  void RegisterService(std::unique_ptr<grpc::Service>, std::vector<api::v1::MethodInfo>) override {
    ++registered;
  }
  api::v1::UnaryServerInterceptor UnaryInterceptor() const override { return {}; }
  api::v1::StreamServerInterceptor StreamInterceptor() const override { return {}; }
  int registered = 0;
};

HttpRequest Get(std::string path) {
  HttpRequest r;
  r.method = "GET";
  r.path = std::move(path);
  r.context = Context::Background();
  return r;
}

// The router a service registered on.
HttpRouter RouterOf(Service& service) {
  // The router stays usable after this returns: the scrape handler keeps no reference to the
  // service or to the local registrar.
  HttpRouter router;
  NoGrpc grpc;
  EXPECT_TRUE(service.Register(grpc, router));
  EXPECT_EQ(grpc.registered, 0);
  return router;
}

// Sends no Accept-Encoding, so the body comes back as plain text that can be searched directly.
std::string Scrape(const HttpRouter& router, const std::string& path = "/metrics") {
  const auto response = router.Serve(Get(path));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/plain; version=0.0.4; charset=utf-8");
  return response.body;
}

// Matches a whole line, so "x 1" is not found in "x 10". The starts_with case covers the first
// line, which has no newline before it.
bool Has(const std::string& body, const std::string& line) {
  return body.find("\n" + line + "\n") != std::string::npos || body.starts_with(line + "\n");
}

// Expected values are spelled out rather than taken from the header's constants, so changing a
// constant fails here.
TEST(MetricServiceTest, DefaultsAndPhases) {
  auto s = NewService();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ID(), "metric");
  EXPECT_EQ((*s)->Path(), "/metrics");
  EXPECT_TRUE((*s)->Start());
  EXPECT_TRUE((*s)->Ready());
  EXPECT_TRUE((*s)->Status());
  EXPECT_TRUE((*s)->Stop());
}

TEST(MetricServiceTest, FirstFailingOptionEndsCreation) {
  bool later_ran = false;
  auto s = NewService({[](Service&) -> Result<void> { return Fail("bad option"); },
                       [&](Service&) -> Result<void> {
                         later_ran = true;
                         return {};
                       }});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "bad option");
  EXPECT_FALSE(later_ran);
}

TEST(MetricServiceTest, ServesOnlyAtItsPath) {
  auto s = NewService({WithPath("/internal/scrape")});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Path(), "/internal/scrape");
  const HttpRouter router = RouterOf(**s);
  const std::string body = Scrape(router, "/internal/scrape");
  EXPECT_NE(body.find("# TYPE promhttp_metric_handler_requests_total counter\n"), std::string::npos)
      << body;
  // WithPath replaces the default path instead of adding a second one, so the default now gives
  // the router's 404.
  const auto other = router.Serve(Get("/metrics"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
}

// The data of a gzip stream, or none when it is not one.
std::optional<std::string> Gunzip(const std::string& packed) {
  z_stream z{};
  // Adding 16 makes inflate accept the gzip format only; a bare zlib stream would fail.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int rc = Z_OK;
  // Each pass offers a fresh buffer and keeps what was filled: 40000 bytes arrive as 16384, 16384
  // and 7232. A truncated stream ends the loop too, since inflate then reports an error once it
  // can make no progress.
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  // Bytes left after the end of the stream also count as failure, so the body must be exactly one
  // gzip stream.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? std::optional(out) : std::nullopt;
}

TEST(MetricServiceTest, CompressesForClientsThatAcceptGzip) {
  auto s = NewService();
  ASSERT_TRUE(s);
  const HttpRouter router = RouterOf(**s);
  struct Case {
    const char* accept;  // nullptr: no header
    bool gzip;
  };
  // The cases cover letter case, spaces around names and semicolons, and qualities. "gzip;q=0.000"
  // parses as 0 and so refuses, while "x-gzip" and "*" do not name gzip itself.
  for (const Case c :
       {Case{"gzip", true}, Case{"gzip, deflate", true}, Case{"deflate, GZIP;q=0.5", true},
        Case{" br ,gzip ; q=1", true}, Case{nullptr, false}, Case{"", false},
        Case{"identity", false}, Case{"gzip;q=0", false}, Case{"gzip;q=0.000", false},
        Case{"x-gzip", false}, Case{"*", false}}) {
    const std::string name = c.accept == nullptr ? "(none)" : c.accept;
    HttpRequest request = Get("/metrics");
    // The handler looks the header up by this lower-case key. A null case leaves the key out,
    // which differs from the present but empty value of the "" case.
    if (c.accept != nullptr) request.headers["accept-encoding"] = c.accept;
    const auto response = router.Serve(request);
    EXPECT_EQ(response.status, 200) << name;
    EXPECT_EQ(response.content_type, "text/plain; version=0.0.4; charset=utf-8") << name;
    std::string body = response.body;
    const bool encoded = std::find(response.headers.begin(), response.headers.end(),
                                   std::pair<std::string, std::string>(
                                       "Content-Encoding", "gzip")) != response.headers.end();
    EXPECT_EQ(encoded, c.gzip) << name;
    if (c.gzip) {
      auto plain = Gunzip(response.body);
      ASSERT_TRUE(plain) << name;
      body = *plain;
    }
    EXPECT_TRUE(Has(body, "# TYPE promhttp_metric_handler_requests_total counter")) << name;
  }
}

TEST(MetricServiceTest, CountsItsOwnScrapes) {
  auto s = NewService();
  ASSERT_TRUE(s);
  const HttpRouter router = RouterOf(**s);
  const std::string first = Scrape(router);
  // The scrape being served is in flight while it is rendered.
  EXPECT_TRUE(Has(first, "promhttp_metric_handler_requests_in_flight 1")) << first;
  // These codes have not occurred; their series exist because ScrapeMetrics adds them at
  // construction.
  EXPECT_TRUE(Has(first, "promhttp_metric_handler_requests_total{code=\"500\"} 0")) << first;
  EXPECT_TRUE(Has(first, "promhttp_metric_handler_requests_total{code=\"503\"} 0")) << first;
  const std::string second = Scrape(router);
  // Reads the number after the key; stoi stops at the line's end, and -1 marks a missing series.
  const auto count = [](const std::string& body) {
    const std::string key = "promhttp_metric_handler_requests_total{code=\"200\"} ";
    const size_t at = body.find(key);
    return at == std::string::npos ? -1 : std::stoi(body.substr(at + key.size()));
  };
  // Only the difference is fixed, because earlier tests scraped too. The first scrape is counted
  // after its text is rendered, so it appears in the second: n, then n + 1.
  EXPECT_EQ(count(second), count(first) + 1);
}

TEST(MetricServiceTest, ServesTheCallMetrics) {
  auto s = NewService();
  ASSERT_TRUE(s);
  const HttpRouter router = RouterOf(**s);

  const api::v1::MethodInfo method{"ImagePull", "/orbweave.api.v1.ImageService/ImagePull", false,
                                   false};
  // Comes before InitializeMetrics, and the checks below expect the histogram's series at zero
  // before any call is made.
  observability::EnableHandlingTimeHistogram();
  observability::InitializeMetrics({method});
  const std::string labels =
      "grpc_method=\"ImagePull\",grpc_service=\"orbweave.api.v1.ImageService\",grpc_type=\"unary\"";

  std::string body = Scrape(router);
  // The exact 0 here and 1 further down hold only while nothing else in this process has recorded
  // a call of this method.
  EXPECT_TRUE(Has(body, "grpc_server_started_total{" + labels + "} 0")) << body;
  EXPECT_TRUE(Has(body, "grpc_server_msg_received_total{" + labels + "} 0"));
  EXPECT_TRUE(Has(body, "grpc_server_msg_sent_total{" + labels + "} 0"));
  EXPECT_TRUE(Has(body, "grpc_server_handling_seconds_count{" + labels + "} 0"));
  EXPECT_TRUE(Has(body, "grpc_server_handling_seconds_bucket{" + labels + ",le=\"+Inf\"} 0"));
  // Every gRPC status code must have its series before the first call, so that a scraper sees a
  // rise from 0 rather than a series appearing.
  for (const char* code :
       {"OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
        "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
        "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"}) {
    EXPECT_TRUE(Has(body, std::string("grpc_server_handled_total{grpc_code=\"") + code + "\"," +
                              labels + "} 0"))
        << code;
  }
  EXPECT_NE(body.find("# HELP grpc_server_started_total Total number of RPCs started on the "
                      "server.\n"),
            std::string::npos);
  // The leading newline and the brace pin this to a sample line; the HELP and TYPE lines for the
  // name begin with "#".
  EXPECT_NE(body.find("\ngo_build_info{"), std::string::npos);
  EXPECT_NE(body.find("\nprocess_start_time_seconds "), std::string::npos);

  // One call through the server-metrics step and the method-call counter, as the chain runs them.
  auto metrics = observability::UnaryServerMetricsInterceptor();
  auto counter = observability::interceptor::UnaryServerInterceptor(iam::CallerRealm);
  const api::v1::CallInfo info{&method, nullptr};
  google::protobuf::StringValue request;
  // The metrics step wraps the counter, which wraps a handler that denies the call, so the one
  // error passes through both on its way out.
  auto result = metrics(
      Context::Background(), request, info, [&](const ContextPtr& ctx, const pb::Message& req) {
        return counter(ctx, req, info, [](const ContextPtr&, const pb::Message&) -> Result<void> {
          return Fail(Error("denied").WithCode(grpc::StatusCode::PERMISSION_DENIED));
        });
      });
  ASSERT_FALSE(result);

  body = Scrape(router);
  EXPECT_TRUE(Has(body, "grpc_server_started_total{" + labels + "} 1")) << body;
  EXPECT_TRUE(Has(body, "grpc_server_msg_received_total{" + labels + "} 1"));
  // A denied call sends no response message, so this stays 0 while started, received and the
  // handling count rise to 1.
  EXPECT_TRUE(Has(body, "grpc_server_msg_sent_total{" + labels + "} 0"));
  EXPECT_TRUE(
      Has(body, "grpc_server_handled_total{grpc_code=\"PermissionDenied\"," + labels + "} 1"));
  EXPECT_TRUE(Has(body, "grpc_server_handled_total{grpc_code=\"OK\"," + labels + "} 0"));
  EXPECT_TRUE(Has(body, "grpc_server_handling_seconds_count{" + labels + "} 1"));
  EXPECT_NE(body.find("# HELP orbweave_method_calls information about accounts\n"),
            std::string::npos);
  // The background context carries no caller, hence authed "false" and an empty realm; the denial
  // sets error to "true".
  EXPECT_TRUE(Has(body,
                  "orbweave_method_calls{arity=\"unary\",authed=\"false\",error=\"true\","
                  "method=\"/orbweave.api.v1.ImageService/ImagePull\",realm=\"\"} 1"))
      << body;
}

}  // namespace
}  // namespace ow::app::metric
