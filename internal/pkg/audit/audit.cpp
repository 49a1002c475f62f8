/*
 * Writes audit records as log lines through a logger that Init derives from the process-wide one
 * and fills with the host's fields. NewConsoleRecorder builds and initialises a recorder;
 * Initialize then stores the first one it is given, and DefaultRecorder hands it out. Init has to
 * succeed before Enter, or the entries lack their recorder and host fields.
 */
#include "internal/pkg/audit/audit.h"

#include <mutex>
#include <string_view>
#include <vector>

#include "internal/pkg/logger/stack.h"

namespace ow::audit {
namespace {

// Stays allocated for the life of the process, so it can still be locked while statics are
// destroyed at exit.
std::mutex& DefaultMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
Recorder* g_default = nullptr;  // never destroyed: recorders may be used at exit

// "file:line" of the code two calls above Enter, when the stack tells it.
[[gnu::noinline]] std::string CallerAboveEnter() {
  std::vector<logger::StackFrame> frames = logger::CaptureStack();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].function.find("ow::audit::ConsoleRecorder::Enter") == std::string::npos) {
      continue;
    }
    // With a test calling Record and Record calling Enter, frame i is Enter, i + 1 is Record and i
    // + 2 is the test.
    if (i + 2 >= frames.size() || frames[i + 2].file.empty()) return {};
    return frames[i + 2].file + ":" + std::to_string(frames[i + 2].line);
  }
  return {};
}

}  // namespace

ow::Result<> ConsoleRecorder::Init() {
  // Calling an empty std::function would throw, so a missing source is turned into an error.
  ow::Result<HostInfo> host = host_info_ ? host_info_() : ow::Fail("no host information source");
  if (!host) return Fail(std::move(host.error()));
  logger_ = logger::GetLogger().With(
      logger::String("recorder", "ConsoleRecorder"), logger::String("logclass", "AUDIT"),
      logger::String("hostname", host->hostname), logger::String("ip", host->ip));
  return {};
}

// Has to keep its own stack frame and qualified name, because CallerAboveEnter searches for both.
[[gnu::noinline]] ow::Result<> ConsoleRecorder::Enter(const Table& table,
                                                      std::source_location loc) {
  const std::string caller = CallerAboveEnter();
  std::vector<logger::Field> fields;
  fields.reserve(table.size() + 1);
  if (!caller.empty()) fields.push_back(logger::String("caller", caller));
  for (const auto& [key, value] : table) fields.push_back(logger::String(key, value));
  logger_.Log(logger::Level::kInfo,
              logger::Msg("ENTRY", loc.file_name(), static_cast<int>(loc.line())), fields);
  (void)logger_.Sync();
  return {};
}

ow::Result<std::unique_ptr<ConsoleRecorder>> NewConsoleRecorder(HostInfoSource host_info) {
  auto recorder = std::make_unique<ConsoleRecorder>(std::move(host_info));
  if (auto r = recorder->Init(); !r) return Fail(std::move(r.error()));
  return recorder;
}

void Initialize(std::unique_ptr<Recorder> recorder) {
  std::lock_guard lock(DefaultMutex());
  // Ownership is given up just when the slot is free; otherwise the unique_ptr destroys the
  // newcomer on return.
  if (g_default == nullptr) g_default = recorder.release();
}

Recorder* DefaultRecorder() {
  std::lock_guard lock(DefaultMutex());
  return g_default;
}

}  // namespace ow::audit
