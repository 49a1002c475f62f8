/*
 * Runs the metric steps with small fake handlers and reads the resulting series back through
 * Gather(). Counters live in a registry shared by the whole process and only grow, so each test
 * uses method paths of its own and can then expect exact totals; a new test needs a new path too.
 * The stream tests put a FakeStream below the step and let RunStreamSteps drive it, while the
 * client tests call the steps and hooks directly.
 */
#include "internal/pkg/observability/grpc_metrics.h"

#include <deque>
#include <optional>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "internal/pkg/observability/observability.h"
#include "tests/support/stream_steps_testing.h"

namespace ow::observability {
namespace {

namespace pb = google::protobuf;
using api::v1::CallInfo;
using api::v1::MethodInfo;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using StringValue = google::protobuf::StringValue;

// A second copy of the names, in status number order, so that a renamed or moved entry in the code
// under test fails here.
const std::vector<std::string_view> kAllCodes = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// The series of `family` with exactly these labels, if there is one.
std::optional<ClientMetric> Series(std::string_view family,
                                   const std::map<std::string, std::string>& labels) {
  // Label sets are compared whole: asking for a handled series without its "grpc_code" finds
  // nothing. Going through a map makes the order of the labels irrelevant.
  for (const MetricFamily& f : Gather()) {
    if (f.name != family) continue;
    for (const ClientMetric& m : f.metric) {
      std::map<std::string, std::string> have;
      for (const auto& l : m.label) have[l.name] = l.value;
      if (have == labels) return m;
    }
  }
  return std::nullopt;
}

// Gives -1 for a missing series, a value no counter can have, so expecting 0 also proves that the
// series exists.
double CounterValue(std::string_view family, const std::map<std::string, std::string>& labels) {
  const auto m = Series(family, labels);
  return m ? m->counter.value : -1;
}

// The full label set of the started, received, sent and latency series.
std::map<std::string, std::string> Labels(std::string type, std::string service,
                                          std::string method) {
  return {{"grpc_type", std::move(type)},
          {"grpc_service", std::move(service)},
          {"grpc_method", std::move(method)}};
}
// Adds the code that only the handled series carry.
std::map<std::string, std::string> Labels(std::string type, std::string service, std::string method,
                                          std::string code) {
  auto l = Labels(std::move(type), std::move(service), std::move(method));
  l["grpc_code"] = std::move(code);
  return l;
}

// A stream with queued incoming messages; sends are recorded, a send can be made to fail.
class FakeStream final : public api::v1::ServerStream {
 public:
  ContextPtr Context() const override { return ctx_; }
  void SetContext(ContextPtr ctx) override { ctx_ = std::move(ctx); }
  Result<void> SendMsg(const pb::Message&) override {
    // A refused send returns before the count, so `sent` holds only the messages that went
    // through.
    if (fail_sends) return Fail(Error("transport is closing").WithCode(grpc::UNAVAILABLE));
    ++sent;
    return {};
  }
  Result<void> RecvMsg(pb::Message* m) override {
    // An empty queue acts as the client's end of stream, so a stream with nothing queued ends at
    // the first receive.
    if (incoming.empty()) return Fail(Error("EOF").WithKind(api::v1::kEOF));
    m->CopyFrom(incoming.front());
    incoming.pop_front();
    return {};
  }

  std::deque<StringValue> incoming;
  int sent = 0;
  // Set before the stream runs; it makes all sends fail with Unavailable.
  bool fail_sends = false;

