/*
 * One worker thread sleeps on `cv_` until a flag changes; callers only set `update_` or `done_`
 * under `mutex_`. The worker clears `update_` and makes the gossip call with the mutex released,
 * so callers are not held up by a slow announcement.
 */
#include "internal/pkg/schedule/schedule.h"

#include <utility>

#include "internal/pkg/logger/logger.h"

namespace ow::schedule {

Notifier::Notifier(resource::Manager* resource_manager,
                   std::shared_ptr<cluster::Cluster> gossip_cluster)
    : resource_manager_(resource_manager), gossip_cluster_(std::move(gossip_cluster)) {}

Notifier::~Notifier() { (void)Stop(); }

void Notifier::UpdateResources() {
  std::lock_guard lock(mutex_);
  // After Stop there is nobody to announce: the request is dropped.
  if (update_ || done_) return;
  update_ = true;
  cv_.notify_one();
}

Result<> Notifier::Start() {
  std::lock_guard lock(mutex_);
  // A second Start keeps the running task, and one after Stop starts nothing, since `done_` is
  // never reset.
  if (done_ || task_.joinable()) return {};
  task_ = std::jthread([this](std::stop_token stop) { notify(std::move(stop)); });
  return {};
}

Result<> Notifier::Stop() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    update_ = false;
    cv_.notify_all();
  }
  // Joined with `mutex_` released: the worker must retake it to see `done_`, so joining under the
  // lock would deadlock.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  return {};
}

void Notifier::notify(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The predicate is tested before sleeping, so a request made before Start is served at once.
      cv_.wait(lock, stop, [this] { return done_ || update_; });
      if (done_ || stop.stop_requested()) return;
      update_ = false;  // taken: a request from now on waits for the next turn
    }
    // A failure is not retried: `update_` is already cleared, so another attempt needs a new
    // request.
    if (auto r = notifyScheduleService(); !r) {
      logger::Warn("notifier unable to connect to scheduler", logger::Err(r.error()));
    }
  }
}

Result<> Notifier::notifyScheduleService() {
  if (gossip_cluster_ == nullptr) return {};
  auto r = gossip_cluster_->UpdateNode(kUpdateNodeTimeout);
  if (!r) {
    logger::Info("Scheduler status update failure", logger::Err(r.error()));
    return r;
  }
  return {};
}

}  // namespace ow::schedule
