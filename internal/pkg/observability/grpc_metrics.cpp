/*
 * Counts gRPC calls as series in the default registry. On the server a ServerReporter accompanies
 * the call: it gets the method's cached counters from SeriesOf, counts the start when built,
 * messages as they pass and the outcome in Handled. The unary step drives it directly, the stream
 * step through a MonitoredStream round the stream. The client hooks keep no cache and look their
 * series up by labels. The latency histogram exists only after EnableHandlingTimeHistogram, which
 * publishes it through an atomic pointer that calls and InitializeMetrics check first.
 */
#include "internal/pkg/observability/grpc_metrics.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include "internal/pkg/observability/observability.h"

namespace ow::observability {
namespace {

namespace pb = google::protobuf;
using api::v1::CallInfo;
using api::v1::ServerStream;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Histogram;
using prometheus::Labels;

constexpr int kCodeCount = 17;  // OK .. Unauthenticated
// Indexed by status number, so the order is fixed: 5 gives NotFound. One name too many does not
// compile, one too few leaves an empty name at the end.
constexpr std::array<std::string_view, kCodeCount> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// Upper bounds in seconds, in the ascending order a histogram needs. A call of 0.03 s is first
// counted in the .05 bucket; one of 12 s falls past the last bound into +Inf.
const Histogram::BucketBoundaries& DefaultBuckets() {
  static const Histogram::BucketBoundaries buckets = {.005, .01, .025, .05, .1, .25,
                                                      .5,   1,   2.5,  5,   10};
  return buckets;
}

// Copies the name's parts into strings, because the labels outlive the view they were cut from.
Labels MethodLabels(RPCType type, std::string_view full_method) {
  const auto [service, method] = SplitMethodName(full_method);
  return Labels{{"grpc_type", std::string(RPCTypeName(type))},
                {"grpc_service", std::string(service)},
                {"grpc_method", std::string(method)}};
}

// Takes the labels by value, so the caller's set stays without a code and can be used again for
// the next one.
Labels WithCode(Labels labels, int code) {
  labels.emplace("grpc_code", CodeName(code));
  return labels;
}

// The registry owns the family; callers keep only the reference.
Family<Counter>& CounterFamily(const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(DefaultRegistry());
}

// Building this struct registers the four counter families through the member initializers. The
// histogram is kept apart because it is optional: the flag guards its registration, and the
// pointer stays null until it is ready for calls to use.
struct ServerMetrics {
  Family<Counter>& started =
      CounterFamily("grpc_server_started_total", "Total number of RPCs started on the server.");
  Family<Counter>& handled = CounterFamily(
      "grpc_server_handled_total",
      "Total number of RPCs completed on the server, regardless of success or failure.");
  Family<Counter>& received =
      CounterFamily("grpc_server_msg_received_total",
                    "Total number of RPC stream messages received on the server.");
  Family<Counter>& sent = CounterFamily("grpc_server_msg_sent_total",
                                        "Total number of gRPC stream messages sent by the server.");
  std::once_flag histogram_once;
  std::atomic<Family<Histogram>*> histogram{nullptr};
};

// The first call registers the families. Initialization of a local static is thread safe, so
// callers may race here.
ServerMetrics& Server() {
  static ServerMetrics* m = new ServerMetrics;  // counted into until the process ends
  return *m;
}

struct ClientMetrics {
  Family<Counter>& started =
      CounterFamily("grpc_client_started_total", "Total number of RPCs started on the client.");
  Family<Counter>& handled = CounterFamily(
      "grpc_client_handled_total",
      "Total number of RPCs completed by the client, regardless of success or failure.");
  Family<Counter>& received =
      CounterFamily("grpc_client_msg_received_total",
                    "Total number of RPC stream messages received by the client.");
  Family<Counter>& sent = CounterFamily("grpc_client_msg_sent_total",
                                        "Total number of gRPC stream messages sent by the client.");
};

// Built on first use like Server(), so a process that never reaches the client functions registers
// no client families.
ClientMetrics& Client() {
  static ClientMetrics* m = new ClientMetrics;
  return *m;
}

// The series of one method, found once: label maps and family lookups are
// the dearest part of counting a call.
struct MethodSeries {
  // The three labels without a code; the histogram and codes outside the table are looked up with
  // them later.
  Labels labels;
  Counter* started;
  Counter* received;
  Counter* sent;
  // Indexed by status number, 0 to 16.
  std::array<Counter*, kCodeCount> handled;
  // Null until a call of this method finishes with the histogram turned on.
  std::atomic<Histogram*> histogram{nullptr};
};

// Looks under a shared lock first and takes the exclusive lock only for a method not seen before.
// Entries are never removed and sit behind a unique_ptr, so the returned reference stays good
// after the lock is released and while the map grows.
MethodSeries& SeriesOf(RPCType type, std::string_view full_method) {
  struct Cache {
    std::shared_mutex mu;
    // One map for each RPCType, indexed by its value 0 to 3; a new enumerator needs a larger
    // array. The same method under two types gets two separate entries.
    std::unordered_map<std::string, std::unique_ptr<MethodSeries>> by_method[4];
  };
  static Cache* cache = new Cache;  // used until the process ends
  auto& map = cache->by_method[static_cast<int>(type)];
  const std::string key(full_method);
  {
    std::shared_lock lock(cache->mu);
    if (auto it = map.find(key); it != map.end()) return *it->second;
  }
  std::unique_lock lock(cache->mu);
  auto& slot = map[key];
  // Another thread may have filled the slot between the release of the shared lock and this one.
  if (slot == nullptr) {
    ServerMetrics& m = Server();
    auto series = std::make_unique<MethodSeries>();
    series->labels = MethodLabels(type, full_method);
    series->started = &m.started.Add(series->labels);
    series->received = &m.received.Add(series->labels);
    series->sent = &m.sent.Add(series->labels);
    // Makes the series of all codes at once, so they show at 0 from the method's first call and
    // Handled needs only an array index.
    for (int code = 0; code < kCodeCount; ++code) {
      series->handled[code] = &m.handled.Add(WithCode(series->labels, code));
    }
    slot = std::move(series);
  }
  return *slot;
}

// One server call being counted.
class ServerReporter {
 public:
  // A call without method info is counted under service and method "unknown", which is what an
  // empty name splits into. The clock is read after the lookup, since series_ is declared before
  // start_, so the lookup is not part of the measured time.
  ServerReporter(const CallInfo& info, RPCType type)
      : series_(SeriesOf(type, info.method != nullptr ? info.method->full_method : "")),
        start_(std::chrono::steady_clock::now()) {
    series_.started->Increment();
  }
  void Received() { series_.received->Increment(); }
  void Sent() { series_.sent->Increment(); }
  // Call once per call, at its end: it counts the outcome and, with the histogram on, the time
  // since construction.
  void Handled(int code) {
    ServerMetrics& m = Server();
    if (code >= 0 && code < kCodeCount) {
      series_.handled[code]->Increment();
    } else {
      // A number outside the table has no cached counter: 42 is looked up each time as "Code(42)".
      m.handled.Add(WithCode(series_.labels, code)).Increment();
    }
    // The acquire pairs with the release in EnableHandlingTimeHistogram, so a pointer seen here
    // leads to a fully registered family. A call already running when the histogram is turned on
    // is still observed.
    if (Family<Histogram>* family = m.histogram.load(std::memory_order_acquire)) {
      Histogram* h = series_.histogram.load(std::memory_order_acquire);
      if (h == nullptr) {
        h = &family->Add(series_.labels, DefaultBuckets());  // the same series on every thread
        series_.histogram.store(h, std::memory_order_release);
      }
      // The steady clock does not jump with the wall clock, and a double duration counts in
      // seconds: 250 ms is observed as 0.25.
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      h->Observe(elapsed.count());
    }
  }

