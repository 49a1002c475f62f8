/*
 * Runs tracers end to end with an in-memory sender, then checks the UDP sender's size limit and
 * the Thrift encoders on their own. Many tests build a Fixture, whose sampler takes every trace
 * and whose sender puts spans into a shared Sent. They finish their spans, call the fixture's
 * Close() to drain the reporter, and only then compare what was collected. The disabled, failure
 * and environment tests build their tracers directly. The encoder tests spell out the expected
 * bytes, so a change of layout must be made there too.
 */
#include "lib/tracing/tracer.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "lib/tracing/jaeger_thrift.h"
#include "lib/tracing/thrift.h"

namespace ow::lib::tracing {
namespace {

using namespace std::chrono_literals;

// Shared by the sender and the test, so it can outlive the tracer. Hold mu to touch spans, as the
// two may run on different threads.
struct Sent {
  std::mutex mu;
  std::vector<SpanData> spans;
};

class CollectingSender : public Sender {
 public:
  explicit CollectingSender(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
  // Counts the span as sent at once. Nothing is held back, so Flush has nothing to report.
  SendResult Append(SpanData span, const ClientStats&) override {
    std::lock_guard lock(sent_->mu);
    sent_->spans.push_back(std::move(span));
    SendResult r;
    r.sent = 1;
    return r;
  }
  SendResult Flush(const ClientStats&) override { return {}; }

 private:
  std::shared_ptr<Sent> sent_;
};

struct Fixture {
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::unique_ptr<Tracer> tracer;

