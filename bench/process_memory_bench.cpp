// Resident memory of the runtime core over many container lifecycles, as root with a busybox
// root file system: 8 workers create, start, wait for and delete containers of /bin/true
// through the factory and the process manager (state records, log stream, relay); the
// resident size and thread count are printed after the first 100 lifecycles and after 5,000
// (or the count given as the first argument), with their difference against the bound of 5 MiB.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/container/container.h"
#include "tests/support/container_testing.h"
#include "tests/support/rootfs_testing.h"
#include "lib/ocirt/child.h"

namespace {

using namespace ow;
namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "process_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}
void Must(Result<> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
}

// A "Name:   value kB" field of /proc/self/status.
long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

struct Sample {
  int cycles;
  long rss_kib;
  long threads;
};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::access("/usr/bin/crun", X_OK) != 0) Die("needs root and crun");
  const int total = argc > 1 ? std::max(200, std::atoi(argv[1])) : 5000;
  constexpr int kFirst = 100;
  constexpr int kWorkers = 8;
  Must(lib::ocirt::StartReaper(), "reaper");
  ow::container::testing::CgroupParentsCleanup cgroup_parents;
  char tmpl[] = "/tmp/process-memory-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string dir = tmpl;
  const std::string bundles = dir + "/bundles";
  std::vector<Sample> samples;
  {
    auto store = Must(persistence::NewStore(dir, "state"), "store");
    container::StateManager states(std::move(store), nullptr);
    auto factory = Must(container::Factory::New(dir + "/container", &states, {bundles}), "factory");
    container::ProcessManager processes(factory.get());
    // Each worker has a bundle of its own: each creation writes its config.json.
    std::vector<std::string> worker_bundles;
    for (int w = 0; w < kWorkers; ++w) {
      std::string bundle = bundles + "/w" + std::to_string(w);
      fs::create_directories(bundle);
      if (!container::testing::MakeBusyboxRootfs(bundle)) Die("busybox-static missing");
      worker_bundles.push_back(bundle);
    }
    auto lifecycle = [&](int w, int i) {
      const std::string id = "mem-" + std::to_string(i);
      const std::string& bundle = worker_bundles[static_cast<size_t>(w)];
      const std::string log = dir + "/" + id + ".log";
      auto spec = container::testing::BaseSpec(bundle, {"/bin/true"});
      auto c =
          Must(container::testing::CreateContainer(*factory, {id}, spec, bundle), "create " + id);
      auto h = std::shared_ptr<iostream::StreamHandler>(
          Must(iostream::StreamHandler::New(iostream::NewPipeHandlerType()), "handler"));
      h->Add(Must(iostream::LogStream::New(log), "log"));
      Must(processes.CreateContainerProcess(c, h), "create process " + id);
      Must(processes.StartContainerProcess(*c), "start " + id);
      states.WaitStop(id);
      Must(factory->DeleteContainer(*c), "delete " + id);
      states.Destroy(id);
      ::unlink(log.c_str());
    };
    std::atomic<int> next{0};
    auto run_until = [&](int end) {
      std::vector<std::thread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
          for (int i; (i = next++) < end;) lifecycle(w, i);
        });
      }
      for (auto& t : workers) t.join();
      next = end;
      samples.push_back({end, StatusField("VmRSS"), StatusField("Threads")});
    };
    const auto start = std::chrono::steady_clock::now();
    run_until(kFirst);
    run_until(total);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("container lifecycles of /bin/true by %d workers, %.1f s\n", kWorkers, secs);
  }
  fs::remove_all(dir);
  for (const auto& s : samples) {
    std::printf("  after %5d lifecycles: resident %8.1f MiB, %ld threads\n", s.cycles,
                static_cast<double>(s.rss_kib) / 1024, s.threads);
  }
  const double grown = static_cast<double>(samples[1].rss_kib - samples[0].rss_kib) / 1024;
  std::printf("  grown by %.1f MiB between them (bound 5 MiB): %s\n", grown,
              grown <= 5.0 ? "within" : "OVER");
  return grown <= 5.0 ? 0 : 1;
}
