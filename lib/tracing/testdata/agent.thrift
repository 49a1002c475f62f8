# The Jaeger agent's UDP interface (the Zipkin call left out).
include "jaeger.thrift"

namespace py agent

service Agent {
  oneway void emitBatch(1: jaeger.Batch batch)
}
