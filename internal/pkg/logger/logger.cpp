/*
 * Turns a logging call into one line of JSON and hands it to a sink. Build checks a Config and
 * freezes it into a Core that Logger handles share by pointer. A call that passes the handle's
 * level check reaches Emit, which asks the sampler and then has Core::Write build the line in a
 * per-thread buffer. The process-wide logger is published through an atomic pointer under an init
 * mutex, so lookups take no lock once it exists. GetLogger with a context prefers the logger
 * stored there and attaches the trace text.
 */
#include "internal/pkg/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/pkg/logger/encoder.h"
#include "internal/pkg/logger/sampler.h"
#include "internal/pkg/logger/stack.h"
#include "lib/gocompat/gocompat.h"

namespace ow::logger {

namespace detail {

// Shared by a logger and the loggers derived from it, so they also share one sampler and its
// counts. A null sampler means that no enabled entry is dropped.
struct Core {
  Level min_level = Level::kInfo;
  std::string name_json;  // the quoted name, empty when there is none
  std::shared_ptr<Sink> output;
  std::shared_ptr<Sink> error_output;
  std::shared_ptr<const Clock> clock;
  std::unique_ptr<Sampler> sampler;

  void Write(const Logger& logger, Level level, const Msg& msg, std::span<const Field> fields,
             int64_t now_nanos) const;
};

// Routes gRPC's own log output to the process-wide logger (grpc_log.cpp).
void InstallGrpcLogFunction();

}  // namespace detail

namespace {

// Indexed by the numeric value of Level, so the order must follow the enum, as in kEntryStarts.
constexpr std::string_view kLevelTexts[kLevelCount] = {"debug", "info", "warn", "error", "fatal"};

// What every entry starts with, by level.
constexpr std::string_view kEntryStarts[kLevelCount] = {
    "{\"level\":\"debug\",\"ts\":", "{\"level\":\"info\",\"ts\":", "{\"level\":\"warn\",\"ts\":",
    "{\"level\":\"error\",\"ts\":", "{\"level\":\"fatal\",\"ts\":"};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

// One lock for every descriptor sink, so that whole entries never interleave
// even when a write comes back short.
std::mutex& WriteMutex() {
  // Allocated and never freed, so it still exists when static destructors log at process exit.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  ow::Result<> Write(std::string_view entry) override {
    std::lock_guard lock(WriteMutex());
    // A write may take only part of the entry: if 100 of 300 bytes are accepted, the view moves on
    // by 100 and the next round sends the other 200.
    while (!entry.empty()) {
      ssize_t n = ::write(fd_, entry.data(), entry.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ow::Fail(std::string("write error: ") + lib::gocompat::ErrnoText(errno));
      }
      entry.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  ow::Result<> Sync() override {
    if (::fsync(fd_) == 0) return {};
    // Terminals and pipes cannot be synced and hold nothing back.
    if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return {};
    return ow::Fail(std::string("sync error: ") + lib::gocompat::ErrnoText(errno));
  }

 private:
  int fd_;
};

// The buffer an entry is built in: one per thread, reused, so a written entry
// allocates nothing once the buffer has grown to the size of the entries.
// Set when the thread's buffer is gone (entries made by destructors at thread
// or process exit); plain flag, so it can be read after that.
thread_local bool tls_buffer_gone = false;
// While busy is set, a second entry begun on the same thread, for example from inside a sink,
// takes a separate buffer instead of clearing the text in use.
struct EntryBuffer {
  detail::Buffer text;
  bool busy = false;
  ~EntryBuffer() { tls_buffer_gone = true; }
};
thread_local EntryBuffer tls_buffer;

// One huge entry would otherwise hold its memory for the rest of the thread's life.
constexpr size_t kKeptCapacity = 64 * 1024;

int64_t NanosOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view LevelText(Level level) {
  // A negative level becomes a huge unsigned value, so the single comparison below rejects both
  // ends of the range.
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelTexts) ? kLevelTexts[i] : std::string_view("unknown");
}

std::shared_ptr<Sink> StderrSink() {
  static const auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDERR_FILENO));
  return *sink;
}

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

