// The agent's base container settings: a conservative Linux container (its own
// pid, ipc and mount namespaces, restrictive kernel file systems, sensitive paths
// masked or read-only, every device denied, no capabilities).
#pragma once

#include "lib/ocirt/spec.h"

namespace ow::owspec {

// Replaces the whole of `spec` with the base settings; nothing of one result is
// shared with another.
void Default(lib::ocirt::specs::Spec& spec);

}  // namespace ow::owspec