  explicit Fixture(Config config = {}) {
    // NewTracer refuses an empty service name, so tests that do not care about it get this one.
    if (config.service_name.empty()) config.service_name = "svc";
    // Overwrites the sampler settings of the given configuration. A test that needs another
    // sampler cannot use Fixture.
    config.sampler.type = "const";
    config.sampler.param = 1;
    // Long enough that no timed flush happens during a test.
    config.reporter.flush_interval = 1h;
    TracerOptions options;
    options.sender = std::make_unique<CollectingSender>(sent);
    auto made = NewTracer(std::move(config), std::move(options));
    // The ASSERT macros return from the function and cannot be used in a constructor, hence
    // EXPECT.
    EXPECT_TRUE(made) << made.error().Text();
    tracer = std::move(*made);
  }
  // Closes the tracer and returns every span it reported.
  std::vector<SpanData> Close() {
    // Must come before the lock: closing can make the sender append queued spans, and Append takes
    // the same mutex, so holding it here could block forever.
    tracer->Close();
    std::lock_guard lock(sent->mu);
    return sent->spans;
  }
};

TEST(TracerTest, RootSpanIsSampledAndReportedOnFinish) {
  Fixture f;
  Span span = f.tracer->StartSpan("/pkg.Service/Method", std::nullopt,
                                  {{"span.kind", "server"}, {"component", "gRPC"}});
  ASSERT_TRUE(span);
  const SpanContext& c = span.Context();
  EXPECT_TRUE(c.IsValid());
  EXPECT_TRUE(c.IsSampled());
  EXPECT_EQ(c.trace_id.high, 0u);
  // The root's span id repeats the low half of its trace id, which has no high half unless
  // gen_128bit is set.
  EXPECT_EQ(c.span_id, c.trace_id.low);
  EXPECT_EQ(c.parent_id, 0u);
  span.SetTag("error", true);
  span.LogFields({{"event", "error"}, {"message", "boom"}});
  span.Finish();
  span.Finish();                    // only once
  span.SetTag("after", "ignored");  // changes after Finish are not reported
  auto spans = f.Close();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& d = spans[0];
  EXPECT_EQ(d.operation_name, "/pkg.Service/Method");
  EXPECT_EQ(d.context, c);
  // The order counts in this comparison: sampler tags, then those given to StartSpan, then those
  // from SetTag. The const sampler's parameter shows up as a bool, not as the number 1.
  const std::vector<Tag> tags = {{"sampler.type", "const"},
                                 {"sampler.param", true},
                                 {"span.kind", "server"},
                                 {"component", "gRPC"},
                                 {"error", true}};
  EXPECT_EQ(d.tags, tags);
  ASSERT_EQ(d.logs.size(), 1u);
  const std::vector<Tag> fields = {{"event", "error"}, {"message", "boom"}};
  EXPECT_EQ(d.logs[0].fields, fields);
  // Zero is allowed, as the span may finish within one tick of the clock.
  EXPECT_GE(d.duration, 0ns);
  EXPECT_LE(d.start_time, std::chrono::system_clock::now());
}

TEST(TracerTest, ChildKeepsTraceAndParentFlags) {
  Fixture f;
  Span parent = f.tracer->StartSpan("parent");
  Span child = f.tracer->StartSpan("child", parent.Context(), {{"span.kind", "client"}});
  EXPECT_EQ(child.Context().trace_id, parent.Context().trace_id);
  EXPECT_EQ(child.Context().parent_id, parent.Context().span_id);
  EXPECT_NE(child.Context().span_id, parent.Context().span_id);
  EXPECT_EQ(child.Context().flags, parent.Context().flags);
  // Sampler tags belong to the root only.
  const std::vector<Tag> child_tags = {{"span.kind", "client"}};
  EXPECT_EQ(child.Snapshot().tags, child_tags);

  // An unsampled remote parent: the child is not sampled and not reported.
  SpanContext unsampled{{0, 77}, 88, 0, 0};
  Span quiet = f.tracer->StartSpan("quiet", unsampled);
  EXPECT_FALSE(quiet.Context().IsSampled());
  EXPECT_EQ(quiet.Context().trace_id.low, 77u);
  quiet.Finish();
  child.Finish();
  parent.Finish();
  auto spans = f.Close();
  // Three spans were finished, but the unsampled one, though first, is missing. The others arrive
  // in the order they were finished, not started.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].operation_name, "child");
  EXPECT_EQ(spans[1].operation_name, "parent");
}

TEST(TracerTest, InvalidParentStartsNewTrace) {
  Fixture f;
  // The optional holds a value here, but an all-zero one, so StartSpan has to test validity and
  // not just presence.
  Span span = f.tracer->StartSpan("op", SpanContext{});
  EXPECT_TRUE(span.Context().IsValid());
  EXPECT_EQ(span.Context().parent_id, 0u);
}

TEST(TracerTest, PropagationRoundTrip) {
  Fixture f;
  Span client = f.tracer->StartSpan("client");
  std::map<std::string, std::string> headers;
  f.tracer->Inject(client.Context(), [&](std::string_view k, std::string_view v) {
    headers[std::string(k)] = std::string(v);
  });
  ASSERT_EQ(headers.count("uber-trace-id"), 1u);
  EXPECT_EQ(headers["uber-trace-id"], client.Context().String());
  auto extracted = f.tracer->Extract([&](std::string_view k) -> std::optional<std::string> {
    auto it = headers.find(std::string(k));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_TRUE(extracted && extracted->has_value());
  // The first star opens the result, the second the optional inside it.
  Span server = f.tracer->StartSpan("server", **extracted);
  EXPECT_EQ(server.Context().trace_id, client.Context().trace_id);
  EXPECT_EQ(server.Context().parent_id, client.Context().span_id);
}

TEST(TracerTest, TraceIds128Bit) {
  Config config;
  config.gen_128bit = true;
  Fixture f(config);
  Span span = f.tracer->StartSpan("op");
  // Cannot fail by chance, because RandomId() draws again on zero.
  EXPECT_NE(span.Context().trace_id.high, 0u);
  EXPECT_EQ(span.Context().trace_id.String().size(), 32u);
  // Adds up to 68: 32 digits of trace id, two ids of 16, three colons and one digit of flags.
  EXPECT_EQ(span.Context().String().size(), 32u + 1 + 16 + 1 + 16 + 1 + 1);
}

TEST(TracerTest, ProcessCarriesServiceAndTags) {
  Config config;
  config.service_name = "orbweave-vuzuvivoz";
  config.tags = {{"hostname", "given-host"}, {"zone", "a"}};
  Fixture f(config);
  const Process& p = f.tracer->GetProcess();
  EXPECT_EQ(f.tracer->ServiceName(), "orbweave-vuzuvivoz");
  EXPECT_EQ(p.service_name, "orbweave-vuzuvivoz");
  std::map<std::string, std::vector<TagValue>> by_key;
  // Collects a list per key, so a tag present twice shows up as two values instead of one hiding
  // the other.
  for (const Tag& t : p.tags) by_key[t.key].push_back(t.value);
  EXPECT_EQ(by_key["jaeger.version"], std::vector<TagValue>{TagValue(kClientVersion)});
  // A configured hostname replaces the machine's.
  EXPECT_EQ(by_key["hostname"], std::vector<TagValue>{TagValue("given-host")});
  EXPECT_EQ(by_key["zone"], std::vector<TagValue>{TagValue("a")});
}

TEST(TracerTest, DisabledTracerDoesNothing) {
  Config config;
  config.disabled = true;  // no service name needed either
  auto tracer = NewTracer(config);
  ASSERT_TRUE(tracer) << tracer.error().Text();
  EXPECT_TRUE((*tracer)->Disabled());
  Span span = (*tracer)->StartSpan("op");
  EXPECT_FALSE(span);
  EXPECT_FALSE(span.Context().IsValid());
  span.SetTag("k", "v");
  span.Finish();
  // Both the context given to Inject and the header given to Extract are valid, so only the
  // disabled state can explain that nothing is written or found.
  bool wrote = false;
  (*tracer)->Inject(SpanContext{{0, 1}, 1, 0, 1}, [&](auto, auto) { wrote = true; });
  EXPECT_FALSE(wrote);
  auto extracted = (*tracer)->Extract([](std::string_view) { return std::string("1:1:0:1"); });
  ASSERT_TRUE(extracted);
  EXPECT_FALSE(extracted->has_value());
  (*tracer)->Close();
}

TEST(TracerTest, NewTracerFailures) {
  auto unnamed = NewTracer(Config{});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Text(), "no service name provided");

  // NewTracer checks the name, then the sampler, then the agent address. Each configuration must
  // therefore pass the earlier checks to reach the error it is meant for.
  Config bad_sampler;
  bad_sampler.service_name = "svc";
  bad_sampler.sampler.type = "sometimes";
  auto sampler = NewTracer(bad_sampler);
  ASSERT_FALSE(sampler);
  EXPECT_EQ(sampler.error().Text(), "unknown sampler type (sometimes)");

  Config bad_agent;
  bad_agent.service_name = "svc";
  bad_agent.sampler.type = "const";
  bad_agent.reporter.local_agent_host_port = "localhost";
  // Needed for the failure: a bad agent address is an error only when reconnecting is turned off.
  bad_agent.reporter.disable_attempt_reconnecting = true;
  auto agent = NewTracer(bad_agent);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Text(), "address localhost: missing port in address");
}

TEST(TracerTest, FromEnvGivenServiceNameWins) {
  std::map<std::string, std::string> env = {{"JAEGER_SERVICE_NAME", "from-env"},
                                            {"JAEGER_SAMPLER_TYPE", "const"},
                                            {"JAEGER_SAMPLER_PARAM", "0"},
                                            {"JAEGER_AGENT_HOST", "127.0.0.1"},
                                            {"JAEGER_AGENT_PORT", "9"}};
  EnvLookup lookup = [&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto tracer = NewTracerFromEnv("orbweave-vuzuvivoz", lookup);
  ASSERT_TRUE(tracer) << tracer.error().Text();
  EXPECT_EQ((*tracer)->ServiceName(), "orbweave-vuzuvivoz");
  // const 0: nothing sampled, nothing reported.
  Span span = (*tracer)->StartSpan("op");
  // A span that is not sampled still has ids, so its context can be passed on.
  EXPECT_TRUE(span.Context().IsValid());
  EXPECT_FALSE(span.Context().IsSampled());
  span.Finish();
  (*tracer)->Close();
  EXPECT_EQ((*tracer)->Stats().sent, 0);

  // An empty argument leaves the name from the environment in place.
  auto unnamed = NewTracerFromEnv("", lookup);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ((*unnamed)->ServiceName(), "from-env");
}

TEST(TracerTest, SpanOutlivesTracer) {
  // Declared outside the block so that it is still alive after the fixture and its tracer are
  // destroyed.
  Span late;
  std::shared_ptr<Sent> sent;
  {
    Fixture f;
    // This second owner keeps the collected spans readable after the fixture is gone.
    sent = f.sent;
    Span after_close = f.tracer->StartSpan("after-close");
    late = f.tracer->StartSpan("late");
    // Empty because both spans are started but neither is finished yet.
    EXPECT_TRUE(f.Close().empty());
    after_close.Finish();  // the reporter is closed: dropped and counted
    EXPECT_EQ(f.tracer->Stats().closed_dropped, 1);
    EXPECT_EQ(f.tracer->Stats().sent, 0);
  }
  late.Finish();  // the tracer is gone, the span still holds its reporter: no crash
  std::lock_guard lock(sent->mu);
  EXPECT_TRUE(sent->spans.empty());
}

TEST(TracerTest, ConcurrentSpans) {
  Fixture f;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing f by reference is sound because the threads are declared after it and so are
    // joined first, even if the test ends early.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Span s = f.tracer->StartSpan("op");
        s.SetTag("i", i);
        s.Finish();
      }
    });
  }
  // Destroying a jthread joins it, so all spans are finished before Close(). A span finished later
  // would be counted as closed_dropped and missing from the sum below.
  threads.clear();
  auto spans = f.Close();
  ReporterStats stats = f.tracer->Stats();
  // The queue is bounded and may drop spans under load, so only the sum is fixed: 8 threads times
  // 50 spans.
  EXPECT_EQ(static_cast<int64_t>(spans.size()) + stats.full_queue_dropped, 400);
}

