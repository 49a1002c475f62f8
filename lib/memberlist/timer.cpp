/*
 * Keeps pending functions in two maps that change together under mu_: queue_, ordered by deadline
 * and id, yields the next one due, and when_ gives an id's deadline, from which Cancel and
 * Reschedule rebuild the queue_ key. Run sleeps until the earliest deadline, takes that timer out
 * of both maps and calls it unlocked. Schedule and Reschedule wake Run to look at the front again.
 */
#include "lib/memberlist/timer.h"

#include "lib/base/thread.h"
#include "lib/memberlist/threads.h"

namespace ow::lib::memberlist {

TimerQueue::TimerQueue() = default;

TimerQueue::~TimerQueue() { ReleaseThread(thread_); }

TimerQueue::Id TimerQueue::Schedule(Clock::duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable() && !stopped_) {
    // Without a thread now the timer waits for a later Schedule that gets one.
    if (auto t = TryStartThread<std::jthread>([this](std::stop_token stop) { Run(stop); })) {
      thread_ = std::move(*t);
    }
  }
  Id id = next_id_++;
  auto at = Clock::now() + delay;
  queue_.emplace(std::make_pair(at, id), std::move(fn));
  when_.emplace(id, at);
  cv_.notify_all();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  queue_.erase(std::make_pair(it->second, id));
  when_.erase(it);
  return true;
}

bool TimerQueue::Reschedule(Id id, Clock::duration delay) {
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  auto node = queue_.extract(std::make_pair(it->second, id));
  auto at = Clock::now() + delay;
  node.key() = std::make_pair(at, id);
  queue_.insert(std::move(node));
  it->second = at;
  cv_.notify_all();
  return true;
}

void TimerQueue::Stop() {
  {
    // No thread starts after this; one started before is stopped below.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Called with mu_ free: Run must retake it to leave its wait, so a join under the lock would
  // deadlock.
  StopThread(thread_);
  std::lock_guard lock(mu_);
  queue_.clear();
  when_.clear();
}

void TimerQueue::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    auto first = queue_.begin();
    auto at = first->first.first;
    if (Clock::now() < at) {
      // Apart from a stop request, a notify ends this wait early only if a timer due before `at`
      // came to the front; a cancelled front is noticed at its old deadline.
      cv_.wait_until(lock, stop, at,
                     [&] { return !queue_.empty() && queue_.begin()->first.first < at; });
      continue;
    }
    // Removed before the call, so Cancel on the running timer's own id returns false.
    auto fn = std::move(first->second);
    when_.erase(first->first.second);
    queue_.erase(first);
    lock.unlock();
    fn();
    // The queue may have been destroyed by fn.
    if (ThreadReleased()) return;
    lock.lock();
  }
}

}  // namespace ow::lib::memberlist
