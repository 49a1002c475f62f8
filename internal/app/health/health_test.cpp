/*
 * Tests the health service at three levels: direct calls, HTTP probes through a router without a
 * socket, and real gRPC calls over loopback. Two process-wide fake handlers decide whether the
 * agent is healthy, and the fixture resets them and the discovery function around each test.
 * ServeGrpc puts recording steps in front of the service, so tests can inspect the admitted
 * contexts, the warnings logged and the result of each ended stream. A test that needs options
 * calls MakeService before ServeGrpc, because serving binds whichever service is current.
 */
#include "internal/app/health/health.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "internal/pkg/logger/logger.h"
#include "tests/support/testing.h"

namespace ow::app::health {
namespace {

using namespace std::chrono_literals;
using ow::service::HttpRequest;
using ow::service::HttpRouter;
using ow::testing::Eventually;

// A handler whose health the test decides.
class FakeHandler : public ow::service::Handler {
 public:
  explicit FakeHandler(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  Result<void> Ready() override { return {}; }
  Result<void> Register(api::v1::ServiceRegistrar&, HttpRouter&) override { return {}; }
  Result<void> Start() override { return {}; }
  Result<void> Status() override {
    // Status is called from gRPC and event loop threads while the test thread changes the failure,
    // so both sides take the lock.
    std::lock_guard lock(mu_);
    if (failure_) return Fail(*failure_);
    return {};
  }
  Result<void> Stop() override { return {}; }

  void SetFailure(std::optional<std::string> failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }

 private:
  std::string id_;
  std::mutex mu_;
  std::optional<std::string> failure_;
};

// The registry is process-wide and only grows: the fakes are registered once
// and made healthy again before every test.
struct Fakes {
  std::shared_ptr<FakeHandler> disk = std::make_shared<FakeHandler>("fake-disk");
  std::shared_ptr<FakeHandler> net = std::make_shared<FakeHandler>("fake-net");
  Fakes() {
    ow::service::Register(disk);
    ow::service::Register(net);
  }
};
Fakes& TheFakes() {
  // A function-local static is built on first use, so the two fakes enter the registry once
  // however many tests run.
  static Fakes fakes;
  return fakes;
}

// A registrar over a plain grpc++ server with optional steps.
class TestRegistrar : public api::v1::ServiceRegistrar {
 public:
  void RegisterService(std::unique_ptr<::grpc::Service> service,
                       std::vector<api::v1::MethodInfo> methods) override {
    for (auto& m : methods) registered.push_back(m.full_method);
    // The server builder only takes plain pointers to services, so the registrar keeps them alive
    // for the server.
    services.push_back(std::move(service));
  }
  api::v1::UnaryServerInterceptor UnaryInterceptor() const override { return unary; }
  api::v1::StreamServerInterceptor StreamInterceptor() const override { return stream; }

  std::vector<std::unique_ptr<::grpc::Service>> services;
  std::vector<std::string> registered;
  api::v1::UnaryServerInterceptor unary;
  api::v1::StreamServerInterceptor stream;
};

// Keeps every log entry written through it.
class CaptureSink : public logger::Sink {
 public:
  Result<> Write(std::string_view entry) override {
    // Entries arrive from server threads while the test reads them; Entries therefore returns a
    // copy made under the same lock.
    std::lock_guard lock(mu_);
    entries_.emplace_back(entry);
    return {};
  }
  Result<> Sync() override { return {}; }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheFakes().disk->SetFailure(std::nullopt);
    TheFakes().net->SetFailure(std::nullopt);
    SetDiscoveryInfo(nullptr);
    MakeService({});
  }
  // The service under test, made with `options`, in place of the registered one.
  void MakeService(const std::vector<Option>& options) {
    auto made = NewService(options);
    // A failed ASSERT only leaves this helper, not the test, which is why callers that go on check
    // HasFatalFailure.
    ASSERT_TRUE(made);
    service_ = *made;
    ow::service::Register(service_);
  }
  void TearDown() override {
    // The server stops before the shared state is reset, so no call of this test sees the reset.
    // Calls still open after 5 s are cancelled by the deadline.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
    TheFakes().disk->SetFailure(std::nullopt);
    TheFakes().net->SetFailure(std::nullopt);
    SetDiscoveryInfo(nullptr);
  }

