/*
 * Tests the method-call counter by running the real interceptors around small fake handlers and
 * reading the resulting series back. Most of the counting goes to the process-wide Metrics()
 * registry, which the tests share, so they use method names of their own to get exact values. The
 * identity comes from iam::CallerRealm applied to contexts the tests build. The last test calls
 * CountCall directly with registries of its own and a captured log.
 */
#include "internal/pkg/observability/interceptor/interceptor.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <prometheus/gauge.h>

#include "internal/pkg/iam/iam.h"
#include "internal/pkg/iam/iamtypes/identity.h"
#include "internal/pkg/logger/logger.h"
#include "tests/support/stream_steps_testing.h"

namespace ow::observability::interceptor {
namespace {

namespace pb = google::protobuf;
using api::v1::CallInfo;
using api::v1::MethodInfo;
using iam::iamtypes::Identity;

// The counter's value for these label values in the process's registry; -1 without a series.
double Count(const std::string& method, const std::string& authed, const std::string& realm,
             const std::string& arity, const std::string& error) {
  // Reads through Collect, as a scrape would, instead of calling Add on the family, which would
  // create the series being looked for.
  auto collector = Metrics().Collector(std::string(kMethodCallsName));
  if (!collector) return -1;
  const std::map<std::string, std::string> want = {
      {"method", method}, {"authed", authed}, {"realm", realm}, {"arity", arity}, {"error", error}};
  for (const auto& family : collector->Collect()) {
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> have;
      for (const auto& l : m.label) have[l.name] = l.value;
      // Whole maps are compared, so a series with a missing or an additional label does not match.
      if (have == want) return m.counter.value;
    }
  }
  return -1;
}

// Takes JSON rather than a string so that a case can pass an issuer that is not text, such as 42.
// With nullopt the Attributes are left as a new Identity has them.
Identity WithIssuer(std::optional<nlohmann::json> iss) {
  Identity id;
  id.ID = "3f1c";
  id.UserName = "ada";
  if (iss) id.Attributes = std::map<std::string, nlohmann::json>{{"iss", *iss}};
  return id;
}

TEST(MethodCallCounterTest, RegisteredAtStart) {
  auto collector = Metrics().Collector(std::string(kMethodCallsName));
  ASSERT_NE(collector, nullptr);
  // The same cast as in CountCall: if it failed here, calls would be logged as a warning and not
  // counted.
  auto family = std::dynamic_pointer_cast<prometheus::Family<prometheus::Counter>>(collector);
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(family->GetName(), "orbweave_method_calls");
  // The same name again is refused.
  EXPECT_FALSE(Metrics().RegisterCollector(std::string(kMethodCallsName), NewMethodCallCounter()));
}

// One call and the label values expected from it; `fail` decides whether the handler returns an
// error.
struct UnaryCase {
  std::string name;
  std::optional<Identity> identity;
  bool fail;
  std::string authed, realm, error;
};

TEST(MethodCallCounterTest, UnaryCalls) {
  // The issuer's realm is expected from the last "/realms/" part, so ".../realms/r1/realms/r2"
  // gives "r2". An issuer that yields no realm still counts as authed "true" with an empty realm;
  // only a missing identity gives "false".
  const std::vector<UnaryCase> cases = {
      {"RealmFromIssuer", WithIssuer("https://id.example.com/auth/realms/acme"), false, "true",
       "acme", "false"},
      {"IssuerWithoutRealm", WithIssuer("https://id.example.com/auth"), false, "true", "", "false"},
      {"IssuerNotText", WithIssuer(nlohmann::json(42)), false, "true", "", "false"},
      {"NoAttributes", WithIssuer(std::nullopt), false, "true", "", "false"},
      {"NoIdentity", std::nullopt, false, "false", "", "false"},
      {"HandlerError", std::nullopt, true, "false", "", "true"},
      {"HandlerErrorWithRealm", WithIssuer("https://id/realms/r1/realms/r2"), true, "true", "r2",
       "true"},
  };
  auto step = UnaryServerInterceptor(iam::CallerRealm);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes part of the method, so cases with equal remaining labels, such as
    // IssuerNotText and NoAttributes, get separate series and each can expect exactly 1.
    const MethodInfo method{c.name, "/test.Counter/" + c.name, false, false};
    const CallInfo info{&method, nullptr};
    ContextPtr ctx = Context::Background();
    if (c.identity) ctx = iam::iamtypes::WithIdentity(ctx, *c.identity);
    google::protobuf::StringValue request, reply;
    request.set_value("in");
    auto r =
        step(ctx, request, info, [&](const ContextPtr&, const pb::Message& req) -> Result<void> {
          // Compares addresses: the handler must get the caller's own request object, not a copy.
          EXPECT_EQ(&req, &request);
          if (c.fail) return Fail(Error("handler failed").WithCode(grpc::StatusCode::NOT_FOUND));
          reply.set_value("out");
          return {};
        });
    // The result passes through unchanged.
    EXPECT_EQ(r.has_value(), !c.fail);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "handler failed");
      EXPECT_EQ(r.error().Code(), grpc::StatusCode::NOT_FOUND);
    } else {
      EXPECT_EQ(reply.value(), "out");
    }
    EXPECT_EQ(Count(method.full_method, c.authed, c.realm, "unary", c.error), 1);
  }
}

