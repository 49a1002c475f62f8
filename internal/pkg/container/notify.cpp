/*
 * Builds the hook that logs a record with masked annotation values and then sends the unmasked
 * record to the socket it names, if any.
 */
#include "internal/pkg/container/notify.h"

#include <google/protobuf/text_format.h>

#include "internal/pkg/logger/logger.h"
#include "internal/pkg/socket/socket.h"
#include "pkg/api/v1/json_writer.h"

namespace ow::container {

// A record that cannot be written as JSON still yields a complete line, "{}".
std::string StateJsonLine(const State& state) {
  auto json = api::v1::WritePlainJSON(state);
  return (json ? *json : std::string("{}")) + "\n";
}

StateNotifyFn NewStateNotifier(std::chrono::milliseconds timeout) {
  return [timeout](const std::string&, const State& state) {
    // Annotation values may hold secrets: the log shows their keys only.
    State shown = state;
    // Changes the copy only; the socket lookup and the line sent use the original.
    for (auto& [key, value] : *shown.mutable_annotations()) value = "<redacted>";
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    std::string text;
    printer.PrintToString(shown, &text);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    logger::GetLogger().Debug("container state", logger::String("state", text));

    auto it = state.annotations().find(std::string(kStateSocketAnnotation));
    if (it == state.annotations().end() || it->second.empty()) return;
    // A failed dial ends the hook quietly, since it has no way to report an error to the save.
    auto conn = socket::Dial(it->second, timeout);
    if (!conn) return;
    (void)socket::WriteTimeout(conn->Get(), StateJsonLine(state), timeout);
  };
}

}  // namespace ow::container