namespace detail {

// Builds the whole line before the sink sees any of it. The level must be one of the enum's
// values, since it indexes kEntryStarts directly.
void Core::Write(const Logger& logger, Level level, const Msg& msg, std::span<const Field> fields,
                 int64_t now_nanos) const {
  // The flag is tested before tls_buffer is named, because using a thread_local after its
  // destruction is undefined.
  EntryBuffer* tls = tls_buffer_gone ? nullptr : &tls_buffer;
  Buffer local;
  const bool use_tls = tls != nullptr && !tls->busy;
  Buffer& buf = use_tls ? tls->text : local;
  if (use_tls) tls->busy = true;
  buf.Clear();

  buf.Append(kEntryStarts[static_cast<size_t>(level)]);
  AppendSeconds(buf, now_nanos);
  if (!name_json.empty()) {
    buf.Append(",\"logger\":");
    buf.Append(name_json);
  }
  buf.Append(",\"caller\":");
  AppendCaller(buf, msg.File(), msg.Line());
  buf.Append(",\"msg\":");
  AppendJSONString(buf, msg.Text());
  // No comma is added here: AppendField puts one before each field, and the attached text was
  // encoded the same way.
  if (logger.context_ != nullptr && !logger.context_->empty()) buf.Append(*logger.context_);
  for (const Field& f : fields) AppendField(buf, f);
  if (level >= logger.stacktrace_level_) {
    buf.Append(",\"stacktrace\":");
    AppendJSONString(buf, EntryStacktrace());
  }
  buf.Append("}\n");

  // The note carries the failed entry's own time. Its write result is ignored, as there is nowhere
  // further to report to.
  if (ow::Result<> r = output->Write(buf.View()); !r) {
    std::string note = ow::lib::gocompat::FormatRFC3339Nano(
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_nanos)));
    note += " write error: ";
    note += r.error().Text();
    note += "\n";
    (void)error_output->Write(note);
  }

  // Must follow the output write, because the view given to the sink points into this buffer.
  if (use_tls) {
    if (buf.Capacity() > kKeptCapacity) buf.Release();
    tls->busy = false;
  }
}

}  // namespace detail

// One clock reading serves both the sampling window and the "ts" member. A default-constructed
// logger has no core_, but its minimum level of 5 lies above kFatal, so Enabled stops it before
// this point.
void Logger::Emit(Level level, const Msg& msg, std::span<const Field> fields) const {
  const int64_t now = NanosOf(core_->clock->Now());
  if (core_->sampler != nullptr && !core_->sampler->Allow(level, msg.Text(), now)) return;
  core_->Write(*this, level, msg, fields, now);
}

// _exit skips atexit handlers and static destructors, so the sink and the stdio streams are
// flushed by hand first.
void Logger::Exit() const {
  (void)Sync();
  std::fflush(nullptr);
  ::_exit(1);
}

// Encodes the fields once, so later entries only append the text and the field views need not
// outlive this call. Duplicate keys are kept: attaching a=3 to a=1 writes both.
Logger Logger::WithFields(std::span<const Field> fields) const {
  Logger out = *this;
  if (fields.empty()) return out;
  detail::Buffer text;
  if (context_ != nullptr) text.Append(*context_);
  for (const Field& f : fields) detail::AppendField(text, f);
  out.context_ = std::make_shared<const std::string>(text.View());
  return out;
}

Logger Logger::WithStacktraceLevel(Level level) const {
  Logger out = *this;
  out.stacktrace_level_ = level;
  return out;
}

ow::Result<> Logger::Sync() const {
  if (core_ == nullptr) return {};
  return core_->output->Sync();
}

ow::Result<Logger> Config::Build() const {
  if (output == nullptr) return ow::Fail("logger output is not set");
  if (sampling && sampling->tick <= std::chrono::nanoseconds::zero()) {
    return ow::Fail("logger sampling tick must be positive");
  }
  auto core = std::make_shared<detail::Core>();
  core->min_level = level;
  if (!name.empty()) {
    // Quoted and escaped once here, so each entry appends it as it is.
    detail::Buffer quoted;
    detail::AppendJSONString(quoted, name);
    core->name_json = quoted.View();
  }
  core->output = output;
  core->error_output = error_output != nullptr ? error_output : StderrSink();
  core->clock = clock != nullptr ? clock : std::make_shared<SystemClock>();
  if (sampling) core->sampler = std::make_unique<detail::Sampler>(*sampling);

  Logger logger;
  logger.core_ = std::move(core);
  // Copied into the handle so that Enabled decides without following core_.
  logger.min_level_ = level;
  logger.stacktrace_level_ = stacktrace_level;
  return logger;
}

Config NewProductionConfig() {
  Config c;
  c.level = Level::kInfo;
  c.sampling = SamplingConfig{};
  c.output = StderrSink();
  c.error_output = StderrSink();
  return c;
}

// Keeps the production sampling, so repeated messages are dropped at debug level too.
Config NewJSONDebugConfig() {
  Config c = NewProductionConfig();
  c.level = Level::kDebug;
  return c;
}

