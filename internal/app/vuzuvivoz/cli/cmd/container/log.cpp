/*
 * Copies the log output that the agent streams for one container to standard output until the
 * stream ends, and turns the stream's final status into the result.
 */
#include <unistd.h>

#include "internal/app/vuzuvivoz/cli/cmd/container/container.h"
#include "internal/app/vuzuvivoz/cli/cmd/container/stream_io.h"

namespace ow::cli::cmd::container {

Result<> runLog(const std::string& id, std::int64_t lines, bool follow) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  gen::ContainerLogRequest request;
  request.set_id(id);
  request.mutable_show()->set_tail(static_cast<std::int32_t>(lines));
  request.mutable_show()->set_follow(follow);
  grpc::ClientContext ctx;
  auto reader = (*agent)->ContainerLog(&ctx, request);
  gen::ContainerLogResponse reply;
  while (reader->Read(&reply)) (void)WriteAll(STDOUT_FILENO, reply.output());
  // Read returns false at a normal end as well as after a failure; only the status from Finish
  // tells them apart.
  if (const grpc::Status status = reader->Finish(); !status.ok()) {
    return Fail(client::StatusError(status));
  }
  return {};
}

}  // namespace ow::cli::cmd::container
