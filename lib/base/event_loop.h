// One thread that waits for many descriptors, timers and posted tasks at once (epoll and an
// eventfd), so that what waits for a connection, a pipe or a process's pidfd costs a record
// instead of a parked thread. Callbacks run on the loop's thread, one at a time; they must not
// block.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ow {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Handle = uint64_t;

  // "event loop: <reason>" when its descriptors or its thread cannot be made.
  static Result<std::unique_ptr<EventLoop>> New();
  // The process's loop, made on first use; null when it could not be made.
  static EventLoop* Shared();
  ~EventLoop();

  // Calls `on_event` with the epoll events of `fd` whenever they occur (level-triggered).
  // The descriptor stays the caller's.
  Result<Handle> Watch(int fd, uint32_t events, std::function<void(uint32_t)> on_event);
  Result<> Modify(Handle handle, uint32_t events);
  // Once this returns, the callback neither runs nor will run (from the loop's own thread:
  // it may be the one running, and runs no more after it returns).
  void Unwatch(Handle handle);

  // Runs `task` once after `delay`; Cancel, like Unwatch, leaves it neither running nor due
  // (without `wait`, one that runs already may still be running).
  Handle After(Clock::duration delay, std::function<void()> task);
  void Cancel(Handle handle, bool wait = true);
  // Runs `task` on the loop's thread soon.
  void Post(std::function<void()> task);

  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  EventLoop() = default;
  void Run();
  void Wake();
  // Waits until the callback of `handle` is not running (never from the loop's thread).
  void WaitIdle(std::unique_lock<std::mutex>& lock, Handle handle);

  UniqueFd epoll_, wake_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopping_ = false;
  Handle next_ = 1;
  Handle running_ = 0;
  std::map<Handle, std::shared_ptr<std::function<void(uint32_t)>>> watches_;
  std::map<Handle, int> fds_;
  std::multimap<Clock::time_point, std::pair<Handle, std::function<void()>>> timers_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace ow
