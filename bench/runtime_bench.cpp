// The runtime core against bare crun, as root with a busybox root file system:
//  1. create + start + wait + delete of /bin/true through the factory and process manager
//     (state records, log stream, relay) against the same crun create, start and delete
//     run directly (waiting by the init's pid), medians of 30 runs;
//  2. the same against one `crun run` of the bundle;
//  3. output relay: a container writes 200 MB of lines through the log stream and two
//     readers, against the same container writing into one pipe that is only drained.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/stats.h"
#include "internal/pkg/container/container.h"
#include "lib/ocirt/child.h"
#include "tests/support/container_testing.h"
#include "tests/support/queued_writer_testing.h"
#include "tests/support/rootfs_testing.h"

namespace {

using namespace ow;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Converts with a floating-point count, so fractions of a millisecond survive: 1,500,000 ns
// becomes 1.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Being noreturn lets the Must helpers use a result right after their check, without an else
// branch.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "runtime_bench: %s\n", what.c_str());
  std::exit(1);
}

// Moves the value out of a successful result; a failed one ends the whole benchmark with its error
// text, so no timing is taken from a run that went wrong.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
// Overload for results that carry no value, where success has nothing to hand back.
void Must(Result<> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
}

// Reads until end of file and returns the byte count. End of file on a pipe comes only once every
// copy of its write end is closed, so callers must see to that or this blocks. A read error other
// than EINTR also ends the loop; relay() then notices the short count.
size_t Drain(int fd) {
  size_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

}  // namespace

