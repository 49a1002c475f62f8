// The containers' parts and what an earlier run left; the ends of the agent's stop.
#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/parts.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/logger/logger.h"
#include "internal/pkg/network/network.h"
#include "lib/base/thread.h"
#include "lib/gocompat/gocompat.h"
#include "lib/ocirt/child.h"
#include "pkg/config/config.h"

namespace ow::vuzuvivoz {

namespace {

// Loops that copy the init processes' output (see relay_loops_): a stalled one holds a quarter
// of the containers, and a loop copies more than a container writes (over 1 GB/s of records).
constexpr std::size_t kRelayLoops = 4;

}  // namespace

Result<std::unique_ptr<Containers>> Containers::New(ContainersOptions options) {
  if (options.parts.empty()) options.parts = ContainerParts();
  if (options.creation_steps.empty()) options.creation_steps = CreationSteps(options.parts);
  std::unique_ptr<Containers> s(new Containers(std::move(options.directory), options.standalone,
                                               std::move(options.parts),
                                               std::move(options.creation_steps)));
  s->state_manager_ = std::move(options.state_manager);
  const std::string bundle_root = s->directory_ + "/bundle";
  auto factory = container::Factory::New(
      s->directory_ + "/container", s->state_manager_.get(), {bundle_root},
      options.kata_search_path.empty() ? lib::ocirt::KataSearchPath()
                                       : std::move(options.kata_search_path),
      std::move(options.crun));
  if (!factory) return Fail(Wrap("failed to create container factor ", std::move(factory.error())));
  s->factory_ = std::move(*factory);
  for (std::size_t i = 0; i < kRelayLoops; ++i) {
    auto loop = EventLoop::New();
    if (!loop) return Fail(Wrap("could not start the output relay", std::move(loop.error())));
    s->relay_loops_.push_back(std::move(*loop));
  }
  auto exit_loop = EventLoop::New();
  if (!exit_loop) {
    return Fail(Wrap("could not start the wait for init processes", std::move(exit_loop.error())));
  }
  s->exit_loop_ = std::move(*exit_loop);
  auto retry_loop = EventLoop::New();
  if (!retry_loop) {
    return Fail(Wrap("could not start the retries of clean-ups", std::move(retry_loop.error())));
  }
  s->retry_loop_ = std::move(*retry_loop);
  s->process_manager_ = std::make_unique<container::ProcessManager>(
      s->factory_.get(), s->exit_loop_.get(),
      options.start_waiter ? std::move(options.start_waiter) : container::WatchExit);
  if (options.networks) {
    s->networks_ = options.networks();
  } else {
    auto networks = s->newNetworks();
    if (!networks) {
      return Fail(Wrap("failed to create network manager : ", std::move(networks.error())));
    }
    s->networks_ = std::move(*networks);
  }
  // What an earlier run left, part by part: its networks while their containers still hold the
  // namespaces, then the containers, then their bundles (whose manager starts there).
  s->bundle_steps_ =
      options.bundle_steps ? std::move(options.bundle_steps) : ocibundle::tools::HostSteps();
  if (auto r = s->recoverParts(); !r) return Fail(std::move(r.error()));
  if (auto r = lib::ocirt::StartReaper(); !r) {
    return Fail(Error("could not start child reaper: " + r.error().Text(), r.error()));
  }
  return s;
}

Containers::~Containers() {
  endRetries();
  WaitStopTasks();
}

EventLoop* Containers::relayLoop() {
  // In turn rather than by load: containers come and go evenly enough, and a turn costs no
  // count kept for each container's end.
  // (None after Close: the copies then take threads of their own.)
  if (relay_loops_.empty()) return nullptr;
  return relay_loops_[next_relay_loop_++ % relay_loops_.size()].get();
}

Result<std::unique_ptr<Networks>> Containers::newNetworks() const {
  // Host ports of the agent's own listeners are never handed to a container.
  std::vector<network::AgentPort> agent_ports;
  auto add_port = [&](const std::string& protocol, const std::string& text) {
    auto port = lib::gocompat::ParseUint(text, 10, 16);
    if (port && *port > 0) agent_ports.push_back({protocol, static_cast<int>(*port)});
  };
  add_port("tcp", config::GetGrpcPort());
  add_port("tcp", config::GetString("http.port"));
  add_port("tcp", config::GetGossipPort());
  add_port("udp", config::GetGossipPort());
  // Everything below the compute directory (bundles, writable layers, volumes, container
  // roots) is the containers' to write: never a plug-in directory.
  auto manager = network::NewManager({network::WithResultDirectory(directory_ + "/network"),
                                      network::WithAgentPorts(std::move(agent_ports)),
                                      network::WithProtectedDirectories({directory_})});
  if (!manager) return Fail(std::move(manager.error()));
  return NewCniNetworks(std::move(*manager));
}

void Containers::StopAll() {
  std::set<std::string> ids;
  {
    // Creations under way end too, rather than finish after the stop, and what a clean-up left
    // of a container is tried once more.
    std::lock_guard lock(held_mu_);
    for (const auto& [id, making] : making_) ids.insert(id);
    for (const auto& [id, held] : held_) ids.insert(id);
  }
  std::vector<lease::Lease> all;
  for (const std::string& id : ids) {
    lease::Lease l;
    l.ID = id;
    all.push_back(std::move(l));
  }
  StopContainers(all, true);
}

void Containers::Close() {
  // What is left of a container then is taken down at the next start.
  endRetries();
  WaitStopTasks();
  process_manager_.reset();
  // No relay is left: each init's went with the process manager.
  relay_loops_.clear();
  exit_loop_.reset();
  factory_.reset();
}

}  // namespace ow::vuzuvivoz
