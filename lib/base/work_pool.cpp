#include "lib/base/work_pool.h"

#include <utility>

namespace ow {

WorkPool::WorkPool(size_t max_threads, size_t max_queued, std::chrono::milliseconds idle,
                   size_t keep)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_queued_(max_queued),
      keep_(keep),
      idle_(idle) {}

WorkPool::~WorkPool() { End(); }

void WorkPool::End() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  queue_.clear();
  work_.notify_all();
  std::list<std::thread> threads = std::move(threads_);
  ended_.clear();
  lock.unlock();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool WorkPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  JoinEndedLocked(lock);
  if (stopping_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(task));
  if (waiting_ < queue_.size() && threads_.size() - ended_.size() < max_threads_) {
    threads_.emplace_front();
    Worker self = threads_.begin();
    try {
      *self = std::thread([this, self] { Work(self); });
    } catch (...) {
      threads_.erase(self);
      // The threads there take the task; without any the task cannot run.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  work_.notify_one();
  return true;
}

size_t WorkPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - ended_.size();
}

size_t WorkPool::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

void WorkPool::Work(Worker self) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Kept threads wait for work; once `keep` of them do, another one without work ends.
    const auto wait = waiting_ < keep_ ? idle_ : std::chrono::milliseconds(0);
    ++waiting_;
    const bool woken = work_.wait_for(lock, wait, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_) return;
    if (!woken) {
      // Idle: this thread ends; the next Submit (or the end of the pool) joins it.
      ended_.push_back(self);
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's fault is its own: the thread goes on with the next.
    }
    task = nullptr;
    lock.lock();
    --running_;
  }
}

void WorkPool::JoinEndedLocked(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::list<std::thread> done;
  for (Worker w : ended_) done.splice(done.end(), threads_, w);
  ended_.clear();
  // An ended thread has left its loop: joining it waits at most for its return.
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

}  // namespace ow