int main() {
  if (::geteuid() != 0 || ::access("/usr/bin/crun", X_OK) != 0) Die("needs root and crun");
  Must(lib::ocirt::StartReaper(), "reaper");
  // Declared outside the inner block, so it is destroyed after the factory, process manager and
  // state manager are gone.
  ow::container::testing::CgroupParentsCleanup cgroup_parents;
  char tmpl[] = "/tmp/runtime-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  std::string dir = tmpl;
  std::string bundles = dir + "/bundles";
  fs::create_directories(bundles);
  {
    auto store = Must(persistence::NewStore(dir, "state"), "store");
    // The factory keeps working with this object by pointer, and the process manager with the
    // factory, so the declaration order matters: destruction runs in reverse and each user goes
    // before what it uses.
    container::StateManager states(std::move(store), nullptr);
    auto factory = Must(container::Factory::New(dir + "/container", &states, {bundles}), "factory");
    auto processes = std::make_unique<container::ProcessManager>(factory.get());
    // The direct runs go through the factory's own runtime object, so both sides drive crun with
    // the same settings and differ only in the layers above it.
    auto& crun = factory->Runtime();
    std::string bundle = bundles + "/b";
    fs::create_directories(bundle);
    if (!container::testing::MakeBusyboxRootfs(bundle)) Die("busybox-static missing");
    auto spec = container::testing::BaseSpec(bundle, {"/bin/true"});
    constexpr int kRuns = 30;

    // One timed lifecycle through the factory and process manager. The id differs per run because
    // it names the container, its state and its log file.
    auto ours = [&](int i) {
      std::string id = "ours-" + std::to_string(i);
      auto start = Clock::now();
      auto c = Must(container::testing::CreateContainer(*factory, {id}, spec, bundle), "create");
      auto h = std::shared_ptr<iostream::StreamHandler>(
          Must(iostream::StreamHandler::New(iostream::NewPipeHandlerType()), "handler"));
      h->Add(Must(iostream::LogStream::New(dir + "/" + id + ".log"), "log"));
      Must(processes->CreateContainerProcess(c, h), "create process");
      Must(processes->StartContainerProcess(*c), "start");
      states.WaitStop(id);
      Must(factory->DeleteContainer(*c), "delete");
      // The clock stops here, so dropping the state record and unlinking the log are not counted.
      auto took = Clock::now() - start;
      states.Destroy(id);
      ::unlink((dir + "/" + id + ".log").c_str());
      return Ms(took);
    };
    // By hand: the bundle's config.json as the agent writes it, then crun itself.
    {
      // Creating and deleting a throwaway container leaves its config.json in the bundle, which
      // the direct runs then read.
      auto c = Must(container::testing::CreateContainer(*factory, {"cfg"}, spec, bundle), "config");
      Must(factory->DeleteContainer(*c), "delete cfg");
      states.Destroy("cfg");
    }
    auto by_hand = [&](int i) {
      std::string id = "hand-" + std::to_string(i);
      auto start = Clock::now();
      auto init = Must(crun.Create(id, bundle, "", {}), "crun create");
      Must(crun.Start(id), "crun start");
      Must(init.Wait(std::nullopt), "wait");
      Must(crun.Delete(id, false), "crun delete");
      return Ms(Clock::now() - start);
    };
    // A single crun process creates, starts, waits for and removes the container, so this side
    // pays for one exec of crun instead of three.
    auto run_once = [&](int i) {
      std::string id = "run-" + std::to_string(i);
      auto start = Clock::now();
      Must(crun.Command({"run", "--bundle", bundle, id}, {}), "crun run");
      return Ms(Clock::now() - start);
    };
    std::vector<double> a, b, r;
    for (int i = 0; i < kRuns; ++i) {  // interleaved, so load changes hit all alike
      a.push_back(ours(i));
      b.push_back(by_hand(i));
      r.push_back(run_once(i));
    }
    const bench::Stats sa = bench::Summarize(a), sb = bench::Summarize(b), sr = bench::Summarize(r);
    const double ma = sa.median, mb = sb.median, mr = sr.median;
    std::printf(
        "lifecycle of /bin/true, medians of %d runs (crun runs in a helper namespace: %s)\n", kRuns,
        crun.InHelperNamespace() ? "yes" : "no");
    // Ratios above 1 mean this layer is slower: 60 ms against 50 ms prints 1.200.
    std::printf("  our layer (create+start+wait+delete): %8.2f ms\n", ma);
    std::printf("  crun create+start+delete by hand:     %8.2f ms   ratio ours/hand = %.3f\n", mb,
                ma / mb);
    bench::PrintSides("ours", sa, "by hand", sb, "ms");
    std::printf("  one crun run:                         %8.2f ms   ratio ours/run  = %.3f\n", mr,
                ma / mr);
    bench::PrintSides("ours", sa, "crun run", sr, "ms");

    // Relay throughput.
    constexpr size_t kBytes = 200u * 1000 * 1000;
    {
      // 1 MB of 40-byte lines, written 200 times by one cat.
      std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABC\n";
      // 25,000 lines of 40 bytes make exactly 1,000,000, so the resize and the final newline
      // change nothing at this line length. They keep the size exact and the last line ended if
      // the length stops dividing it evenly.
      std::string mb;
      while (mb.size() < 1000 * 1000) mb += line;
      mb.resize(1000 * 1000);
      mb.back() = '\n';
      FILE* f = std::fopen((bundle + "/rootfs/lines").c_str(), "w");
      if (f == nullptr) Die("write lines");
      std::fwrite(mb.data(), 1, mb.size(), f);
      std::fclose(f);
    }
    std::vector<std::string> cat_args = {"cat"};
    // Naming the 1,000,000-byte file 200 times gives the 200,000,000 bytes of kBytes, which
    // relay() checks for exactly.
    for (int i = 0; i < 200; ++i) cat_args.push_back("/lines");
    auto writer = container::testing::BaseSpec(bundle, cat_args);
    // Runs the cat container once and returns MB/s. With ours_path the output passes through the
    // stream handler to a log and two pipes; without it crun writes straight into one pipe.
    auto relay = [&](bool ours_path, const std::string& log_dir) {
      std::string id = ours_path ? "relay" : "bare";
      // Needed on the bare path too: it puts the cat command into the bundle's config.json, which
      // crun.Create reads below.
      auto c = Must(container::testing::CreateContainer(*factory, {id}, writer, bundle), "create");
      auto h = std::shared_ptr<iostream::StreamHandler>(
          Must(iostream::StreamHandler::New(iostream::NewPipeHandlerType()), "handler"));
      std::vector<std::thread> readers;
      // Sized before any thread starts, so the elements never move while readers hold references;
      // each reader writes its own slot.
      std::vector<size_t> got(2, 0);
      std::optional<lib::ocirt::OwnedChild> init;
      if (ours_path) {
        h->Add(Must(iostream::LogStream::New(log_dir + "/relay.log"), "log"));
        for (int k = 0; k < 2; ++k) {
          int p[2];
          if (::pipe2(p, O_CLOEXEC) != 0) Die("pipe");
          h->Add(iostream::NewStream(
              std::make_shared<::ow::testing::QueuedWriter>(UniqueFd(p[1]), 256u << 20), nullptr));
          // k and the descriptor are captured by value because both go out of scope while the
          // thread still runs.
          readers.emplace_back([&, k, fd = p[0]] {
            got[k] = Drain(fd);
            ::close(fd);
          });
        }
        Must(processes->CreateContainerProcess(c, h), "create process");
      }
      int p[2] = {-1, -1};
      if (!ours_path) {
        if (::pipe2(p, O_CLOEXEC) != 0) Die("pipe");
        // The parent's copy of the write end is closed right after, leaving the container as the
        // writer; otherwise Drain would never see end of file.
        init.emplace(Must(crun.Create(id, bundle, "", {-1, p[1], -1}), "crun create"));
        ::close(p[1]);
        readers.emplace_back([&, fd = p[0]] {
          // One reader fills both slots, so the byte check below serves both paths.
          got[0] = got[1] = Drain(fd);
          ::close(fd);
        });
      }
      // Creation is already done, so only start, output and draining are timed.
      auto start = Clock::now();
      if (ours_path) {
        Must(processes->StartContainerProcess(*c), "start");
        states.WaitStop(id);
      } else {
        Must(crun.Start(id), "crun start");
        Must(init->Wait(std::nullopt), "wait");
      }
      // Gives up this function's hold on the handler before joining, since the readers finish only
      // when the write ends of their pipes close.
      h.reset();
      for (auto& t : readers) t.join();
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (got[0] != kBytes || got[1] != kBytes) Die("relay lost bytes");
      if (!ours_path) Must(crun.Delete(id, true), "crun delete");
      Must(factory->DeleteContainer(*c), "delete");
      ::unlink((log_dir + "/relay.log").c_str());
      // For example, 200 MB in 0.5 s gives 400 MB/s.
      return kBytes / 1e6 / secs;
    };
    double bare = relay(false, dir);
    double relayed = relay(true, dir);
    std::string shm_dir = dir;
    // Repeats the relay with the log in memory-backed storage, to separate the disk's share of the
    // cost. If the directory can't be made, shm_dir stays equal to dir, and the comparison below
    // keeps dir from being removed early.
    if (char shm[] = "/dev/shm/runtime-bench-XXXXXX"; ::mkdtemp(shm) != nullptr) shm_dir = shm;
    double relayed_shm = relay(true, shm_dir);
    if (shm_dir != dir) fs::remove_all(shm_dir);
    std::printf("output relay of %zu MB of lines\n", kBytes / 1000000);
    std::printf("  log stream + two readers, log on %s: %8.1f MB/s\n", dir.c_str(), relayed);
    std::printf("  log stream + two readers, log on %s: %8.1f MB/s\n", shm_dir.c_str(),
                relayed_shm);
    // Here higher is better, unlike the lifecycle ratios: 1.000 would mean relaying costs no
    // throughput. It uses the run that logged under dir.
    std::printf("  one drained pipe (bare):  %8.1f MB/s   ratio relayed/bare = %.3f\n", bare,
                relayed / bare);
    bench::PrintSides("relayed", bench::Summarize({relayed}), "bare", bench::Summarize({bare}),
                      "MB/s", 1);
  }
  // Comes after the inner block, when the store and the factory that work in this directory have
  // been destroyed.
  fs::remove_all(dir);
  return 0;
}