 private:
  // Starts as the background context, so a handler can derive from it before anyone has set
  // another.
  ContextPtr ctx_ = Context::Background();
};

// Checks the pure helpers, which touch no registry.
TEST(GrpcMetricsTest, NamesAndTypes) {
  EXPECT_EQ(RPCTypeName(RPCTypeOf(false, false)), "unary");
  EXPECT_EQ(RPCTypeName(RPCTypeOf(true, false)), "client_stream");
  EXPECT_EQ(RPCTypeName(RPCTypeOf(false, true)), "server_stream");
  EXPECT_EQ(RPCTypeName(RPCTypeOf(true, true)), "bidi_stream");
  for (size_t i = 0; i < kAllCodes.size(); ++i)
    EXPECT_EQ(CodeName(static_cast<int>(i)), kAllCodes[i]);
  // 17 is the first number past the table.
  EXPECT_EQ(CodeName(17), "Code(17)");
  EXPECT_EQ(SplitMethodName("/orbweave.api.v1.ImageService/ImagePull"),
            std::make_pair(std::string_view("orbweave.api.v1.ImageService"),
                           std::string_view("ImagePull")));
  // Without a slash there is nothing to split, so both parts become "unknown".
  EXPECT_EQ(SplitMethodName("nomethod"),
            std::make_pair(std::string_view("unknown"), std::string_view("unknown")));
  EXPECT_EQ(CodeOf(Error("plain")), grpc::StatusCode::UNKNOWN);
  // The code sits on the inner error and must be found through the wrapping one.
  EXPECT_EQ(CodeOf(Wrap("outer", Error("inner").WithCode(grpc::NOT_FOUND))), grpc::NOT_FOUND);
  // An error that carries OK must still not end a call as OK.
  EXPECT_EQ(CodeOf(Error("ok?").WithCode(grpc::StatusCode::OK)), grpc::StatusCode::UNKNOWN);
}

TEST(GrpcMetricsTest, InitializeMetricsMakesEverySeriesAtZero) {
  // Has to come before InitializeMetrics, which makes latency series only if the histogram is
  // already on.
  EnableHandlingTimeHistogram();
  EnableHandlingTimeHistogram();  // turning it on twice is harmless
  // The last two fields are the client and server streaming flags, so the second method must
  // appear as "bidi_stream".
  InitializeMetrics({MethodInfo{"Init", "/test.Init/Unary", false, false},
                     MethodInfo{"Init", "/test.Init/Bidi", true, true}});
  for (const auto& [type, method] :
       {std::pair<std::string, std::string>{"unary", "Unary"}, {"bidi_stream", "Bidi"}}) {
    const auto l = Labels(type, "test.Init", method);
    EXPECT_EQ(CounterValue("grpc_server_started_total", l), 0) << method;
    EXPECT_EQ(CounterValue("grpc_server_msg_received_total", l), 0) << method;
    EXPECT_EQ(CounterValue("grpc_server_msg_sent_total", l), 0) << method;
    for (std::string_view code : kAllCodes) {
      EXPECT_EQ(CounterValue("grpc_server_handled_total",
                             Labels(type, "test.Init", method, std::string(code))),
                0)
          << method << " " << code;
    }
    const auto h = Series("grpc_server_handling_seconds", l);
    // Stops the test here if the series is missing, as the lines below read through the optional.
    ASSERT_TRUE(h) << method;
    EXPECT_EQ(h->histogram.sample_count, 0u);
    ASSERT_EQ(h->histogram.bucket.size(), 12u);  // eleven bounds and +Inf
    EXPECT_EQ(h->histogram.bucket[0].upper_bound, .005);
    // Index 10 is the eleventh and last finite bound; +Inf follows at 11.
    EXPECT_EQ(h->histogram.bucket[10].upper_bound, 10);
  }
}

// Makes three calls of one method: a success, a failure with a code and a failure without one.
TEST(GrpcMetricsTest, UnaryCallsAreCounted) {
  // Repeated here so that the test also passes when run alone; after an earlier test it does
  // nothing.
  EnableHandlingTimeHistogram();
  const MethodInfo method{"Get", "/test.Unary/Get", false, false};
  // Holds only a pointer to the method, which must therefore outlive the calls.
  const CallInfo info{&method, nullptr};
  auto step = UnaryServerMetricsInterceptor();
  StringValue request;
  ASSERT_TRUE(step(Context::Background(), request, info,
                   [](const ContextPtr&, const pb::Message&) -> Result<void> { return {}; }));
  auto failed = step(Context::Background(), request, info,
                     [](const ContextPtr&, const pb::Message&) -> Result<void> {
                       return Fail(Error("gone").WithCode(grpc::NOT_FOUND));
                     });
  ASSERT_FALSE(failed);
  // The step must hand the handler's error on unchanged, both text and code.
  EXPECT_EQ(failed.error().Text(), "gone");
  EXPECT_EQ(*failed.error().Code(), grpc::NOT_FOUND);
  // This error has no code, so it must be counted as Unknown.
  ASSERT_FALSE(step(
      Context::Background(), request, info,
      [](const ContextPtr&, const pb::Message&) -> Result<void> { return Fail("plain failure"); }));

  const auto l = Labels("unary", "test.Unary", "Get");
  // All three calls count as started and as one message received, but only the success counts as a
  // message sent.
  EXPECT_EQ(CounterValue("grpc_server_started_total", l), 3);
  EXPECT_EQ(CounterValue("grpc_server_msg_received_total", l), 3);
  EXPECT_EQ(CounterValue("grpc_server_msg_sent_total", l), 1);
  EXPECT_EQ(CounterValue("grpc_server_handled_total", Labels("unary", "test.Unary", "Get", "OK")),
            1);
  EXPECT_EQ(
      CounterValue("grpc_server_handled_total", Labels("unary", "test.Unary", "Get", "NotFound")),
      1);
  EXPECT_EQ(
      CounterValue("grpc_server_handled_total", Labels("unary", "test.Unary", "Get", "Unknown")),
      1);
  // Failures are timed as well, and the latency series has no code label, so all three samples
  // land in one series.
  const auto h = Series("grpc_server_handling_seconds", l);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->histogram.sample_count, 3u);
}

// Runs two streams of one method, one that works and one whose send fails, and then checks their
// common totals.
TEST(GrpcMetricsTest, StreamMessagesAreCountedOnTheWrappedStream) {
  const MethodInfo method{"Watch", "/test.Stream/Watch", false, true};
  const CallInfo info{&method, nullptr};
  FakeStream stream;
  // One queued message lets the first receive succeed and makes the second one report the end.
  stream.incoming.resize(1);
  stream.incoming[0].set_value("request");
  auto step = StreamServerMetricsInterceptor();
  auto result =
      ow::testing::RunStreamSteps(step, stream, info, [](api::v1::ServerStream& s) -> Result<void> {
        StringValue in;
        if (auto r = s.RecvMsg(&in); !r) return r;
        EXPECT_EQ(in.value(), "request");
        EXPECT_FALSE(s.RecvMsg(&in));  // EOF is not a message
        for (int i = 0; i < 3; ++i) {
          if (auto r = s.SendMsg(in); !r) return r;
        }
        return {};
      });
  ASSERT_TRUE(result);
  // The fake's own count shows that the wrapper passes the sends on and does not merely count
  // them.
  EXPECT_EQ(stream.sent, 3);

  // A failing send is not counted; the stream ends with the send's code.
  FakeStream broken;
  // Nothing is queued here either, so this stream adds no received message.
  broken.fail_sends = true;
  auto failed = ow::testing::RunStreamSteps(
      step, broken, info,
      [](api::v1::ServerStream& s) -> Result<void> { return s.SendMsg(StringValue()); });
  ASSERT_FALSE(failed);

  const auto l = Labels("server_stream", "test.Stream", "Watch");
  // Totals over both streams: two started, one message received, and three sent, all by the first
  // stream. Each stream adds one handled call, the first under OK and the second under
  // Unavailable.
  EXPECT_EQ(CounterValue("grpc_server_started_total", l), 2);
  EXPECT_EQ(CounterValue("grpc_server_msg_received_total", l), 1);
  EXPECT_EQ(CounterValue("grpc_server_msg_sent_total", l), 3);
  EXPECT_EQ(CounterValue("grpc_server_handled_total",
                         Labels("server_stream", "test.Stream", "Watch", "OK")),
            1);
  EXPECT_EQ(CounterValue("grpc_server_handled_total",
                         Labels("server_stream", "test.Stream", "Watch", "Unavailable")),
            1);
}

// A context set by the handler on the wrapped stream must arrive at the stream underneath, or
// whatever reads the context there would miss it.
TEST(GrpcMetricsTest, ContextChangesReachTheStreamBelow) {
  const MethodInfo method{"Chat", "/test.Stream/Chat", true, true};
  const CallInfo info{&method, nullptr};
  FakeStream stream;
  // Static, so the lambda below can use the key without capturing it.
  static constexpr ContextKey<int> kKey{"test"};
  auto step = StreamServerMetricsInterceptor();
  ASSERT_TRUE(
      ow::testing::RunStreamSteps(step, stream, info, [](api::v1::ServerStream& s) -> Result<void> {
        s.SetContext(s.Context()->WithValue(kKey, std::make_shared<const int>(7)));
        return {};
      }));
  // Reads the fake itself, not the wrapper. The null check has to stop the test before the value
  // is read.
  ASSERT_NE(stream.Context()->Value(kKey), nullptr);
  EXPECT_EQ(*stream.Context()->Value(kKey), 7);
}

TEST(GrpcMetricsTest, ClientCalls) {
  auto unary = UnaryClientMetricsInterceptor();
  const api::v1::ClientCallInfo info{"/test.Client/Call", false, false};
  // A gRPC client context serves a single call, so each call here gets its own.
  grpc::ClientContext ok_call, failed_call;
  EXPECT_TRUE(unary(Context::Background(), info, ok_call, [](grpc::ClientContext&) {
                return grpc::Status::OK;
              }).ok());
  EXPECT_EQ(unary(Context::Background(), info, failed_call,
                  [](grpc::ClientContext&) {
                    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
                  })
                .error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  const auto l = Labels("unary", "test.Client", "Call");
  // The failed call also counts as started and as one message sent; only the successful one counts
  // a message received.
  EXPECT_EQ(CounterValue("grpc_client_started_total", l), 2);
  EXPECT_EQ(CounterValue("grpc_client_msg_sent_total", l), 2);
  EXPECT_EQ(CounterValue("grpc_client_msg_received_total", l), 1);
  EXPECT_EQ(CounterValue("grpc_client_handled_total", Labels("unary", "test.Client", "Call", "OK")),
            1);
  EXPECT_EQ(CounterValue("grpc_client_handled_total",
                         Labels("unary", "test.Client", "Call", "PermissionDenied")),
            1);

  // A stream: opening is counted by the step, the rest through the hooks.
  auto stream = StreamClientMetricsInterceptor();
  const api::v1::ClientCallInfo sinfo{"/test.Client/Stream", true, true};
  grpc::ClientContext open_call, refused_call;
  EXPECT_TRUE(stream(Context::Background(), sinfo, open_call, [](grpc::ClientContext&) {
                return grpc::Status::OK;
              }).ok());
  // These calls play the stream's owner. They must pass the type that the step derives from the
  // two flags, or the counts would land in other series.
  OnClientMsgSent(sinfo.full_method, RPCType::kBidiStream);
  OnClientMsgReceived(sinfo.full_method, RPCType::kBidiStream);
  OnClientMsgReceived(sinfo.full_method, RPCType::kBidiStream);
  OnClientCallHandled(sinfo.full_method, RPCType::kBidiStream, grpc::StatusCode::OK);
  // Opening fails, so the step itself reports the end and the owner has nothing to add.
  EXPECT_FALSE(stream(Context::Background(), sinfo, refused_call, [](grpc::ClientContext&) {
                 return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
               }).ok());
  const auto s = Labels("bidi_stream", "test.Client", "Stream");
  // Both attempts count as started, while the messages come only from the hooks: one sent and two
  // received. The OK comes from the hook, the Unavailable from the step.
  EXPECT_EQ(CounterValue("grpc_client_started_total", s), 2);
  EXPECT_EQ(CounterValue("grpc_client_msg_sent_total", s), 1);
  EXPECT_EQ(CounterValue("grpc_client_msg_received_total", s), 2);
  EXPECT_EQ(CounterValue("grpc_client_handled_total",
                         Labels("bidi_stream", "test.Client", "Stream", "OK")),
            1);
  EXPECT_EQ(CounterValue("grpc_client_handled_total",
                         Labels("bidi_stream", "test.Client", "Stream", "Unavailable")),
            1);
}

}  // namespace
}  // namespace ow::observability
