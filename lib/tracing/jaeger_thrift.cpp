/*
 * Turns spans and process data into Thrift bytes, in the compact protocol for agent datagrams and
 * in the binary protocol for the collector. The Write templates hold the field layout once and
 * work with either writer. For a datagram, process and spans are encoded separately and
 * EncodeEmitBatch joins the finished bytes; EncodeBatchBinary writes everything in one pass.
 */
#include "lib/tracing/jaeger_thrift.h"

#include "lib/tracing/thrift.h"

namespace ow::lib::tracing {
namespace {

using thrift::Type;

// Digits below a microsecond are cut off, not rounded: 1,999 ns after the epoch gives 1.
int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

template <class W>
void WriteTag(W& w, const Tag& tag) {
  // A list element has no field header, so it is opened differently from a struct field. The
  // StructEnd at the end closes it.
  w.ListStructBegin();
  w.FieldString(1, tag.key);
  const TagValue& v = tag.value;
  // TagType: STRING 0, DOUBLE 1, BOOL 2, LONG 3, BINARY 4 (the order of TagValue::Kind).
  w.FieldI32(2, static_cast<int32_t>(v.kind()));
  // Just one value field is written, and its id is the kind plus 3: a bool has kind 2 and goes
  // into field 5. Reordering the kinds would make readers look for the wrong field.
  switch (v.kind()) {
    case TagValue::Kind::kString:
      w.FieldString(3, v.AsString());
      break;
    case TagValue::Kind::kDouble:
      w.FieldDouble(4, v.AsDouble());
      break;
    case TagValue::Kind::kBool:
      w.FieldBool(5, v.AsBool());
      break;
    case TagValue::Kind::kLong:
      w.FieldI64(6, v.AsLong());
      break;
    case TagValue::Kind::kBinary:
      w.FieldString(7, v.AsBinary());
      break;
  }
  w.StructEnd();
}

template <class W>
void WriteTagList(W& w, int16_t id, const std::vector<Tag>& tags) {
  w.FieldListBegin(id, Type::kStruct, tags.size());
  for (const Tag& tag : tags) WriteTag(w, tag);
}

// The fields of a Span, without the struct's stop byte.
template <class W>
void WriteSpanFields(W& w, const SpanData& span) {
  const SpanContext& c = span.context;
  // Thrift integers are signed, so an id with its top bit set goes out as a negative number with
  // the same bits.
  w.FieldI64(1, static_cast<int64_t>(c.trace_id.low));
  w.FieldI64(2, static_cast<int64_t>(c.trace_id.high));
  w.FieldI64(3, static_cast<int64_t>(c.span_id));
  w.FieldI64(4, static_cast<int64_t>(c.parent_id));
  w.FieldString(5, span.operation_name);
  // Ids go from 5 to 7, as field 6 is not written. Fields must stay in rising order to keep the
  // compact protocol's short headers, which store the step from the previous id.
  w.FieldI32(7, c.flags);
  w.FieldI64(8, Micros(span.start_time));
  w.FieldI64(9, std::chrono::duration_cast<std::chrono::microseconds>(span.duration).count());
  if (!span.tags.empty()) WriteTagList(w, 10, span.tags);
  if (!span.logs.empty()) {
    w.FieldListBegin(11, Type::kStruct, span.logs.size());
    for (const LogRecord& log : span.logs) {
      w.ListStructBegin();
      w.FieldI64(1, Micros(log.timestamp));
      // Written even when empty, unlike the span's own tags, since jaeger.thrift marks a log's
      // fields as required.
      WriteTagList(w, 2, log.fields);
      w.StructEnd();
    }
  }
}

template <class W>
void WriteProcessFields(W& w, const Process& process) {
  w.FieldString(1, process.service_name);
  if (!process.tags.empty()) WriteTagList(w, 2, process.tags);
}

}  // namespace

std::string EncodeSpanCompact(const SpanData& span) {
  thrift::CompactWriter w;
  WriteSpanFields(w, span);
  w.StructEnd();
  return w.Take();
}

std::string EncodeProcessCompact(const Process& process) {
  thrift::CompactWriter w;
  WriteProcessFields(w, process);
  w.StructEnd();
  return w.Take();
}

std::string EncodeEmitBatch(std::string_view process, const std::vector<std::string>& spans,
                            int64_t seq_no, const ClientStats& stats) {
  thrift::CompactWriter w;
  // The header holds the low 32 bits of the sequence number; field 3 of the batch below carries
  // all 64.
  w.MessageBegin("emitBatch", thrift::MessageType::kOneway, static_cast<int32_t>(seq_no));
  // emitBatch_args { 1: Batch batch }
  w.FieldStructBegin(1);
  // The process and the spans were encoded on their own; a struct's compact form does not
  // depend on its surroundings, so the bytes go in as they are.
  w.FieldStructBegin(1);
  // The stop byte is cut off here because the StructEnd that follows writes one. An empty input
  // thus still yields a complete, empty struct.
  w.Raw(process.substr(0, process.empty() ? 0 : process.size() - 1));  // without its stop
  w.StructEnd();
  w.FieldListBegin(2, Type::kStruct, spans.size());
  // Each span already ends with its own stop byte, so no StructEnd follows. A second one would be
  // read as the start of the next element.
  for (const std::string& span : spans) w.Raw(span);
  w.FieldI64(3, seq_no);
  w.FieldStructBegin(4);
  w.FieldI64(1, stats.full_queue_dropped_spans);
  w.FieldI64(2, stats.too_large_dropped_spans);
  w.FieldI64(3, stats.failed_to_emit_spans);
  w.StructEnd();
  w.StructEnd();  // Batch
  w.StructEnd();  // emitBatch_args
  return w.Take();
}

std::string EncodeBatchBinary(const Process& process, const std::vector<SpanData>& spans) {
  thrift::BinaryWriter w;
  w.FieldStructBegin(1);
  WriteProcessFields(w, process);
  w.StructEnd();
  w.FieldListBegin(2, Type::kStruct, spans.size());
  for (const SpanData& span : spans) {
    WriteSpanFields(w, span);
    w.StructEnd();
  }
  // Ends the Batch itself. It is the top-level struct of the body, with no message header or
  // argument struct around it.
  w.StructEnd();
  return w.Take();
}

}  // namespace ow::lib::tracing
