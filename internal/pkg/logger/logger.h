// The structured logger every part of the agent writes through: one JSON
// object per line on standard error, members in a fixed order, repeated
// messages sampled, and the per-call logger of a gRPC call found through the
// call context (`GetLogger`).
//
// Call sites build fields as cheap views (`String("k", v)`, `Int`, `Duration`,
// `Err`), so an entry that the level or the sampler drops costs a comparison
// or a counter update and never allocates. Views must outlive the logging
// call only, so build fields inside the call.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace ow::logger {

enum class Level : int8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };
inline constexpr int kLevelCount = 5;

// "debug", "info", "warn", "error", "fatal".
std::string_view LevelText(Level level);

// One field of an entry. Text is viewed, not copied.
struct Field {
  enum class Kind : uint8_t { kString, kInt, kUint, kFloat64, kFloat32, kBool, kDuration };
  union Number {
    int64_t i;
    uint64_t u;
    double f;
  };

  std::string_view key;
  Kind kind = Kind::kString;
  std::string_view text;  // kString
  Number number{.i = 0};  // the others (kDuration: nanoseconds in i)
};

constexpr Field String(std::string_view key, std::string_view value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kString;
  f.text = value;
  return f;
}
constexpr Field Int(std::string_view key, int64_t value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kInt;
  f.number.i = value;
  return f;
}
constexpr Field Uint(std::string_view key, uint64_t value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kUint;
  f.number.u = value;
  return f;
}
constexpr Field Float64(std::string_view key, double value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kFloat64;
  f.number.f = value;
  return f;
}
// Written with the shortest digits that read back as the same 32-bit float.
constexpr Field Float32(std::string_view key, float value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kFloat32;
  f.number.f = value;
  return f;
}
constexpr Field Bool(std::string_view key, bool value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kBool;
  f.number.i = value ? 1 : 0;
  return f;
}
// Written as floating-point seconds.
constexpr Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kDuration;
  f.number.i = value.count();
  return f;
}
// The error's text under "error".
inline Field Err(const ow::Error& error) { return String("error", error.Text()); }
inline Field NamedErr(std::string_view key, const ow::Error& error) {
  return String(key, error.Text());
}

// An entry's message and the source location it names as "caller". Converts
// implicitly from text, taking the location of the call that converts it.
class Msg {
 public:
  template <std::convertible_to<std::string_view> T>
  Msg(const T& text, std::source_location loc = std::source_location::current())  // NOLINT
      : text_(text), file_(loc.file_name()), line_(static_cast<int>(loc.line())) {}
  // A location given by its parts (for messages that come from other libraries).
  Msg(std::string_view text, const char* file, int line) : text_(text), file_(file), line_(line) {}

  std::string_view Text() const { return text_; }
  const char* File() const { return file_; }
  int Line() const { return line_; }

 private:
  std::string_view text_;
  const char* file_;
  int line_;
};

// Where entries go. Each Write gets one whole entry.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual ow::Result<> Write(std::string_view entry) = 0;
  virtual ow::Result<> Sync() = 0;
};
// Standard error (not owned, never closed).
std::shared_ptr<Sink> StderrSink();
// Writes to `fd`, which the caller keeps open for the sink's life and closes.
std::shared_ptr<Sink> NewFdSink(int fd);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

namespace detail {
struct Core;
}

// An immutable handle; copies are cheap and share the output and the sampler.
// A default-constructed logger writes nothing.
class Logger {
 public:
  Logger() = default;

  template <std::same_as<Field>... F>
  void Debug(const Msg& msg, const F&... fields) const {
    LogAt(Level::kDebug, msg, fields...);
  }
  template <std::same_as<Field>... F>
  void Info(const Msg& msg, const F&... fields) const {
    LogAt(Level::kInfo, msg, fields...);
  }
  template <std::same_as<Field>... F>
  void Warn(const Msg& msg, const F&... fields) const {
    LogAt(Level::kWarn, msg, fields...);
  }
  template <std::same_as<Field>... F>
  void Error(const Msg& msg, const F&... fields) const {
    LogAt(Level::kError, msg, fields...);
  }
  // Writes the entry (unless sampled out), flushes and ends the process with status 1.
  template <std::same_as<Field>... F>
  [[noreturn]] void Fatal(const Msg& msg, const F&... fields) const {
    LogAt(Level::kFatal, msg, fields...);
    Exit();
  }

  // One entry at `level` with fields from a list built at run time. Does not
  // end the process at fatal level.
  void Log(Level level, const Msg& msg, std::span<const Field> fields) const {
    if (Enabled(level)) Emit(level, msg, fields);
  }

  bool Enabled(Level level) const { return level >= min_level_; }

  // A logger whose entries carry `fields` after the ones already attached.
  template <std::same_as<Field>... F>
  Logger With(const F&... fields) const {
    const std::array<Field, sizeof...(F)> list{fields...};
    return WithFields(list);
  }
  Logger WithFields(std::span<const Field> fields) const;
  // A logger that adds "stacktrace" from `level` up (error by default).
  Logger WithStacktraceLevel(Level level) const;

