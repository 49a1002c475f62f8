// Audit records: one informational "ENTRY" line per record on the process-wide
// logger, marked with the recorder, the "AUDIT" log class and the host.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>

#include "internal/pkg/logger/logger.h"
#include "lib/base/error.h"

namespace ow::audit {

// The record's fields, text to text.
using Table = std::map<std::string, std::string>;

class Recorder {
 public:
  virtual ~Recorder() = default;
  // `loc` is the code that records (it names the entry's "caller").
  virtual ow::Result<> Enter(const Table& table,
                             std::source_location loc = std::source_location::current()) = 0;
  virtual ow::Result<> Init() = 0;
};

// The host name and the node address.
struct HostInfo {
  std::string hostname;
  std::string ip;
};
// Reads the host information; fails when the host name cannot be read.
using HostInfoSource = std::function<ow::Result<HostInfo>()>;

class ConsoleRecorder final : public Recorder {
 public:
  explicit ConsoleRecorder(HostInfoSource host_info) : host_info_(std::move(host_info)) {}

  ow::Result<> Enter(const Table& table,
                     std::source_location loc = std::source_location::current()) override;
  // Attaches "recorder", "logclass", "hostname" and "ip" to the process-wide
  // logger. Fails with the host information's error when the host name cannot
  // be read; the logger is then left as it was.
  ow::Result<> Init() override;

 private:
  HostInfoSource host_info_;
  logger::Logger logger_;
};

// A console recorder that has been initialised, or the error of its Init.
ow::Result<std::unique_ptr<ConsoleRecorder>> NewConsoleRecorder(HostInfoSource host_info);

// Installs `recorder` as the process-wide recorder unless one is installed already.
void Initialize(std::unique_ptr<Recorder> recorder);
// The process-wide recorder, or null before start-up installs one.
Recorder* DefaultRecorder();

}  // namespace ow::audit
