/*
 * Adds the "bootstrap" group, whose "info" command asks the agent for its bootstrap details and
 * prints the reply.
 */
#include "internal/app/vuzuvivoz/cli/cmd/bootstrap/bootstrap.h"

#include <google/protobuf/empty.pb.h>

#include "internal/app/vuzuvivoz/cli/output/output.h"

namespace ow::cli::cmd::bootstrap {
namespace {

Result<> runInfo() {
  // No connection is passed: this relies on the runner's before-hook having stored the stub.
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  grpc::ClientContext ctx;
  client::gen::BootstrapInfoResponse reply;
  if (auto s = (*agent)->BootstrapInfo(&ctx, google::protobuf::Empty(), &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

}  // namespace

command::Command GetCommand(command::Command parent, const client::Runner& run) {
  command::Command group = parent.AddSubcommand("bootstrap", "bootstrap commands");
  group.RequireSubcommand();
  // The callback fires after this function returned, so it holds its own copy of `run`.
  group.AddSubcommand("info", "get bootstrap information").Callback([run] {
    run([] { return runInfo(); });
  });
  return group;
}

}  // namespace ow::cli::cmd::bootstrap