TEST(MethodCallCounterTest, CountsEachCallOnce) {
  auto step = UnaryServerInterceptor(iam::CallerRealm);
  const MethodInfo method{"Repeat", "/test.Counter/Repeat", false, false};
  const CallInfo info{&method, nullptr};
  google::protobuf::StringValue request;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(step(Context::Background(), request, info,
                     [](const ContextPtr&, const pb::Message&) -> Result<void> { return {}; }));
  }
  // Three calls with equal labels add up in one series. The -1 below shows that no error series
  // was created, which a value of 0 would not prove.
  EXPECT_EQ(Count(method.full_method, "false", "", "unary", "false"), 3);
  EXPECT_EQ(Count(method.full_method, "false", "", "unary", "true"), -1);
}

// A mapping step further in turns the handler's error into another one; the
// counter still records that the handler failed.
TEST(MethodCallCounterTest, ErrorCountedEvenWhenMaskedFurtherIn) {
  auto step = UnaryServerInterceptor(iam::CallerRealm);
  const MethodInfo method{"Masked", "/test.Counter/Masked", false, false};
  const CallInfo info{&method, nullptr};
  google::protobuf::StringValue request;
  // Stands for an inner step: it swallows "disk on fire" and returns its own INTERNAL error. The
  // counter sees just the replacement, and since it records only whether there was an error, the
  // label is still "true".
  auto mask = [](const ContextPtr& ctx, const pb::Message& req) -> Result<void> {
    auto handler = [](const ContextPtr&, const pb::Message&) -> Result<void> {
      return Fail("disk on fire");
    };
    if (auto r = handler(ctx, req); !r) {
      return Fail(Error("internal server error").WithCode(grpc::StatusCode::INTERNAL));
    }
    return {};
  };
  auto r = step(Context::Background(), request, info, mask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "internal server error");
  EXPECT_EQ(Count(method.full_method, "false", "", "unary", "true"), 1);
}