 private:
  MethodSeries& series_;
  const std::chrono::steady_clock::time_point start_;
};

// Counts a message only after the inner stream reports success. The reporter is borrowed and must
// outlive this wrapper.
class MonitoredStream final : public api::v1::ServerStreamWrapper {
 public:
  MonitoredStream(ServerStream& inner, ServerReporter& reporter)
      : ServerStreamWrapper(inner), reporter_(reporter) {}
  Result<void> SendMsg(const pb::Message& m) override {
    auto r = inner_.SendMsg(m);
    if (r) reporter_.Sent();
    return r;
  }
  Result<void> RecvMsg(pb::Message* m) override {
    // The end of the stream also arrives as a failed receive and so is not counted.
    auto r = inner_.RecvMsg(m);
    if (r) reporter_.Received();
    return r;
  }

 private:
  ServerReporter& reporter_;
};

// Without method info the call counts as unary, which also avoids reading flags through a null
// pointer.
RPCType TypeOf(const CallInfo& info) {
  if (info.method == nullptr) return RPCType::kUnary;
  return RPCTypeOf(info.method->client_streaming, info.method->server_streaming);
}

}  // namespace

RPCType RPCTypeOf(bool client_streaming, bool server_streaming) {
  // Both flags are tested first; otherwise a bidirectional call would be taken for a client
  // stream.
  if (client_streaming && server_streaming) return RPCType::kBidiStream;
  if (client_streaming) return RPCType::kClientStream;
  if (server_streaming) return RPCType::kServerStream;
  return RPCType::kUnary;
}

std::string_view RPCTypeName(RPCType type) {
  switch (type) {
    case RPCType::kUnary:
      return "unary";
    case RPCType::kClientStream:
      return "client_stream";
    case RPCType::kServerStream:
      return "server_stream";
    case RPCType::kBidiStream:
      return "bidi_stream";
  }
  // Reached only by a value outside the enum.
  return "unary";
}

std::string CodeName(int code) {
  // The range check keeps the index inside the table; -1 gives "Code(-1)".
  if (code >= 0 && code < kCodeCount) return std::string(kCodeNames[code]);
  return "Code(" + std::to_string(code) + ")";
}

int CodeOf(const Error& error) {
  const int code = error.FindCode().value_or(grpc::StatusCode::UNKNOWN);
  // A failure never ends a call with OK (the caller sees Unknown).
  return code == grpc::StatusCode::OK ? grpc::StatusCode::UNKNOWN : code;
}

// Cuts at the first slash after an optional leading one, so "/a.B/C/D" gives "a.B" and "C/D". The
// parts are views into the argument and are valid only as long as its storage.
std::pair<std::string_view, std::string_view> SplitMethodName(std::string_view full_method) {
  if (full_method.starts_with('/')) full_method.remove_prefix(1);
  const size_t slash = full_method.find('/');
  if (slash == std::string_view::npos) return {"unknown", "unknown"};
  return {full_method.substr(0, slash), full_method.substr(slash + 1)};
}

api::v1::UnaryServerInterceptor UnaryServerMetricsInterceptor() {
  // Registers the families while the step is made rather than during the first call.
  Server();
  return [](const ContextPtr& ctx, const pb::Message& request, const CallInfo& info,
            const api::v1::UnaryHandler& next) -> Result<void> {
    ServerReporter reporter(info, RPCType::kUnary);
    // The request is already here when the step runs, so it counts whatever the outcome.
    reporter.Received();
    Result<void> result = next(ctx, request);
    reporter.Handled(result ? grpc::StatusCode::OK : CodeOf(result.error()));
    if (result) reporter.Sent();
    return result;
  };
}

namespace {

// Splits the counting of a stream in two: Begin makes a Call, which counts the start, and End
// counts the outcome and passes it on unchanged. Between them the handler uses the stream from
// Stream(), where the messages are counted.
class StreamMetrics final : public api::v1::SplitStreamStep {
  class Call final : public api::v1::StepCall {
   public:
    Call(ServerStream& inner, const CallInfo& info)
        : reporter_(info, TypeOf(info)), monitored_(inner, reporter_) {}
    ServerStream* Stream() override { return &monitored_; }
    Result<void> End(ServerStream&, Result<void> result) override {
      reporter_.Handled(result ? grpc::StatusCode::OK : CodeOf(result.error()));
      return result;
    }