  ow::Result<> Sync() const;

 private:
  friend struct detail::Core;
  friend struct Config;

  template <class... F>
  void LogAt(Level level, const Msg& msg, const F&... fields) const {
    if (!Enabled(level)) return;
    const std::array<Field, sizeof...(F)> list{fields...};
    Emit(level, msg, list);
  }
  void Emit(Level level, const Msg& msg, std::span<const Field> fields) const;
  [[noreturn]] void Exit() const;

  std::shared_ptr<const detail::Core> core_;
  std::shared_ptr<const std::string> context_;  // attached fields, already encoded
  Level min_level_ = static_cast<Level>(kLevelCount);
  Level stacktrace_level_ = Level::kError;
};

// For each second, level and message: the first `initial` entries are written,
// after that every `thereafter`-th; the others are dropped.
struct SamplingConfig {
  uint64_t initial = 100;
  uint64_t thereafter = 100;
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
};

struct Config {
  Level level = Level::kInfo;
  std::optional<SamplingConfig> sampling;
  std::string name;  // the "logger" member; left out when empty
  Level stacktrace_level = Level::kError;
  std::shared_ptr<Sink> output;
  std::shared_ptr<Sink> error_output;  // the logger's own failures
  std::shared_ptr<const Clock> clock;  // the system clock when absent

  ow::Result<Logger> Build() const;
};

Config NewProductionConfig();
Config NewJSONDebugConfig();

using Option = std::function<void(Config&)>;
Option WithClock(std::shared_ptr<const Clock> clock);
Option WithOutput(std::shared_ptr<Sink> output);
Option WithErrorOutput(std::shared_ptr<Sink> error_output);

// `NewJSONDebugConfig` with `options` applied in order, built.
ow::Result<Logger> NewJSONDebug(const std::vector<Option>& options = {});

// Creates the process-wide logger once (production: info and up, else debug
// and up) and logs "Logger Initialized" at debug level. Does nothing when the
// logger exists already. gRPC's own log output goes through it from then on.
ow::Result<> Initialize(bool production,
                        std::source_location loc = std::source_location::current());

// The process-wide logger, created with a warning when `Initialize` has not run.
Logger GetLogger(std::source_location loc = std::source_location::current());
// The logger for a call: the per-call logger attached to `ctx` (unless it would
// not write errors), else the process-wide one; with "trace" when the call is traced.
Logger GetLogger(const ow::Context& ctx,
                 std::source_location loc = std::source_location::current());

// The per-call logger, put there by the call-logging step.
inline constexpr ow::ContextKey<Logger> kLoggerKey{"logger"};
// The text form of the call's span context, put there by the tracing step.
inline constexpr ow::ContextKey<std::string> kTraceKey{"trace"};

ow::ContextPtr WithLogger(const ow::Context& ctx, Logger logger);
ow::ContextPtr WithTrace(const ow::Context& ctx, std::string trace);

namespace detail {
// The process-wide logger; when absent it is created and the warning names `file`:`line`.
const Logger& Instance(const char* file, int line);
}  // namespace detail

// Entries through the process-wide logger.
template <std::same_as<Field>... F>
void Debug(const Msg& msg, const F&... fields) {
  detail::Instance(msg.File(), msg.Line()).Debug(msg, fields...);
}
template <std::same_as<Field>... F>
void Info(const Msg& msg, const F&... fields) {
  detail::Instance(msg.File(), msg.Line()).Info(msg, fields...);
}
template <std::same_as<Field>... F>
void Warn(const Msg& msg, const F&... fields) {
  detail::Instance(msg.File(), msg.Line()).Warn(msg, fields...);
}
template <std::same_as<Field>... F>
void Error(const Msg& msg, const F&... fields) {
  detail::Instance(msg.File(), msg.Line()).Error(msg, fields...);
}
template <std::same_as<Field>... F>
[[noreturn]] void Fatal(const Msg& msg, const F&... fields) {
  detail::Instance(msg.File(), msg.Line()).Fatal(msg, fields...);
}
// Flushes the process-wide logger.
ow::Result<> Sync();

// Collects the messages of the error entries that gRPC logs on this thread while it lives
// (they are logged as well): gRPC gives the reason of some failures only in its log.
class GrpcErrorCapture {
 public:
  GrpcErrorCapture();
  ~GrpcErrorCapture();
  GrpcErrorCapture(const GrpcErrorCapture&) = delete;
  GrpcErrorCapture& operator=(const GrpcErrorCapture&) = delete;

  // The messages in the order logged, joined by "; "; empty when there were none.
  std::string Text() const;
  void Add(std::string message) { messages_.push_back(std::move(message)); }

 private:
  GrpcErrorCapture* outer_;
  std::vector<std::string> messages_;
};

}  // namespace ow::logger
