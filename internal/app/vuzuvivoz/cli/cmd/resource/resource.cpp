#include "internal/app/vuzuvivoz/cli/cmd/resource/resource.h"

#include <CLI/CLI.hpp>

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

CLI::App* GetCommand(CLI::App& parent, const client::Runner& run) {
  CLI::App* group = parent.add_subcommand("resource", "todo");
  group->require_subcommand(1);
  group->add_subcommand("show", "show available resources")->callback([run] {
    run([] { return runShow(); });
  });
  return group;
}

}  // namespace ow::cli::cmd::resource
