// Entry of vuzuvivoz: the node agent, and under "service" its command-line client.
#include "cmd/vuzuvivoz/entry.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/app/vuzuvivoz/cli/cmd/cmd.h"
#include "internal/app/vuzuvivoz/cli/cmd/command/command.h"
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

// glibc keeps what a burst of large messages leaves behind. Once a large block is freed, its
// arena's trim threshold rises to twice that block, so the free top of every thread's arena stays
// resident (malloc_trim does not reach the tops of threads' arenas). Fixed thresholds turn that
// rise off: blocks from 4 MiB up get mappings of their own, and an arena's free top past 1 MiB
// is given back as it is freed. Lower ones cost the streams a fifth more CPU time in mappings
// and page faults. Of a free top, 2 MiB stay: a stream's messages (up to about 1.3 MiB, and
// grpc's copies of them) are made and freed over and over, and a top given back at each free
// costs the next one page faults on every page.
// Each thread that allocates while another holds its arena gets one of its own (up to eight a
// core), and each arena keeps its own peak: output a relay makes on its loop and grpc's threads
// copy and free is spread over dozens of them, so that on 16 cores what the output budget counts
// took twice its bytes and more in resident arenas. Two arenas keep what is free where the next
// message is made; small blocks still come from each thread's own cache without a lock.
void TuneAllocator() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_TOP_PAD, 2 << 20);
}

// Free pages inside the arenas, between blocks still in use, go back only through
// malloc_trim: every 2 s, so that what the streams of a client that went away held is given back
// within a few seconds. A trim of an idle agent's arenas costs microseconds.
std::jthread StartMemoryTrimmer() {
  return std::jthread([](std::stop_token stop) {
    constexpr std::chrono::seconds kPeriod{2};
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!wake.wait_for(lock, stop, kPeriod, [&stop] { return stop.stop_requested(); })) {
      malloc_trim(0);
    }
  });
}

}  // namespace

int VuzuvivozMain(int argc, char** argv, ow::app::RunOptions options,
                  ow::service::ServiceFactory factory) {
  if (argc > 1 && std::string_view(argv[1]) == "init") {
    // Containers get their init process from the OCI runtime, not from the agent.
    PrintError("init: this program is not a container init; the OCI runtime provides it");
    return 1;
  }
  // Every TLS connection grpc makes or accepts in this process is TLS 1.3.
  ow::grpcchain::RequireTLS13();
  TuneAllocator();
  auto run_agent = [&options, &factory] {
    std::jthread trimmer = StartMemoryTrimmer();
    auto r = ow::app::RunVuzuvivoz(kAppName, factory, std::move(options));
    if (!r) {
      PrintError(r.error().Text());
      return 1;
    }
    return 0;
  };
  // Without arguments there is nothing to parse: the agent runs without the client's command
  // tree, which it would otherwise build, keep and page in for its whole life.
  if (argc <= 1) return run_agent();

  ow::cli::cmd::command::Program program(kAppName, std::string(ow::version::Version()));
  ow::cli::cmd::GetVuzuvivozCommands(program.Root(), PrintError);
  // Without a client command: the agent's own run.
  return program.Run(argc, argv, run_agent);
}
