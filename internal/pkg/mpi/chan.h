// Queues between the relay's tasks, as Go channels behave for what the relay needs: a bounded
// buffer whose sender waits for room (capacity 0: until its value is taken), and a receiver
// that waits on several queues at once (Select).
//
// All queues of the process share one lock, so a receiver can wait for any of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ow::mpi {

namespace chan_detail {
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
};
inline Shared& Get() {
  // Never destroyed: tasks may still wait on a queue while the process ends.
  static Shared* shared = new Shared;
  return *shared;
}
}  // namespace chan_detail

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room and queues `value`; with capacity 0 also waits until it is taken.
  // False when the queue is closed (the value is dropped).
  bool Send(T value) {
    auto& s = chan_detail::Get();
    std::unique_lock lock(s.mu);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    s.cv.wait(lock, [&] { return closed_ || items_.size() < room; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = ++sent_;
    s.cv.notify_all();
    if (capacity_ == 0) s.cv.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    return true;
  }

  // Takes the next value, waiting at most `timeout`.
  std::optional<T> Receive(std::chrono::milliseconds timeout) {
    auto& s = chan_detail::Get();
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, timeout, [&] { return !items_.empty(); });
    return TakeLocked();
  }

  // Drops whatever waits and makes every Send return false from now on.
  void Close() {
    auto& s = chan_detail::Get();
    std::lock_guard lock(s.mu);
    closed_ = true;
    taken_ += items_.size();
    items_.clear();
    s.cv.notify_all();
  }

  // With the shared lock held (Select).
  bool ReadyLocked() const { return !items_.empty(); }
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    chan_detail::Get().cv.notify_all();
    return v;
  }

 private:
  const std::size_t capacity_;
  std::deque<T> items_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

// Waits until `ready()` (called with the shared lock held) returns true, then runs `take()`
// under the same lock.
template <class Ready, class Take>
void Select(Ready ready, Take take) {
  auto& s = chan_detail::Get();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, ready);
  take();
}

}  // namespace ow::mpi