  // Serves the health service over gRPC on 127.0.0.1 behind steps that record
  // what they see and give every call a logger that keeps its entries.
  void ServeGrpc() {
    // JSON output at debug level lets the tests look for fields such as the level and error as
    // plain text.
    auto made = logger::NewJSONDebug({logger::WithOutput(sink_)});
    ASSERT_TRUE(made);
    call_logger_ = *made;
    // Stands in for the agent's unary steps: the call is admitted first, then continues with a
    // context whose logger writes to the sink.
    registrar_.unary = [this](const ContextPtr& ctx, const google::protobuf::Message& req,
                              const api::v1::CallInfo& info,
                              const api::v1::UnaryHandler& next) -> Result<void> {
      auto admitted = Admit(ctx, info);
      if (!admitted) return std::unexpected(admitted.error());
      return next(logger::WithLogger(**admitted, call_logger_), req);
    };
    registrar_.stream = api::v1::StreamChain({std::make_shared<RecordingStep>(this)});
    // Both steps are set before this line because Register builds the adapter, and its call
    // runner, from the registrar.
    ASSERT_TRUE(service_->Register(registrar_, router_));
    int port = 0;
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide; the chosen
    // number is in port once the server has started.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    for (auto& s : registrar_.services) builder.RegisterService(s.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port, 0);
    auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                         ::grpc::InsecureChannelCredentials());
    stub_ = hv1::Health::NewStub(channel);
  }

  // The authentication step: the service's own rule must exist and admit the call as it is.
  Result<ContextPtr> Admit(const ContextPtr& ctx, const api::v1::CallInfo& info) {
    // A missing override fails the call, so a successful call also proves that the service was
    // registered with its own rule.
    if (info.auth_override == nullptr) return Fail("override function required on grpc service");
    auto admitted = info.auth_override->AuthFuncOverride(ctx, info.method->full_method);
    if (admitted) {
      std::lock_guard lock(mu_);
      // This compares context pointers: true means that the very same context came back, not an
      // equal one.
      admitted_unchanged_.push_back(*admitted == ctx);
    }
    return admitted;
  }

  // The stream calls' step: admits the call, gives it the logger and records its result.
  class RecordingStep final : public api::v1::SplitStreamStep {
   public:
    explicit RecordingStep(HealthTest* test) : test_(test) {}
    // Begin runs before the handler and may refuse the call. The object it returns lives with that
    // call and sees its result in End.
    Result<std::unique_ptr<api::v1::StepCall>> Begin(api::v1::ServerStream& s,
                                                     const api::v1::CallInfo& info) const override {
      auto admitted = test_->Admit(s.Context(), info);
      if (!admitted) return std::unexpected(admitted.error());
      s.SetContext(logger::WithLogger(**admitted, test_->call_logger_));
      return std::make_unique<Call>(test_);
    }

   private:
    class Call final : public api::v1::StepCall {
     public:
      explicit Call(HealthTest* test) : test_(test) {}
      Result<void> End(api::v1::ServerStream&, Result<void> r) override {
        std::lock_guard lock(test_->mu_);
        // The result is recorded and passed on unchanged, so the step does not alter what the
        // client sees. End runs on a server thread, hence the lock.
        test_->stream_results_.push_back(r);
        return r;
      }

     private:
      HealthTest* test_;
    };
    HealthTest* test_;
  };

  std::optional<Result<void>> StreamResult() {
    std::lock_guard lock(mu_);
    // Nothing is returned until some stream has ended, which lets a test tell a stream still open
    // from one that ended without error.
    if (stream_results_.empty()) return std::nullopt;
    return stream_results_.back();
  }

  std::vector<std::string> Warnings() {
    std::vector<std::string> found;
    for (const auto& e : sink_->Entries()) {
      // The quotes are part of the search, so only an entry with exactly this message as a JSON
      // string matches.
      if (e.find("\"health check failing\"") != std::string::npos) found.push_back(e);
    }
    return found;
  }

  hv1::HealthCheckResponse::ServingStatus CheckCall(const std::string& name) {
    ::grpc::ClientContext ctx;
    // The deadline turns a hanging server into a failed expectation instead of a test that never
    // ends.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    hv1::HealthCheckRequest request;
    request.set_service(name);
    hv1::HealthCheckResponse reply;
    auto status = stub_->Check(&ctx, request, &reply);
    // EXPECT is used since ASSERT cannot return from a function that gives back a value; after a
    // failed call the reply holds its default status.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.status();
  }

