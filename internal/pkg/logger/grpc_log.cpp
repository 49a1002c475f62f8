// gRPC's core library logs through a process-wide hook; its entries become
// entries of the process-wide logger, naming gRPC's own source location.
#include <grpc/support/log.h>

#include <utility>

#include "internal/pkg/logger/logger.h"

namespace ow::logger {
namespace {

thread_local GrpcErrorCapture* t_capture = nullptr;

}  // namespace

GrpcErrorCapture::GrpcErrorCapture() : outer_(std::exchange(t_capture, this)) {}

GrpcErrorCapture::~GrpcErrorCapture() { t_capture = outer_; }

std::string GrpcErrorCapture::Text() const {
  std::string text;
  for (const auto& m : messages_) {
    if (!text.empty()) text += "; ";
    text += m;
  }
  return text;
}

namespace detail {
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
  if (t_capture != nullptr && args->severity == GPR_LOG_SEVERITY_ERROR) t_capture->Add(message);
  Instance(args->file, args->line)
      .Log(LevelOf(args->severity), Msg(message, args->file, args->line), {});
}

}  // namespace

void InstallGrpcLogFunction() { gpr_set_log_function(&LogFromGrpc); }

}  // namespace detail
}  // namespace ow::logger
