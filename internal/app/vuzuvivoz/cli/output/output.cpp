/*
 * Writes replies as JSON or as a table through a formatter that is made once and then kept.
 * Options are closures that set its private fields, and they run when the formatter is first asked
 * for.
 */
#include "internal/app/vuzuvivoz/cli/output/output.h"

#include <memory>
#include <utility>

namespace ow::cli::output {

// Lets the option lambdas reach the private fields, since ConsoleFormatter befriends this class
// and not them.
class Access {
 public:
  static std::string& Format(ConsoleFormatter& f) { return f.format_; }
  static api::v1::OutputWriter& Writer(ConsoleFormatter& f) { return f.writer_; }
};

Result<> ConsoleFormatter::Write(const api::v1::Formatter& reply) const {
  if (format_ == "json") return reply.WriteJSON(writer_);
  if (format_ == "table") return reply.WriteTable(writer_);
  return Fail("invalid format: " + format_);
}

Option WithFormat(std::string format) {
  return [format = std::move(format)](ConsoleFormatter& f) -> Result<> {
    if (format != "json" && format != "table") return Fail("invalid format: " + format);
    Access::Format(f) = format;
    return {};
  };
}

Option WithWriter(api::v1::OutputWriter writer) {
  return [writer = std::move(writer)](ConsoleFormatter& f) -> Result<> {
    // Copied, not moved, so one Option can be applied to several formatters.
    Access::Writer(f) = writer;
    return {};
  };
}

Result<ConsoleFormatter*> Console::GetFormatter(const std::vector<Option>& options) {
  if (formatter_) return formatter_.get();
  // Stored before the options run, so a failing option still leaves a formatter for later calls.
  formatter_ = std::make_unique<ConsoleFormatter>();
  for (const Option& option : options) {
    if (auto r = option(*formatter_); !r) return Fail(r.error());
  }
  return formatter_.get();
}

Console& ProcessConsole() {
  static Console console;
  return console;
}

}  // namespace ow::cli::output
