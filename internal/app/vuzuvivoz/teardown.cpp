// The end of containers: one container stopped (and deleted) with its own signal and grace
// period, and the stop tasks that leases, their expiry and the agent's stop start.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/vuzuvivoz/containers.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/ocibundle/injector/injector.h"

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

void Containers::stopContainer(const std::string& id, bool remove) {
  if (factory_ == nullptr) return;  // stopped: every container went at the stop
  auto c = factory_->LoadContainer(id);
  if (!c) return;
  auto status = RuntimeStatusOf(**c);
  if (!status) return;
  if (*status == container::RuntimeStatus::kRunning) {
    auto record = state_manager_->Get(id);
    if (!record) return;
    const auto timeout = std::chrono::seconds(StopTimeout(**record));
    if (auto r = process_manager_->StopContainerProcess(**c, stopSignal(id), timeout); !r) {
      logger::Debug("container stop failed", logger::String("id", id), logger::Err(r.error()));
    }
  }
  if (!remove) return;
  if (auto r = deleteContainer(id); !r) {
    logger::Warn("container deletion failed", logger::String("id", id), logger::Err(r.error()));
  }
}

void Containers::StopContainers(const std::vector<lease::Lease>& leases, bool single, bool remove,
                                std::function<void(const lease::Lease&)> then) {
  for (const lease::Lease& l : leases) {
    if (l.IsGroup == single) continue;
    {
      std::lock_guard lock(stop_tasks_mutex_);
      ++stop_tasks_;
    }
    std::thread([this, l, remove, then] {
      stopContainer(l.ID, remove);
      if (then) then(l);
      std::lock_guard lock(stop_tasks_mutex_);
      if (--stop_tasks_ == 0) stop_tasks_cv_.notify_all();
    }).detach();
  }
}

void Containers::WaitStopTasks() {
  std::unique_lock lock(stop_tasks_mutex_);
  stop_tasks_cv_.wait(lock, [this] { return stop_tasks_ == 0; });
}

void Containers::StopExternalServices() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(external_services_mutex_);
    ids = external_services_;
  }
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    logger::Debug("Stopping service", logger::String("id", *it));
    stopContainer(*it, true);
  }
}

}  // namespace ow::vuzuvivoz
