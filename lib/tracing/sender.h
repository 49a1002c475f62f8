// Senders take finished spans from the reporter's thread, batch them and send the batches:
// to the Jaeger agent over UDP (compact Thrift emitBatch datagrams) or to the Jaeger collector
// over HTTP (binary Thrift Batch bodies). A sender is used from one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/tracing/jaeger_thrift.h"
#include "lib/tracing/span.h"

namespace ow::lib::tracing {

// What one Append or Flush did.
struct SendResult {
  int sent = 0;       // spans delivered to the network
  int failed = 0;     // spans lost to a send failure
  int too_large = 0;  // spans dropped because they fit in no datagram
  std::optional<Error> error;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Buffers the span; sends a batch when the buffer is full. `stats` are the loss counters
  // so far, which the UDP sender passes on to the agent with each batch.
  virtual SendResult Append(SpanData span, const ClientStats& stats) = 0;
  // Sends what is buffered.
  virtual SendResult Flush(const ClientStats& stats) = 0;
  virtual void Close() {}
};

inline constexpr size_t kUdpPacketMaxLength = 65000;

struct UdpSenderOptions {
  std::string host_port;  // "host:port", "[v6]:port"
  size_t max_packet_size = kUdpPacketMaxLength;
  bool disable_attempt_reconnecting = false;
  std::chrono::nanoseconds attempt_reconnect_interval{0};  // 0 or less: 30 seconds
};

// Resolves the agent address now; when reconnecting is disabled a failure to resolve is an
// error, otherwise resolving is retried before later batches.
Result<std::unique_ptr<Sender>> NewUdpSender(const UdpSenderOptions& options, Process process);

struct HttpSenderOptions {
  std::string endpoint;  // the collector URL, e.g. "http://collector:14268/api/traces"
  std::string user;      // basic authentication when set
  std::string password;
  size_t batch_size = 100;  // spans per POST
  std::chrono::milliseconds timeout{5000};
};

std::unique_ptr<Sender> NewHttpSender(const HttpSenderOptions& options, Process process);

}  // namespace ow::lib::tracing
