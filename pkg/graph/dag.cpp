/*
 * Holds the graph's two shared errors, each built on first use and returned by reference.
 */
#include "pkg/graph/dag.h"

namespace ow::graph {

const Error& ErrCycles() {
  static const Error error = Error("dag cycles detected").WithKind(kCycles);
  return error;
}

const Error& ErrNotFound() {
  static const Error error = Error("dag vertex not found").WithKind(kNotFound);
  return error;
}

}  // namespace ow::graph
