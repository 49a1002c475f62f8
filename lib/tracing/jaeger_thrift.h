// The Jaeger span format (jaeger.thrift: Batch, Process, Span, Tag, Log, ClientStats) and the
// agent's oneway call Agent.emitBatch, in the encodings the agent and the collector read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tracing/span.h"
#include "lib/tracing/tag.h"

namespace ow::lib::tracing {

// The reporting process: the service name and the tracer's process tags.
struct Process {
  std::string service_name;
  std::vector<Tag> tags;
};

// Loss counters the agent receives with every batch.
struct ClientStats {
  int64_t full_queue_dropped_spans = 0;
  int64_t too_large_dropped_spans = 0;
  int64_t failed_to_emit_spans = 0;
};

// One Span struct in the compact protocol (stop byte included). Its size is what it adds to
// a datagram.
std::string EncodeSpanCompact(const SpanData& span);
// One Process struct in the compact protocol.
std::string EncodeProcessCompact(const Process& process);
// A whole emitBatch datagram: message header (oneway, sequence id `seq_no`), the argument
// struct and in it the Batch with the process, the spans (each from EncodeSpanCompact), seqNo
// and stats.
std::string EncodeEmitBatch(std::string_view process, const std::vector<std::string>& spans,
                            int64_t seq_no, const ClientStats& stats);
// A Batch struct in the binary protocol, the body the collector takes over HTTP.
std::string EncodeBatchBinary(const Process& process, const std::vector<SpanData>& spans);

}  // namespace ow::lib::tracing
