// The scheduler notifier: tells the platform's scheduler that the node's free
// resources changed, by having the gossip membership flip the update flag in
// the node's metadata and announce it. Requests are coalesced and announced
// off the callers' threads: any number of requests that arrive while an
// announcement is pending or running lead to one more announcement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/pkg/cluster/cluster.h"
#include "lib/base/error.h"

namespace ow::resource {
class Manager;
}

namespace ow::schedule {

// How long one announcement may take.
inline constexpr std::chrono::seconds kUpdateNodeTimeout{5};

class Notifier {
 public:
  // `gossip_cluster` is null when gossip is not enabled: requests are then
  // taken and nothing is announced. The resource manager is kept, not used.
  Notifier(resource::Manager* resource_manager, std::shared_ptr<cluster::Cluster> gossip_cluster);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Asks for an announcement without ever waiting; dropped when one is
  // already pending. May be called with the lease table locked.
  void UpdateResources();
  // Starts the announcing task. Never fails.
  Result<> Start();
  // Ends the task, after an announcement under way; later requests are
  // dropped. Never fails.
  Result<> Stop();

 private:
  void notify(std::stop_token stop);
  Result<> notifyScheduleService();

  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool update_ = false;  // the request queue, room for one
  bool done_ = false;
  resource::Manager* resource_manager_;
  std::shared_ptr<cluster::Cluster> gossip_cluster_;
  std::jthread task_;
};

}  // namespace ow::schedule