  // Members are destroyed in reverse order, so the server goes before the registrar that owns its
  // gRPC services, and those go before the service they point to. Keep this order.
  std::shared_ptr<Service> service_;
  TestRegistrar registrar_;
  HttpRouter router_;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<hv1::Health::Stub> stub_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  logger::Logger call_logger_;
  std::mutex mu_;
  std::vector<Result<void>> stream_results_;
  std::vector<bool> admitted_unchanged_;
};

TEST_F(HealthTest, HandlerFrame) {
  EXPECT_EQ(service_->ID(), "health");
  EXPECT_TRUE(service_->Ready());
  EXPECT_TRUE(service_->Start());
  EXPECT_TRUE(service_->Status());
  EXPECT_TRUE(service_->Stop());
  auto ctx = Context::Background();
  auto admitted = service_->AuthFuncOverride(ctx, "/grpc.health.v1.Health/Check");
  ASSERT_TRUE(admitted);
  // Compares pointers: the override must hand back the given context itself.
  EXPECT_EQ(*admitted, ctx);
}

TEST_F(HealthTest, NewServiceAppliesOptionsInOrderAndStopsAtTheFirstFailure) {
  std::vector<int> ran;
  // The third option would fail too, with another text. Only stopping at the second gives both the
  // error "bad option" and the run order 1, 2.
  auto made = NewService({
      [&](Service&) -> Result<void> {
        ran.push_back(1);
        return {};
      },
      [&](Service&) -> Result<void> {
        ran.push_back(2);
        return Fail("bad option");
      },
      [&](Service&) -> Result<void> {
        ran.push_back(3);
        return Fail("later option");
      },
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "bad option");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

struct ProbeCase {
  std::string name;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  // Without a value the discovery function is still installed but returns none, a different path
  // from having no function at all.
  std::optional<DiscoveryConfiguration> discovery;
  int status;
  std::string body;
};

TEST_F(HealthTest, Probes) {
  // The empty name makes the expected service "orbweave-", so a request without a service
  // parameter must still fail, with an empty name in its message.
  const DiscoveryConfiguration local{"", {}};
  const DiscoveryConfiguration tagged{"agent", {"a", "b"}};
  const std::vector<ProbeCase> cases = {
      {"liveness without discovery", "GET", "/health/liveness", {}, std::nullopt, 200, "OK"},
      {"liveness any method", "POST", "/health/liveness", {}, local, 200, "OK"},
      {"readiness without discovery",
       "GET",
       "/health/readiness",
       {},
       std::nullopt,
       400,
       "Service Discovery Not Initialized"},
      {"readiness", "GET", "/health/readiness", {}, local, 200, "OK"},
      {"consul without discovery",
       "GET",
       "/health/consul",
       {{"service", "orbweave-"}},
       std::nullopt,
       400,
       "Service Discovery Not Initialized"},
      {"consul local", "GET", "/health/consul", {{"service", "orbweave-"}}, local, 200, "OK"},
      {"consul without parameters",
       "GET",
       "/health/consul",
       {},
       local,
       400,
       "Service Name Mismatch:  != orbweave-"},
      {"consul other name",
       "HEAD",
       "/health/consul",
       {{"service", "orbweave-x"}},
       local,
       400,
       "Service Name Mismatch: orbweave-x != orbweave-"},
      {"consul first service value counts",
       "GET",
       "/health/consul",
       {{"service", "orbweave-"}, {"service", "other"}},
       local,
       200,
       "OK"},
      {"consul named",
       "GET",
       "/health/consul",
       {{"service", "orbweave-"}},
       tagged,
       400,
       "Service Name Mismatch: orbweave- != orbweave-agent"},
      {"consul tag missing",
       "GET",
       "/health/consul",
       {{"service", "orbweave-agent"}, {"tags", "a"}},
       tagged,
       400,
       "Service Tag Not Found: b, a,b"},
      {"consul no tags given",
       "GET",
       "/health/consul",
       {{"service", "orbweave-agent"}},
       tagged,
       400,
       "Service Tag Not Found: a, a,b"},
      {"consul one value is one tag",
       "GET",
       "/health/consul",
       {{"service", "orbweave-agent"}, {"tags", "a,b"}},
       tagged,
       400,
       "Service Tag Not Found: a, a,b"},
      {"consul every tag given",
       "GET",
       "/health/consul",
       {{"tags", "b"}, {"service", "orbweave-agent"}, {"tags", "c"}, {"tags", "a"}},
       tagged,
       200,
       "OK"},
  };
  // The routes are registered once for all cases, while discovery changes between them; this works
  // only because the probes ask for it on each request.
  ASSERT_TRUE(service_->Register(registrar_, router_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.discovery) {
      SetDiscoveryInfo([d = *c.discovery] { return std::optional<DiscoveryConfiguration>(d); });
    } else {
      // Installed-ness is asked each time: a function that knows of none.
      SetDiscoveryInfo([] { return std::optional<DiscoveryConfiguration>(); });
    }
    HttpRequest request;
    request.method = c.method;
    request.path = c.path;
    request.query = c.query;
    request.context = Context::Background();
    // The router is called directly, so no server or port is involved and the body can be compared
    // exactly.
    auto response = router_.Serve(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
  }
}

TEST_F(HealthTest, OverallStatusListsTheFailures) {
  EXPECT_TRUE(OverallStatus());
  // Readiness checks discovery before the handlers, so without this its body would be the
  // discovery message and not the list of failures.
  SetDiscoveryInfo([] { return std::optional<DiscoveryConfiguration>(DiscoveryConfiguration{}); });
  ASSERT_TRUE(service_->Register(registrar_, router_));
  HttpRequest request;
  request.path = "/health/readiness";

  TheFakes().disk->SetFailure("disk full");
  auto status = OverallStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "1 error occurred:\n\t* disk full\n\n");
  auto response = router_.Serve(request);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "1 error occurred:\n\t* disk full\n\n");

  // With both fakes failing the heading changes to the plural and the count to 2, which also shows
  // that the walk goes on after a first failure.
  TheFakes().net->SetFailure("no route");
  status = OverallStatus();
  ASSERT_FALSE(status);
  // The registry's order is not fixed.
  EXPECT_TRUE(status.error().Text() == "2 errors occurred:\n\t* disk full\n\t* no route\n\n" ||
              status.error().Text() == "2 errors occurred:\n\t* no route\n\t* disk full\n\n")
      << status.error().Text();
  EXPECT_EQ(router_.Serve(request).body, status.error().Text());

  // Health is computed anew on each call, so clearing the failures is enough to recover; nothing
  // has to be restarted.
  TheFakes().disk->SetFailure(std::nullopt);
  TheFakes().net->SetFailure(std::nullopt);
  EXPECT_TRUE(OverallStatus());
  response = router_.Serve(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "OK");
}

// The table the service registers from is the schema's, in its order.
TEST(HealthServiceMethods, MatchTheSchema) {
  const auto table = HealthServiceMethods();
  const auto schema = api::v1::ServiceMethods(kHealthServiceName);
  // Pins the schema's size, as two empty lists would otherwise match and the loop below would
  // check nothing.
  ASSERT_EQ(schema.size(), 2u);
  ASSERT_EQ(table.size(), schema.size());
  for (size_t i = 0; i < schema.size(); ++i) {
    SCOPED_TRACE(schema[i].name);
    EXPECT_EQ(table[i].name, schema[i].name);
    EXPECT_EQ(table[i].full_method, schema[i].full_method);
    EXPECT_EQ(table[i].client_streaming, schema[i].client_streaming);
    EXPECT_EQ(table[i].server_streaming, schema[i].server_streaming);
  }
}

TEST(MultiErrorText, Forms) {
  const std::vector<Error> three = {Error("a"), Error("b: c"), Error("d")};
  EXPECT_EQ(MultiErrorText(three), "3 errors occurred:\n\t* a\n\t* b: c\n\t* d\n\n");
  // The first element alone gives the singular form, "1 error" and not "1 errors".
  EXPECT_EQ(MultiErrorText(std::span(three).first(1)), "1 error occurred:\n\t* a\n\n");
}

TEST_F(HealthTest, CheckOverGrpc) {
  ServeGrpc();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(registrar_.registered, (std::vector<std::string>{"/grpc.health.v1.Health/Check",
                                                             "/grpc.health.v1.Health/Watch"}));
  // Any name, known or not.
  EXPECT_EQ(CheckCall(""), hv1::HealthCheckResponse::SERVING);
  // An unknown service gets SERVING and not an error, as the requested name plays no part in the
  // answer.
  EXPECT_EQ(CheckCall("no.such.Service"), hv1::HealthCheckResponse::SERVING);
  // Healthy checks must stay silent; this also makes the single warning counted below belong to
  // the one failing call.
  EXPECT_TRUE(Warnings().empty());

  TheFakes().disk->SetFailure("disk full");
  EXPECT_EQ(CheckCall("grpc.health.v1.Health"), hv1::HealthCheckResponse::NOT_SERVING);
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\"level\":\"warn\""), std::string::npos) << warnings[0];
  // The newlines and tabs of the error text are escaped in the JSON entry, so the search needs a
  // literal backslash before each n and t.
  EXPECT_NE(warnings[0].find("\"error\":\"1 error occurred:\\n\\t* disk full\\n\\n\""),
            std::string::npos)
      << warnings[0];

