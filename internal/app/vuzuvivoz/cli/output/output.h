// The client's console formatter: one per process, writing each reply in the chosen form.
#pragma once

#include <functional>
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

// The process-wide formatter, made on the first call ("json" to standard output); only that
// first call applies `options`, in order, stopping at the first that fails.
Result<ConsoleFormatter*> GetFormatter(const std::vector<Option>& options = {});

// Forgets the process-wide formatter, for tests.
void ResetForTesting();

}  // namespace ow::cli::output

namespace ow::cli::output {

// Writes `reply` through the process-wide formatter.
template <class M>
Result<> Print(const M& reply) {
  auto formatter = GetFormatter();
  if (!formatter) return Fail(formatter.error());
  return (*formatter)->Write(api::v1::Reply<M>(reply));
}

}  // namespace ow::cli::output