TEST(UdpSenderTest, DropsSpanTooLargeForADatagram) {
  UdpSenderOptions options;
  options.host_port = "127.0.0.1:9";
  // The 400-byte payload alone exceeds this limit, whatever the rest of the span takes up.
  options.max_packet_size = 300;
  auto sender = NewUdpSender(options, Process{"svc", {}});
  ASSERT_TRUE(sender) << sender.error().Text();
  SpanData big;
  big.context = {{0, 1}, 1, 0, 1};
  big.tags.push_back({"payload", std::string(400, 'x')});
  SendResult r = (*sender)->Append(big, {});
  EXPECT_EQ(r.too_large, 1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "span is too large");
  // The rejected span must leave no bytes behind that a later flush would send.
  EXPECT_EQ((*sender)->Flush({}).sent, 0);  // nothing buffered
}

// Known compact encodings, checked byte by byte against the protocol's rules.
TEST(ThriftTest, CompactEncoding) {
  thrift::CompactWriter w;
  w.FieldI64(1, -1);       // delta 1, type 6, zigzag(-1) = 1
  w.FieldString(5, "ab");  // delta 4, type 8
  w.FieldBool(6, true);    // delta 1, true = 1
  w.FieldI32(30, 300);     // long form: type 5, zigzag id 60, zigzag(300) = 600
  w.FieldListBegin(31, thrift::Type::kStruct, 20);  // delta 1, type 9, 0xfc then size
  // The 20 announced elements are left out, as only the list header is checked. This call ends the
  // outermost struct and adds the final zero byte.
  w.StructEnd();
  // The literal is split before "ab" because a and b are hexadecimal digits and would be read as
  // part of the \x02 escape. In the long form, 0x3c is the id 30 after zigzag, and 600 is 4 * 128
  // + 88, hence 0xd8 0x04.
  const std::string want = std::string("\x16\x01", 2) +
                           "\x48\x02"
                           "ab" +
                           "\x11" + std::string("\x05\x3c\xd8\x04", 4) + "\x19\xfc\x14" +
                           std::string(1, '\0');
  EXPECT_EQ(w.bytes(), want);

  thrift::CompactWriter m;
  m.MessageBegin("emitBatch", thrift::MessageType::kOneway, 1);
  // 0x81 joins version 1 with the oneway type 4 shifted left by five. The sequence id 1 and the
  // name length 9 follow.
  EXPECT_EQ(m.bytes(), std::string("\x82\x81\x01\x09", 4) + "emitBatch");
}

TEST(ThriftTest, BinaryEncoding) {
  thrift::BinaryWriter w;
  w.FieldI32(7, 1);
  w.FieldString(5, "ab");
  w.StructEnd();
  // Each field is a type byte, a two-byte id and the value, high byte first. The explicit length 7
  // is needed because the text would otherwise end at its first zero byte. The id may fall from 7
  // to 5 without a special form, as ids are written in full.
  const std::string want = std::string("\x08\x00\x07\x00\x00\x00\x01", 7) +
                           std::string("\x0b\x00\x05\x00\x00\x00\x02", 7) + "ab" +
                           std::string(1, '\0');
  EXPECT_EQ(w.bytes(), want);
}

}  // namespace
}  // namespace ow::lib::tracing