  std::lock_guard lock(mu_);
  // Without this the loop would pass on an empty list, even if no call had gone through the
  // admission step.
  ASSERT_FALSE(admitted_unchanged_.empty());
  for (bool same : admitted_unchanged_) EXPECT_TRUE(same);
}

TEST_F(HealthTest, WatchSendsTheStatusAtOnceAndEndsCleanlyOnCancel) {
  ServeGrpc();
  ASSERT_FALSE(HasFatalFailure());
  ::grpc::ClientContext ctx;
  auto reader = stub_->Watch(&ctx, hv1::HealthCheckRequest());
  hv1::HealthCheckResponse reply;
  // Blocks until the first status arrives, so from here the stream is known to be running on the
  // server.
  ASSERT_TRUE(reader->Read(&reply));
  EXPECT_EQ(reply.status(), hv1::HealthCheckResponse::SERVING);
  // The stream has sent a message but not ended, so no result may have been recorded yet.
  EXPECT_FALSE(StreamResult());

  const auto cancelled_at = std::chrono::steady_clock::now();
  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&reply));
  // The client sees CANCELLED for its own cancel, while the server side below must record success:
  // the two ends report the same event differently.
  EXPECT_EQ(reader->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
  // The watch notices well before its 30-second re-check and ends without an error.
  ASSERT_TRUE(Eventually([&] { return StreamResult().has_value(); }, 5s, 1ms));
  // The bound lies far below the 30 s interval, so an end noticed only at the next re-check would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  auto result = *StreamResult();
  EXPECT_TRUE(result) << result.error().Text();
}

