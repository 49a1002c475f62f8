// One thread that runs delayed functions: ack reaping, nack replies and suspicion deadlines. The
// thread starts with the first function scheduled, so a queue that never gets one costs none.
// Functions run one at a time on that thread, never with the queue's lock held, so they may
// schedule, cancel and take other locks freely; a function may even stop or destroy the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ow::lib::memberlist {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Id Schedule(Clock::duration delay, std::function<void()> fn);
  // True when the timer was still pending (it will not run).
  bool Cancel(Id id);
  // Moves a pending timer to now + delay; false when it already ran or was cancelled.
  bool Reschedule(Id id, Clock::duration delay);
  // Ends the thread; pending timers never run. Safe to call more than once. From a function on
  // the queue's own thread the thread ends once that function returns.
  void Stop();

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ = false;
  Id next_id_ = 1;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> queue_;
  std::unordered_map<Id, Clock::time_point> when_;
  std::jthread thread_;  // set under mu_ until stopped_
};

}  // namespace ow::lib::memberlist