Option WithClock(std::shared_ptr<const Clock> clock) {
  // Copies the captured pointer instead of moving it, so one option can be applied to several
  // configs.
  return [clock = std::move(clock)](Config& c) { c.clock = clock; };
}
Option WithOutput(std::shared_ptr<Sink> output) {
  return [output = std::move(output)](Config& c) { c.output = output; };
}
Option WithErrorOutput(std::shared_ptr<Sink> error_output) {
  return [error_output = std::move(error_output)](Config& c) { c.error_output = error_output; };
}

ow::Result<Logger> NewJSONDebug(const std::vector<Option>& options) {
  Config c = NewJSONDebugConfig();
  for (const Option& o : options) o(c);
  return c.Build();
}

// The process-wide logger: published once, never destroyed (entries may be
// made while static objects are torn down).
namespace {

// Null until creation succeeds. The release store pairs with the acquire loads, so a thread that
// sees the pointer also sees the finished Logger.
std::atomic<const Logger*> g_instance{nullptr};

std::mutex& InitMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Creates the process-wide logger with the init mutex held.
ow::Result<> CreateLocked(bool production, const Msg& initialized) {
  ow::Result<Logger> built = production ? NewProductionConfig().Build() : NewJSONDebug();
  if (!built) return std::unexpected(std::move(built).error());
  const Logger* instance = new Logger(std::move(*built));
  // Published before the gRPC hook is installed: a lookup through Instance on this thread would
  // otherwise try to lock the init mutex it already holds.
  g_instance.store(instance, std::memory_order_release);
  detail::InstallGrpcLogFunction();
  instance->Debug(initialized);
  return {};
}

}  // namespace

// The first successful creation decides the configuration; later calls succeed whatever
// `production` says. After a failure the pointer stays null, so a later call tries again.
ow::Result<> Initialize(bool production, std::source_location loc) {
  std::lock_guard lock(InitMutex());
  if (g_instance.load(std::memory_order_acquire) != nullptr) return {};
  return CreateLocked(production,
                      Msg("Logger Initialized", loc.file_name(), static_cast<int>(loc.line())));
}

namespace detail {

const Logger& Instance(const char* file, int line) {
  if (const Logger* l = g_instance.load(std::memory_order_acquire)) return *l;
  std::lock_guard lock(InitMutex());
  // Checked again under the lock, since another thread may have created the logger while this one
  // waited.
  if (const Logger* l = g_instance.load(std::memory_order_acquire)) return *l;
  if (ow::Result<> r = CreateLocked(false, Msg("Logger Initialized", file, line)); !r) {
    std::fputs("unable to initialize default logger\n", stderr);
    std::abort();
  }
  const Logger& l = *g_instance.load(std::memory_order_acquire);
  // Reached only by the call that created the logger, so the warning is not repeated on later
  // lookups.
  l.Warn(
      Msg("Attempted to get logger, but logger was not initialized. Initialized a default "
          "logger.",
          file, line));
  return l;
}

}  // namespace detail

Logger GetLogger(std::source_location loc) {
  return detail::Instance(loc.file_name(), static_cast<int>(loc.line()));
}

Logger GetLogger(const ow::Context& ctx, std::source_location loc) {
  const Logger& process = detail::Instance(loc.file_name(), static_cast<int>(loc.line()));
  const Logger* per_call = ctx.Value(kLoggerKey);
  // Testing the error level is what passes over a default-constructed logger, which enables
  // nothing.
  Logger logger = per_call != nullptr && per_call->Enabled(Level::kError) ? *per_call : process;
  if (const std::string* trace = ctx.Value(kTraceKey); trace != nullptr && !trace->empty()) {
    // Overrides the chosen logger's own threshold: a traced call's error entries carry "trace" but
    // no stack trace.
    logger = logger.With(String("trace", *trace)).WithStacktraceLevel(Level::kFatal);
  }
  return logger;
}

ow::ContextPtr WithLogger(const ow::Context& ctx, Logger logger) {
  return ctx.WithValue(kLoggerKey, std::make_shared<const Logger>(std::move(logger)));
}

ow::ContextPtr WithTrace(const ow::Context& ctx, std::string trace) {
  return ctx.WithValue(kTraceKey, std::make_shared<const std::string>(std::move(trace)));
}

ow::Result<> Sync() {
  // Reads the pointer directly, so flushing does not create a logger when there is none.
  const Logger* l = g_instance.load(std::memory_order_acquire);
  return l != nullptr ? l->Sync() : ow::Result<>{};
}

}  // namespace ow::logger