TEST_F(HealthTest, WatchSendsOnlyChanges) {
  // A short interval makes many re-checks fit into the test. It comes before ServeGrpc so that the
  // served service is the one with this option.
  MakeService({WithWatchInterval(20ms)});
  ASSERT_FALSE(HasFatalFailure());
  ServeGrpc();
  ASSERT_FALSE(HasFatalFailure());
  ::grpc::ClientContext ctx;
  // The reads below block until the status changes; the deadline ends them if a change is never
  // sent.
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto reader = stub_->Watch(&ctx, hv1::HealthCheckRequest());
  hv1::HealthCheckResponse reply;
  ASSERT_TRUE(reader->Read(&reply));
  EXPECT_EQ(reply.status(), hv1::HealthCheckResponse::SERVING);

  TheFakes().net->SetFailure("no route");
  // No poll is needed: the next message exists only once a re-check has seen the failure.
  ASSERT_TRUE(reader->Read(&reply));
  EXPECT_EQ(reply.status(), hv1::HealthCheckResponse::NOT_SERVING);
  // The status stays bad over many re-checks: one warning each, and no message.
  ASSERT_TRUE(Eventually([&] { return Warnings().size() >= 3; }, 10s, 1ms));
  TheFakes().net->SetFailure(std::nullopt);
  // If the repeated re-checks had sent messages, this read would return a queued NOT_SERVING.
  // Getting SERVING next proves that they sent none.
  ASSERT_TRUE(reader->Read(&reply));
  EXPECT_EQ(reply.status(), hv1::HealthCheckResponse::SERVING);

  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&reply));
  reader->Finish();
  // The server may record the end after the client has its status, so the result is polled for.
  ASSERT_TRUE(Eventually([&] { return StreamResult().has_value(); }, 5s, 1ms));
  EXPECT_TRUE(*StreamResult());
}