// A stream without a transport: sends succeed, receives report the end at once, and the context
// can be replaced, which is the part the counting step depends on.
class FakeStream final : public api::v1::ServerStream {
 public:
  explicit FakeStream(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  ContextPtr Context() const override { return ctx_; }
  void SetContext(ContextPtr ctx) override { ctx_ = std::move(ctx); }
  Result<void> SendMsg(const pb::Message&) override { return {}; }
  Result<void> RecvMsg(pb::Message*) override { return Fail(Error("EOF").WithKind(api::v1::kEOF)); }

 private:
  ContextPtr ctx_;
};

TEST(MethodCallCounterTest, StreamsUseTheStreamsContextAfterTheHandler) {
  auto step = StreamServerInterceptor(iam::CallerRealm);
  const MethodInfo method{"Exec", "/test.Counter/Exec", true, true};
  const CallInfo info{&method, nullptr};
  FakeStream stream(Context::Background());
  // A step further in puts the identity on the stream; the counter reads it afterwards.
  auto r =
      ow::testing::RunStreamSteps(step, stream, info, [](api::v1::ServerStream& s) -> Result<void> {
        // The stream starts with a background context, so a realm read before the handler ran
        // would give authed "false" and an empty realm instead of "true" and "lab".
        s.SetContext(iam::iamtypes::WithIdentity(s.Context(), WithIssuer("https://x/realms/lab")));
        return {};
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(Count(method.full_method, "true", "lab", "stream", "false"), 1);

  // A fresh stream, because the first one now carries an identity. The failed call lands in a
  // second series of the same method.
  FakeStream failing(Context::Background());
  auto f = ow::testing::RunStreamSteps(
      step, failing, info,
      [](api::v1::ServerStream&) -> Result<void> { return Fail("stream broke"); });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "stream broke");
  EXPECT_EQ(Count(method.full_method, "false", "", "stream", "true"), 1);
}

// Collects written log entries in `text`, so a test can search for a message or check that nothing
// was logged.
class CaptureSink final : public logger::Sink {
 public:
  Result<> Write(std::string_view entry) override {
    text += entry;
    return {};
  }
  Result<> Sync() override { return {}; }
  std::string text;
};

struct MissingCase {
  std::string name;
  std::shared_ptr<prometheus::Collectable> collector;  // none: the name is absent
};

TEST(MethodCallCounterTest, WarnsWhenTheCounterIsMissingOrOfAnotherKind) {
  const std::vector<MissingCase> cases = {
      {"Absent", nullptr},
      {"Gauge", std::make_shared<prometheus::Family<prometheus::Gauge>>(
                    "interceptor_test_not_a_counter", "a gauge", prometheus::Labels{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prometheus registry;
    if (c.collector) {
      // Registration succeeds because the gauge's family name differs from the name it is stored
      // under: the default registry checks the former, CountCall looks up the latter.
      ASSERT_TRUE(registry.RegisterCollector(std::string(kMethodCallsName), c.collector));
    }
    auto sink = std::make_shared<CaptureSink>();
    auto log = logger::NewJSONDebug({logger::WithOutput(sink)});
    ASSERT_TRUE(log);
    // CountCall logs through the logger of the call's context, so the warning reaches this sink.
    const ContextPtr ctx = logger::WithLogger(*Context::Background(), *log);
    CountCall(registry, *ctx, "/test.Counter/Missing", "unary", false, std::nullopt);
    EXPECT_NE(sink->text.find("\"Prometheus is not set up properly\""), std::string::npos)
        << sink->text;
    EXPECT_NE(sink->text.find("\"warn\""), std::string::npos) << sink->text;
  }
  // A registry that has the counter counts there and logs nothing.
  Prometheus registry;
  auto counter = NewMethodCallCounter();
  // Stored, though the default registry refuses a second family of that name.
  EXPECT_FALSE(registry.RegisterCollector("orbweave_method_calls", counter));
  auto sink = std::make_shared<CaptureSink>();
  auto log = logger::NewJSONDebug({logger::WithOutput(sink)});
  ASSERT_TRUE(log);
  CountCall(registry, *logger::WithLogger(*Context::Background(), *log), "/test.Counter/Own",
            "stream", true, std::nullopt);
  EXPECT_EQ(sink->text, "");
  // One family with one series of value 1 shows that the count went to the registry passed in, not
  // to the one in Metrics().
  ASSERT_EQ(counter->Collect().size(), 1u);
  EXPECT_EQ(counter->Collect()[0].metric.at(0).counter.value, 1);
}

}  // namespace
}  // namespace ow::observability::interceptor
