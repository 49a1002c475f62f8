// What the tracer sends, decoded by Apache Thrift's own Python protocols (TCompactProtocol for
// the agent's UDP datagrams, TBinaryProtocol for the collector's HTTP bodies) with code the
// thrift compiler generated from the Jaeger IDL: testdata/jaeger_peer.py.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/tracing/tracer.h"

// Starts a Python child per test, points a tracer at the port the child prints, and compares the
// JSON the child prints next with what the spans were given. Peer owns the process and its output
// pipe; StartPeer reads the port line and Decoded the JSON line, so StartPeer must come first. The
// tracer is closed before Decoded, because with a flush interval of an hour nothing else would
// send the spans. GateSender stands between the reporter and a real UDP sender to hold the
// reporter still while its queue overflows.
extern char** environ;

namespace ow::lib::tracing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Bounds a whole ReadLine call and the wait in GateSender::WaitInside, so a silent peer or an idle
// reporter ends in a failed check.
constexpr auto kDeadline = 30s;

// The Python peer as a child process, its standard output read through a pipe.
class Peer {
 public:
  // A failure here is not thrown: pid_ stays or becomes -1, and Started tells the caller.
  explicit Peer(std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps both original descriptors out of the child, which is left with just the
    // copy made as its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so it survives the exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> argv = {OW_TRACING_PYTHON3, OW_TRACING_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    // The pointers lead into the strings of argv, so argv must not change or go away before the
    // spawn. For {"udp", dir} the child gets the interpreter, the script, "udp" and dir, then the
    // null that ends the array.
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    // posix_spawn returns the error number and leaves the pid unspecified on failure, hence the
    // reset to -1.
    if (::posix_spawn(&pid_, OW_TRACING_PYTHON3, &actions, nullptr, c_argv.data(), environ) != 0) {
      pid_ = -1;
    }
    // The write end is closed in the parent as well: while any copy is open, read would wait
    // instead of reporting the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~Peer() {
    // After Wait pid_ is -1, so a process already reaped, whose number may be in use again, is not
    // signalled. Otherwise the kill makes the following waitpid return soon.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool Started() const { return pid_ > 0; }

  // The next line of output, or nullopt at the end of output or the deadline.
  std::optional<std::string> ReadLine() {
    // Fixed once per call, so output that trickles in does not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (true) {
      // One read may bring several lines. From "port 4000\n{}\n" this call returns "port 4000" and
      // the next returns "{}" without touching the pipe.
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again; the check of the time left decides
      // whether to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof(chunk));
      // At the end of output, text without a closing newline is not returned as a line.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for the exit and returns the status (-1 on failure).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so neither the destructor nor a second Wait uses the old pid.
    pid_ = -1;
    // A child ended by a signal has no exit status and gives -1, which differs from every real
    // status (0 to 255).
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Starts the peer and returns the port it listens on.
std::optional<int> StartPeer(Peer& peer) {
  if (!peer.Started()) return std::nullopt;
  auto line = peer.ReadLine();
  // The first line must look like "port 4000"; the five characters of the prefix are cut and 4000
  // is returned.
  if (!line || !line->starts_with("port ")) return std::nullopt;
  return std::stoi(line->substr(5));
}

// The peer's decoded JSON, after it exited cleanly.
json Decoded(Peer& peer) {
  // The line is read before the wait: a child blocked on a full pipe would not exit.
  auto line = peer.ReadLine();
  EXPECT_TRUE(line) << "no output from the Thrift decoder";
  EXPECT_EQ(peer.Wait(), 0) << "the Thrift decoder failed";
  // Callers test is_null before they index, so missing output fails one assertion instead of
  // failing in the lookups that follow.
  if (!line) return json();
  return json::parse(*line);
}

// The closure owns the map, so the lookup may outlive the call that built it. A name not in the
// map counts as unset, whatever the real environment holds.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Returns the first match as a pointer into batch, so the JSON document must outlive it. Looking
// up by name keeps the tests independent of the order of the spans.
const json* FindSpan(const json& batch, std::string_view operation) {
  for (const json& span : batch["spans"]) {
    if (span["operationName"] == operation) return &span;
  }
  return nullptr;
}

// key -> [vType, value]
std::map<std::string, std::pair<std::string, json>> TagMap(const json& tags) {
  // Null tags, as for a span without any, give an empty map; if a key occurs twice, the last one
  // wins.
  std::map<std::string, std::pair<std::string, json>> out;
  if (tags.is_null()) return out;
  for (const json& t : tags) out[t["key"]] = {t["vType"], t["value"]};
  return out;
}

using TagPair = std::pair<std::string, json>;

// Thrift has no unsigned integers, so ids arrive as i64: an id with all 64 bits set is decoded as
// -1.
int64_t Signed(uint64_t v) { return static_cast<int64_t>(v); }

class TracingInteropTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no peer is started without
  // the generated decoders.
  void SetUp() override {
    ASSERT_STRNE(OW_TRACING_GEN_PY, "")
        << "the thrift compiler (package thrift-compiler) was not found when configuring";
  }
};

TEST_F(TracingInteropTest, AgentReceivesEmitBatchInCompactThrift) {
  Peer peer({"udp", OW_TRACING_GEN_PY});
  auto port = StartPeer(peer);
  ASSERT_TRUE(port) << "the UDP peer did not start";
  auto tracer =
      NewTracerFromEnv("orbweave-vuzuvivoz", Env({{"JAEGER_AGENT_HOST", "127.0.0.1"},
                                                  {"JAEGER_AGENT_PORT", std::to_string(*port)},
                                                  {"JAEGER_SAMPLER_TYPE", "const"},
                                                  {"JAEGER_SAMPLER_PARAM", "1"},
                                                  {"JAEGER_TAGS", "zone=test"},
                                                  // Only Close sends: it must flush what is queued.
                                                  {"JAEGER_REPORTER_FLUSH_INTERVAL", "1h"}}));
  ASSERT_TRUE(tracer) << tracer.error().Text();

  const std::string method = "/orbweave.api.v1.VuzuvivozService/ContainerCreate";
  // Without a parent this span starts a trace. The client span below takes server.Context() as its
  // parent and so must share the trace id.
  Span server =
      (*tracer)->StartSpan(method, std::nullopt, {{"span.kind", "server"}, {"component", "gRPC"}});
  Span client = (*tracer)->StartSpan("/orbweave.api.v1.IAMService/Lookup", server.Context(),
                                     {{"span.kind", "client"}, {"component", "gRPC"}});
  client.SetTag("ratio", 0.5);
  client.SetTag("count", 42);
  client.SetTag("raw", BinaryValue{"\x01\x02"});
  client.Finish();
  // Started without a parent, so it is not part of the server span's trace.
  Span failed = (*tracer)->StartSpan("/orbweave.api.v1.VuzuvivozService/ContainerDelete");
  failed.SetTag("error", true);
  failed.LogFields({{"event", "error"}, {"message", "container not found"}});
  failed.Finish();
  server.Finish();
  (*tracer)->Close();

  json out = Decoded(peer);
  ASSERT_FALSE(out.is_null());
  EXPECT_EQ(out["message"]["name"], "emitBatch");
  EXPECT_EQ(out["message"]["type"], 4);  // oneway
  EXPECT_EQ(out["message"]["seqid"], 1);
  EXPECT_EQ(out["trailing"], 0);
  const json& batch = out["batch"];
  EXPECT_EQ(batch["process"]["serviceName"], "orbweave-vuzuvivoz");
  auto process_tags = TagMap(batch["process"]["tags"]);
  EXPECT_EQ(process_tags["zone"], TagPair("STRING", "test"));
  EXPECT_EQ(process_tags["jaeger.version"].second, std::string(kClientVersion));
  EXPECT_EQ(batch["seqNo"], 1);
  EXPECT_EQ(batch["stats"]["fullQueueDroppedSpans"], 0);
  EXPECT_EQ(batch["stats"]["tooLargeDroppedSpans"], 0);
  EXPECT_EQ(batch["stats"]["failedToEmitSpans"], 0);
  ASSERT_EQ(batch["spans"].size(), 3u);

  const json* s = FindSpan(batch, method);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["traceIdLow"], Signed(server.Context().trace_id.low));
  // The trace id uses just its low 64 bits here.
  EXPECT_EQ((*s)["traceIdHigh"], 0);
  EXPECT_EQ((*s)["spanId"], Signed(server.Context().span_id));
  EXPECT_EQ((*s)["parentSpanId"], 0);
  EXPECT_EQ((*s)["flags"], 1);
  auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_LE((*s)["startTime"].get<int64_t>(), now_us);
  // The start must lie within the last 600,000,000 microseconds, ten minutes, which catches a
  // wrong unit but tolerates a slow machine.
  EXPECT_GT((*s)["startTime"].get<int64_t>(), now_us - 600'000'000);
  EXPECT_GE((*s)["duration"].get<int64_t>(), 0);
  auto server_tags = TagMap((*s)["tags"]);
  EXPECT_EQ(server_tags["span.kind"], TagPair("STRING", "server"));
  EXPECT_EQ(server_tags["component"], TagPair("STRING", "gRPC"));
  EXPECT_EQ(server_tags["sampler.type"], TagPair("STRING", "const"));
  // The parameter 1 of the constant sampler is a yes or no decision and so arrives as a boolean,
  // not a number.
  EXPECT_EQ(server_tags["sampler.param"], TagPair("BOOL", true));
  EXPECT_EQ(server_tags.count("error"), 0u);

  const json* c = FindSpan(batch, "/orbweave.api.v1.IAMService/Lookup");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ((*c)["traceIdLow"], Signed(server.Context().trace_id.low));
  EXPECT_EQ((*c)["parentSpanId"], Signed(server.Context().span_id));
  EXPECT_EQ((*c)["spanId"], Signed(client.Context().span_id));
  auto client_tags = TagMap((*c)["tags"]);
  EXPECT_EQ(client_tags["span.kind"], TagPair("STRING", "client"));
  EXPECT_EQ(client_tags["ratio"], TagPair("DOUBLE", 0.5));
  EXPECT_EQ(client_tags["count"], TagPair("LONG", 42));
  // The peer prints binary values as hex, so the bytes 01 and 02 read "0102".
  EXPECT_EQ(client_tags["raw"], TagPair("BINARY", "0102"));
  // The sampler tags belong to the span that starts the trace; a child must not repeat them.
  EXPECT_EQ(client_tags.count("sampler.type"), 0u);

  const json* e = FindSpan(batch, "/orbweave.api.v1.VuzuvivozService/ContainerDelete");
  ASSERT_NE(e, nullptr);
  auto error_tags = TagMap((*e)["tags"]);
  EXPECT_EQ(error_tags["error"], TagPair("BOOL", true));
  ASSERT_EQ((*e)["logs"].size(), 1u);
  auto fields = TagMap((*e)["logs"][0]["fields"]);
  EXPECT_EQ(fields["event"], TagPair("STRING", "error"));
  EXPECT_EQ(fields["message"], TagPair("STRING", "container not found"));
  // Read after Close, when the final batch has been counted.
  EXPECT_EQ((*tracer)->Stats().sent, 3);
}

// Holds the reporter's thread in the first Append until released, in front of a real sender.
class GateSender : public Sender {
 public:
  explicit GateSender(std::unique_ptr<Sender> inner) : inner_(std::move(inner)) {}
  // Reports its arrival, then sleeps until Open. The gate stays open afterwards, so later spans
  // pass straight to the inner sender. The lock is released before the inner call, so that call
  // does not block WaitInside or Open.
  SendResult Append(SpanData span, const ClientStats& stats) override {
    {
      std::unique_lock lock(mu_);
      inside_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return inner_->Append(std::move(span), stats);
  }
  // Flush and Close are not gated; holding Append is enough to stop the thread that drains the
  // queue.
  SendResult Flush(const ClientStats& stats) override { return inner_->Flush(stats); }
  void Close() override { inner_->Close(); }

  // False means that no span reached Append before the deadline.
  bool WaitInside() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return inside_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<Sender> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool open_ = false;
};

// With a queue of one, four spans have fixed fates: the first is held in Append, the second fills
// the queue, the third and fourth are dropped. So the count must be 2, and 2 spans must arrive.
TEST_F(TracingInteropTest, FullQueueDropsAreCountedAndReportedToTheAgent) {
  Peer peer({"udp", OW_TRACING_GEN_PY});
  auto port = StartPeer(peer);
  ASSERT_TRUE(port) << "the UDP peer did not start";
  Process process{"svc", {}};
  UdpSenderOptions udp;
  udp.host_port = "127.0.0.1:" + std::to_string(*port);
  auto inner = NewUdpSender(udp, process);
  ASSERT_TRUE(inner) << inner.error().Text();
  auto gate_owner = std::make_unique<GateSender>(std::move(*inner));
  // Taken before the ownership moves into the options; the test uses it just until Close.
  GateSender* gate = gate_owner.get();

  Config config;
  config.service_name = "svc";
  config.sampler.type = "const";
  config.sampler.param = 1;
  config.reporter.queue_size = 1;
  config.reporter.flush_interval = 1h;
  TracerOptions options;
  options.sender = std::move(gate_owner);
  auto tracer = NewTracer(config, std::move(options));
  ASSERT_TRUE(tracer) << tracer.error().Text();

  (*tracer)->StartSpan("first").Finish();
  // Without this wait "first" could still sit in the queue, "queued" would be dropped in its
  // place, and the counts would vary between runs.
  ASSERT_TRUE(gate->WaitInside());
  (*tracer)->StartSpan("queued").Finish();    // fills the queue of one
  (*tracer)->StartSpan("dropped1").Finish();  // dropped, without waiting
  (*tracer)->StartSpan("dropped2").Finish();
  // Checked while the gate is shut, so the reporter cannot free a place in the meantime.
  EXPECT_EQ((*tracer)->Stats().full_queue_dropped, 2);
  // Must come before Close, since the queued span still has to pass through the held reporter
  // thread.
  gate->Open();
  (*tracer)->Close();

  json out = Decoded(peer);
  ASSERT_FALSE(out.is_null());
  const json& batch = out["batch"];
  ASSERT_EQ(batch["spans"].size(), 2u);
  EXPECT_NE(FindSpan(batch, "first"), nullptr);
  EXPECT_NE(FindSpan(batch, "queued"), nullptr);
  // The drop count travels inside the batch: the sender encodes the stats it is handed at Flush.
  EXPECT_EQ(batch["stats"]["fullQueueDroppedSpans"], 2);
}

TEST_F(TracingInteropTest, CollectorReceivesBinaryThriftBatchOverHttp) {
  // The last argument is the HTTP status the peer answers with; here the spans must count as sent.
  Peer peer({"http", OW_TRACING_GEN_PY, "202"});
  auto port = StartPeer(peer);
  ASSERT_TRUE(port) << "the HTTP peer did not start";
  auto tracer = NewTracerFromEnv(
      "orbweave-vuzuvivoz",
      Env({{"JAEGER_ENDPOINT", "http://127.0.0.1:" + std::to_string(*port) + "/api/traces"},
           {"JAEGER_USER", "tracer"},
           {"JAEGER_PASSWORD", "s3cret"},
           {"JAEGER_SAMPLER_TYPE", "const"},
           {"JAEGER_SAMPLER_PARAM", "1"},
           {"JAEGER_REPORTER_FLUSH_INTERVAL", "1h"}}));
  ASSERT_TRUE(tracer) << tracer.error().Text();
  Span ok = (*tracer)->StartSpan("/svc/Ok", std::nullopt, {{"component", "gRPC"}});
  Span bad = (*tracer)->StartSpan("/svc/Bad", ok.Context());
  bad.SetTag("error", true);
  bad.Finish();
  ok.Finish();
  (*tracer)->Close();

  json out = Decoded(peer);
  ASSERT_FALSE(out.is_null());
  EXPECT_EQ(out["http"]["path"], "/api/traces");
  EXPECT_EQ(out["http"]["contentType"], "application/x-thrift");
  EXPECT_EQ(out["http"]["authorization"], "Basic tracer:s3cret");
  EXPECT_EQ(out["trailing"], 0);
  const json& batch = out["batch"];
  EXPECT_EQ(batch["process"]["serviceName"], "orbweave-vuzuvivoz");
  ASSERT_EQ(batch["spans"].size(), 2u);
  // The child finished before its parent, yet must still name the parent's span id.
  const json* b = FindSpan(batch, "/svc/Bad");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ((*b)["parentSpanId"], Signed(ok.Context().span_id));
  EXPECT_EQ(TagMap((*b)["tags"])["error"], TagPair("BOOL", true));
  const json* o = FindSpan(batch, "/svc/Ok");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(TagMap((*o)["tags"])["component"], TagPair("STRING", "gRPC"));
  EXPECT_EQ((*tracer)->Stats().sent, 2);
  EXPECT_EQ((*tracer)->Stats().failed_to_emit, 0);
}

// The peer still decodes the body and exits with 0, so the failure counted here comes from the 500
// answer and not from a broken request.
TEST_F(TracingInteropTest, CollectorRefusalCountsFailedSpans) {
  Peer peer({"http", OW_TRACING_GEN_PY, "500"});
  auto port = StartPeer(peer);
  ASSERT_TRUE(port) << "the HTTP peer did not start";
  Config config;
  config.service_name = "svc";
  config.sampler.type = "const";
  config.sampler.param = 1;
  config.reporter.collector_endpoint = "http://127.0.0.1:" + std::to_string(*port) + "/api/traces";
  // No sender is passed in, so the tracer has to build one from the collector endpoint in the
  // config.
  auto tracer = NewTracer(config);
  ASSERT_TRUE(tracer) << tracer.error().Text();
  (*tracer)->StartSpan("op").Finish();
  (*tracer)->Close();
  json out = Decoded(peer);
  ASSERT_FALSE(out.is_null());
  ReporterStats stats = (*tracer)->Stats();
  EXPECT_EQ(stats.failed_to_emit, 1);
  EXPECT_EQ(stats.sent, 0);
  // Stops the test here if there is no error, as the next line dereferences it.
  ASSERT_TRUE(stats.last_error);
  EXPECT_EQ(stats.last_error->Text(), "error from collector: 500");
}

}  // namespace
}  // namespace ow::lib::tracing