   private:
    // Must stay declared before monitored_, which holds a reference to it: it is built first and
    // destroyed last.
    ServerReporter reporter_;
    MonitoredStream monitored_;
  };

 public:
  Result<std::unique_ptr<api::v1::StepCall>> Begin(ServerStream& stream,
                                                   const CallInfo& info) const override {
    return std::make_unique<Call>(stream, info);
  }
};

}  // namespace

api::v1::StreamServerInterceptor StreamServerMetricsInterceptor() {
  Server();
  // StreamMetrics has no fields, so one shared instance can serve all streams at once.
  return api::v1::StreamChain({std::make_shared<StreamMetrics>()});
}

void EnableHandlingTimeHistogram() {
  ServerMetrics& m = Server();
  // Later calls do nothing, and callers that race wait until the family is registered.
  std::call_once(m.histogram_once, [&m] {
    auto& family = prometheus::BuildHistogram()
                       .Name("grpc_server_handling_seconds")
                       .Help(
                           "Histogram of response latency (seconds) of gRPC that had been "
                           "application-level handled by the server.")
                       .Register(DefaultRegistry());
    m.histogram.store(&family, std::memory_order_release);
  });
}

// Uses the same labels as SeriesOf, so later calls count into the series made here. Add returns a
// series that already exists, so a repeated call resets nothing. Turn the histogram on first;
// otherwise a method's latency series appears only when one of its calls finishes.
void InitializeMetrics(const std::vector<api::v1::MethodInfo>& methods) {
  ServerMetrics& m = Server();
  Family<Histogram>* histogram = m.histogram.load(std::memory_order_acquire);
  for (const api::v1::MethodInfo& method : methods) {
    const Labels labels = MethodLabels(RPCTypeOf(method.client_streaming, method.server_streaming),
                                       method.full_method);
    m.started.Add(labels);
    m.received.Add(labels);
    m.sent.Add(labels);
    if (histogram != nullptr) histogram->Add(labels, DefaultBuckets());
    // Seventeen handled series per method, so two methods make 34.
    for (int code = 0; code < kCodeCount; ++code) m.handled.Add(WithCode(labels, code));
  }
}

// Like the other client hooks, builds the labels and looks the series up on every call; Add makes
// it on first use.
void OnClientCallStarted(std::string_view full_method, RPCType type) {
  Client().started.Add(MethodLabels(type, full_method)).Increment();
}

void OnClientCallHandled(std::string_view full_method, RPCType type, int code) {
  Client().handled.Add(WithCode(MethodLabels(type, full_method), code)).Increment();
}

void OnClientMsgSent(std::string_view full_method, RPCType type) {
  Client().sent.Add(MethodLabels(type, full_method)).Increment();
}

void OnClientMsgReceived(std::string_view full_method, RPCType type) {
  Client().received.Add(MethodLabels(type, full_method)).Increment();
}

api::v1::ClientInterceptor UnaryClientMetricsInterceptor() {
  Client();
  return [](const ContextPtr&, const api::v1::ClientCallInfo& info, grpc::ClientContext& call,
            const api::v1::ClientInvoker& next) -> grpc::Status {
    const RPCType type = RPCTypeOf(info.client_streaming, info.server_streaming);
    OnClientCallStarted(info.full_method, type);
    // Counted before the outcome is known, so a failed call has one message sent and none
    // received.
    OnClientMsgSent(info.full_method, type);
    grpc::Status status = next(call);
    if (status.ok()) OnClientMsgReceived(info.full_method, type);
    OnClientCallHandled(info.full_method, type, status.error_code());
    return status;
  };
}

api::v1::ClientInterceptor StreamClientMetricsInterceptor() {
  Client();
  return [](const ContextPtr&, const api::v1::ClientCallInfo& info, grpc::ClientContext& call,
            const api::v1::ClientInvoker& next) -> grpc::Status {
    const RPCType type = RPCTypeOf(info.client_streaming, info.server_streaming);
    OnClientCallStarted(info.full_method, type);
    grpc::Status status = next(call);
    // An opened stream is still running, so its end is left to its owner; counting it here as well
    // would count it twice.
    if (!status.ok()) OnClientCallHandled(info.full_method, type, status.error_code());
    return status;
  };
}

}  // namespace ow::observability
