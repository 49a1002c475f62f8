// A few threads for work that waits (a runtime program, a dial into a network namespace), so
// that a reaction hands such work over and is told of its end instead of waiting itself.
// Threads start as work comes, at most `max_threads`; of those without work, `keep` wait up to
// `idle` for more and the others end at once; at most `max_queued` tasks wait for a thread. A
// task that waits for ever holds its thread alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace ow {

class WorkPool {
 public:
  WorkPool(size_t max_threads, size_t max_queued,
           std::chrono::milliseconds idle = std::chrono::seconds(10), size_t keep = SIZE_MAX);
  // Ends the pool (see End).
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`; false when the queue is full or the pool is ending.
  bool Submit(std::function<void()> task);
  // Waits for the tasks that run; those still queued are dropped unrun, later ones refused.
  // Not from one of the pool's own tasks.
  void End();
  // Threads of the pool now, and tasks running or waiting.
  size_t Threads() const;
  size_t Pending() const;

 private:
  using Worker = std::list<std::thread>::iterator;
  void Work(Worker self);
  void JoinEndedLocked(std::unique_lock<std::mutex>& lock);

  const size_t max_threads_, max_queued_, keep_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<Worker> ended_;  // threads done with their loop, to be joined
  size_t waiting_ = 0;         // threads waiting for work
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace ow
