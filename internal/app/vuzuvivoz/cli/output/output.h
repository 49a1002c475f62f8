// The client's console formatter: one per process, writing each reply in the chosen form.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "pkg/api/v1/formatter.h"

namespace ow::cli::output {

class ConsoleFormatter {
 public:
  // The reply in the formatter's form: "json" or "table".
  Result<> Write(const api::v1::Formatter& reply) const;

  const std::string& Format() const { return format_; }

 private:
  friend class Access;
  std::string format_ = "json";
  api::v1::OutputWriter writer_ = api::v1::FdOutputWriter(1);
};

using Option = std::function<Result<>(ConsoleFormatter&)>;

// Accepts exactly "json" or "table"; anything else fails with "invalid format: %s".
Option WithFormat(std::string format);
Option WithWriter(api::v1::OutputWriter writer);

// Keeps the formatter it makes on first use; the client has one for the process.
class Console {
 public:
  // The formatter, made on the first call ("json" to standard output); only that first call
  // applies `options`, in order, stopping at the first that fails.
  Result<ConsoleFormatter*> GetFormatter(const std::vector<Option>& options = {});

  // Writes `reply` through the formatter.
  template <class M>
  Result<> Print(const M& reply) {
    auto formatter = GetFormatter();
    if (!formatter) return Fail(formatter.error());
    return (*formatter)->Write(api::v1::Reply<M>(reply));
  }

 private:
  std::unique_ptr<ConsoleFormatter> formatter_;
};

// The client's console.
Console& ProcessConsole();

// The process console's formatter (Console::GetFormatter).
inline Result<ConsoleFormatter*> GetFormatter(const std::vector<Option>& options = {}) {
  return ProcessConsole().GetFormatter(options);
}

// Writes `reply` through the process console.
template <class M>
Result<> Print(const M& reply) {
  return ProcessConsole().Print(reply);
}

}  // namespace ow::cli::output
