// gRPC's core library logs through a process-wide hook; its entries become
// entries of the process-wide logger, naming gRPC's own source location.
#include <grpc/support/log.h>

#include "internal/pkg/logger/logger.h"

namespace ow::logger::detail {
namespace {

Level LevelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return Level::kDebug;
    case GPR_LOG_SEVERITY_INFO:
      return Level::kInfo;
    case GPR_LOG_SEVERITY_ERROR:
      break;
  }
  return Level::kError;
}

void LogFromGrpc(gpr_log_func_args* args) {
  const char* message = args->message != nullptr ? args->message : "";
  Instance(args->file, args->line)
      .Log(LevelOf(args->severity), Msg(message, args->file, args->line), {});
}

}  // namespace

void InstallGrpcLogFunction() { gpr_set_log_function(&LogFromGrpc); }

}  // namespace ow::logger::detail
