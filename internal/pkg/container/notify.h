// The state-change hook: logs each saved state and, when the container's
// annotation "com.tavrex.orbweave.state.socket" names a socket, sends the record
// there as one JSON line. A listener that does not accept or read costs a save no
// more than `timeout`.
#pragma once

#include <chrono>

#include "internal/pkg/container/state.h"

namespace ow::container {

inline constexpr std::string_view kStateSocketAnnotation = "com.tavrex.orbweave.state.socket";

StateNotifyFn NewStateNotifier(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// The JSON line the socket receives (with its newline).
std::string StateJsonLine(const State& state);

}  // namespace ow::container
