#include "lib/memberlist/threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ow::lib::memberlist {

namespace {

thread_local bool t_released = false;

// Joins the threads handed to it, on a thread of its own. At exit it finishes the joins first.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }

  void Adopt(std::jthread t) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(t));
    cv_.notify_one();
  }

 private:
  Reaper() : worker_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, stop, [&] { return !pending_.empty(); });
      if (pending_.empty()) return;
      std::jthread t = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      t.join();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::jthread> pending_;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace

void StopThread(std::jthread& t) {
  if (!t.joinable()) return;
  t.request_stop();
  if (t.get_id() != std::this_thread::get_id()) t.join();
}

void ReleaseThread(std::jthread& t) {
  if (!t.joinable()) return;
  t.request_stop();
  if (t.get_id() != std::this_thread::get_id()) {
    t.join();
    return;
  }
  t_released = true;
  Reaper::Get().Adopt(std::move(t));
}

bool ThreadReleased() { return t_released; }

}  // namespace ow::lib::memberlist
