// Entry of vuzuvivoz: the node agent, and under "service" its command-line client.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/app/app.h"
#include "internal/app/vuzuvivoz/cli/cmd/cmd.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/version/version.h"

namespace {

constexpr const char* kAppName = "orbweave-vuzuvivoz";

// One line on standard error behind the local date and time, as the agent reports failures.
void PrintError(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "init") {
    // Containers get their init process from the OCI runtime, not from the agent.
    PrintError("init: this program is not a container init; the OCI runtime provides it");
    return 1;
  }
  // Every TLS connection grpc makes or accepts in this process is TLS 1.3.
  ow::grpcchain::RequireTLS13();

  CLI::App app(kAppName);
  app.set_version_flag("--version,-v", std::string(ow::version::Version()));
  ow::cli::cmd::GetVuzuvivozCommands(app, PrintError);
  app.callback([&app] {
    // A client command ends the process itself; this is the agent's own run.
    if (!app.get_subcommands().empty()) return;
    auto r = ow::app::RunVuzuvivoz(kAppName, &ow::app::ServiceFactoryVuzuvivoz);
    if (!r) {
      PrintError(r.error().Text());
      throw CLI::RuntimeError(1);
    }
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return 0;
}
