#include "internal/app/vuzuvivoz/cli/cmd/bootstrap/bootstrap.h"

#include <CLI/CLI.hpp>

#include <google/protobuf/empty.pb.h>

#include "internal/app/vuzuvivoz/cli/output/output.h"

namespace ow::cli::cmd::bootstrap {
namespace {

Result<> runInfo() {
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

CLI::App* GetCommand(CLI::App& parent, const client::Runner& run) {
  CLI::App* group = parent.add_subcommand("bootstrap", "bootstrap commands");
  group->require_subcommand(1);
  group->add_subcommand("info", "get bootstrap information")->callback([run] {
    run([] { return runInfo(); });
  });
  return group;
}

}  // namespace ow::cli::cmd::bootstrap