// A Watch takes a slot of the stream limit as every stream call does: past it the call is
// refused at once, and a slot that ends goes to the next.
TEST_F(HealthTest, WatchesCountAgainstTheStreamLimit) {
  // The test keeps a share of the limit to read the number of open calls; with a size of 1 a
  // single watch fills it.
  auto limit = std::make_shared<api::v1::StreamLimit>(1);
  MakeService({WithStreamLimit(limit)});
  ServeGrpc();
  ASSERT_FALSE(HasFatalFailure());
  hv1::HealthCheckResponse reply;
  auto held = std::make_unique<::grpc::ClientContext>();
  auto reader = stub_->Watch(held.get(), hv1::HealthCheckRequest());
  // Waiting for the first message makes sure the slot is taken before the second call starts;
  // otherwise either call might win it.
  ASSERT_TRUE(reader->Read(&reply));
  EXPECT_EQ(limit->Open(), 1u);
  {
    ::grpc::ClientContext ctx;
    auto refused = stub_->Watch(&ctx, hv1::HealthCheckRequest());
    // The refused call gets no status message at all, so its first read already fails and the
    // reason comes from Finish.
    EXPECT_FALSE(refused->Read(&reply));
    const auto status = refused->Finish();
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(),
              "too many open stream calls: the agent serves at most 1 at once");
  }
  // The first watch is still open at this point: the refusal did not disturb it, and only this
  // cancel frees its slot.
  held->TryCancel();
  EXPECT_FALSE(reader->Read(&reply));
  reader->Finish();
  // The slot is given back on the server's side, possibly after the client has finished, hence the
  // wait.
  EXPECT_TRUE(Eventually([&] { return limit->Open() == 0; }, 5s));
}

// The threads of this process, from its status file.
long Threads() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    // "Threads:" is 8 characters long, and stol skips the blanks after it: a line "Threads:", a
    // tab and "12" gives 12. Without such a line the result is -1.
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Watches hold no thread: 200 of them open cost the process a few threads at most, and each
// still gets its status and its clean end.
TEST_F(HealthTest, OpenWatchesHoldNoThread) {
  ServeGrpc();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kWatches = 200;
  struct Watch {
    ::grpc::ClientContext ctx;
    // Declared after the context so that it is destroyed first, as a reader must not outlive the
    // context of its call.
    std::unique_ptr<::grpc::ClientReader<hv1::HealthCheckResponse>> reader;
  };
  // The elements are held by pointer because a client context can be neither copied nor moved,
  // which a growing vector would need.
  std::vector<std::unique_ptr<Watch>> watches;
  // grpc's own threads, started by a first call.
  auto first = std::make_unique<Watch>();
  first->reader = stub_->Watch(&first->ctx, hv1::HealthCheckRequest());
  hv1::HealthCheckResponse reply;
  ASSERT_TRUE(first->reader->Read(&reply));
  watches.push_back(std::move(first));
  // The baseline is taken with one watch already open, so threads that gRPC starts for a first
  // call are not charged to the others.
  const long before = Threads();
  // Starts at 1 because the first watch is already in the list, which makes 200 in all.
  for (int i = 1; i < kWatches; ++i) {
    auto w = std::make_unique<Watch>();
    w->reader = stub_->Watch(&w->ctx, hv1::HealthCheckRequest());
    ASSERT_TRUE(w->reader->Read(&reply));
    EXPECT_EQ(reply.status(), hv1::HealthCheckResponse::SERVING);
    watches.push_back(std::move(w));
  }
  // A thread per watch would add 199 here. The margin of 20 leaves room for threads that gRPC
  // starts by itself.
  EXPECT_LT(Threads() - before, 20) << "threads before " << before;
  // All are cancelled before any is drained, so the 200 streams end together and not one after the
  // other.
  for (auto& w : watches) w->ctx.TryCancel();
  for (auto& w : watches) {
    EXPECT_FALSE(w->reader->Read(&reply));
    w->reader->Finish();
  }
  ASSERT_TRUE(Eventually(
      [&] {
        // The lock is taken anew for each poll and released in between, because the server threads
        // need it to record their results.
        std::lock_guard lock(mu_);
        return stream_results_.size() == kWatches;
      },
      30s));
  std::lock_guard lock(mu_);
  // Cancelled streams must count as a normal end for every one of the 200, also when they end at
  // the same time.
  for (const auto& r : stream_results_) EXPECT_TRUE(r);
}

}  // namespace
}  // namespace ow::app::health
