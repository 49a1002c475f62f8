/*
 * Asks the agent for the node's resources and prints the reply through the process's console. The
 * command's callback hands the whole exchange to the runner, so a failure to connect, to call or
 * to print reaches it as one result.
 */
#include "internal/app/vuzuvivoz/cli/cmd/resource/resource.h"

#include <google/protobuf/empty.pb.h>

#include "internal/app/vuzuvivoz/cli/output/output.h"

namespace ow::cli::cmd::resource {
namespace {

Result<> runShow() {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  grpc::ClientContext ctx;
  client::gen::ResourceShowResponse reply;
  if (auto s = (*agent)->ResourceShow(&ctx, google::protobuf::Empty(), &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

}  // namespace

command::Command GetCommand(command::Command parent, const client::Runner& run) {
  command::Command group = parent.AddSubcommand("resource", "todo");
  group.RequireSubcommand();
  // The runner is captured by value, so the callback does not depend on the caller's reference
  // staying valid.
  group.AddSubcommand("show", "show available resources").Callback([run] {
    run([] { return runShow(); });
  });
  return group;
}

}  // namespace ow::cli::cmd::resource
