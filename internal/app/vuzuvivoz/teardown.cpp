// The end of containers: one container stopped (and deleted) with its own signal and grace
// period, and the stop tasks that leases, their expiry and the agent's stop start.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/parts.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "lib/base/thread.h"

namespace ow::vuzuvivoz {

namespace {

constexpr int64_t kDefaultStopTimeout = 10;

// "stop.timeout": seconds, a signed decimal number; what does not parse, and zero or less,
// gives the default grace period.
int64_t StopTimeout(const container::State& record) {
  const auto& annotations = record.annotations();
  auto it = annotations.find(std::string(ocibundle::injector::kAnnotationPrefix) + "stop.timeout");
  if (it == annotations.end() || it->second.empty()) return kDefaultStopTimeout;
  int64_t seconds = 0;
  const std::string& text = it->second;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return kDefaultStopTimeout;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return kDefaultStopTimeout;
    if (seconds > (INT64_MAX - 9) / 10) return kDefaultStopTimeout;
    seconds = seconds * 10 + (text[i] - '0');
  }
  if (text[0] == '-' || seconds == 0) return kDefaultStopTimeout;
  return seconds;
}

}  // namespace

Result<> Containers::stopContainer(const std::string& id) {
  auto found = Find(id, kAnyStatus);
  if (!found) {
    // Not the runtime's (any more): what an earlier clean-up left of it still goes.
    if (!container::IsNoContainerID(found.error())) return Fail(std::move(found.error()));
  } else if (found->status == container::RuntimeStatus::kRunning) {
    auto record = state_manager_->Get(id);
    if (!record) return Fail(std::move(record.error()));
    const auto timeout = std::chrono::seconds(StopTimeout(**record));
    if (auto r = process_manager_->StopContainerProcess(*found->container, stopSignal(id), timeout);
        !r) {
      logger::Debug("container stop failed", logger::String("id", id), logger::Err(r.error()));
    }
  }
  if (auto r = deleteContainer(id); !r) {
    logger::Warn("container deletion failed", logger::String("id", id), logger::Err(r.error()));
    return r;
  }
  return {};
}

void Containers::StopContainers(const std::vector<lease::Lease>& leases, bool single,
                                ContainerEnd then) {
  for (const lease::Lease& l : leases) {
    if (l.IsGroup == single) continue;
    // A lease whose container is being made gets none: its stop waits until the creation has
    // undone what it made, so that nothing of it outlives the lease's resources.
    if (afterCreations(l.ID, [this, l, then] { startStopTask(l, then); })) continue;
    startStopTask(l, then);
  }
}

bool Containers::startTask(std::function<void()> work) {
  std::unique_lock lock(stop_tasks_mutex_);
  if (closed_) return false;
  const uint64_t serial = next_stop_task_++;
  auto task = TryStartThread([this, work, serial] {
    work();
    retireStopTask(serial);
  });
  if (!task) {
    // No thread to be had: the work is done by the caller.
    lock.unlock();
    work();
    return true;
  }
  stop_tasks_.emplace(serial, std::move(*task));
  return true;
}

void Containers::startStopTask(const lease::Lease& l, ContainerEnd then) {
  auto end = [this, l, then] {
    Result<> stopped = stopContainer(l.ID);
    // Nobody else would take down what is left: the agent tries again.
    if (!stopped) {
      if (std::shared_ptr<Held> left = heldParts(l.ID)) retryCleanUp(l.ID, left, kFirstRetry);
    }
    endGroupCgroups(l);
    if (then) then(l, stopped);
  };
  // Once closed, no container is left to stop: only what follows the stop is done.
  if (!startTask(std::move(end)) && then) then(l, {});
}

void Containers::retryCleanUp(const std::string& id, std::shared_ptr<Held> held,
                              std::chrono::seconds delay, bool first) {
  if (first) {
    // One series of tries for each container, whichever end failed first.
    std::lock_guard lock(held_mu_);
    if (held->retrying) return;
    held->retrying = true;
  }
  auto ended = [this, held] {
    std::lock_guard lock(held_mu_);
    held->retrying = false;
  };
  std::lock_guard lock(stop_tasks_mutex_);
  if (closed_ || retry_loop_ == nullptr) return ended();
  // The loop only waits; each try is a stop task of its own.
  retry_loop_->After(delay, [this, id, held = std::move(held), delay, ended] {
    const bool started = startTask([this, id, held, delay, ended] {
      // Gone meanwhile (a delete took it down).
      if (heldParts(id) != held) return ended();
      if (auto r = deleteHeld(id, held); !r) {
        logger::Warn("container deletion failed again", logger::String("id", id),
                     logger::Err(r.error()));
        retryCleanUp(id, held, std::min(delay * 2, kLastRetry), false);
        return;
      }
      ended();
      logger::Info("container taken down on a later try", logger::String("id", id));
    });
    if (!started) ended();
  });
}

void Containers::endRetries() {
  {
    std::lock_guard lock(stop_tasks_mutex_);
    closed_ = true;
  }
  // Its last callback may still start a task, which the closing refuses.
  retry_loop_.reset();
}

void Containers::endGroupCgroups(const lease::Lease& l) {
  const std::string& group = l.IsGroup ? l.ID : l.GroupID;
  if (group.empty()) return;
  {
    std::lock_guard lock(held_mu_);
    // A member's end removes them only once its group has ended; the group's own end, when
    // its members are already gone.
    if (l.IsGroup) {
      ended_groups_.insert(group);
    } else if (!ended_groups_.contains(group)) {
      return;
    }
  }
  if (!factory_->RemoveGroupCgroup(group)) return;
  std::lock_guard lock(held_mu_);
  ended_groups_.erase(group);
}

void Containers::retireStopTask(uint64_t serial) {
  std::thread previous;
  {
    std::lock_guard lock(stop_tasks_mutex_);
    auto it = stop_tasks_.find(serial);
    previous = std::exchange(ended_stop_task_, std::move(it->second));
    stop_tasks_.erase(it);
    if (stop_tasks_.empty()) stop_tasks_cv_.notify_all();
  }
  if (previous.joinable()) previous.join();
}

void Containers::WaitStopTasks() {
  std::thread ended;
  {
    std::unique_lock lock(stop_tasks_mutex_);
    stop_tasks_cv_.wait(lock, [this] { return stop_tasks_.empty(); });
    ended = std::move(ended_stop_task_);
  }
  if (ended.joinable()) ended.join();
}

void Containers::StopExternalServices() {
  std::vector<std::pair<uint64_t, std::string>> services;
  {
    std::lock_guard lock(held_mu_);
    for (const auto& [id, held] : held_) {
      if (held->external_service) services.emplace_back(held->serial, id);
    }
  }
  // Newest first.
  std::sort(services.rbegin(), services.rend());
  for (const auto& [serial, id] : services) {
    logger::Debug("Stopping service", logger::String("id", id));
    (void)stopContainer(id);
  }
}

}  // namespace ow::vuzuvivoz
