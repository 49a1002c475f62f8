// ow::Context: what a call carries from the gRPC server down to child
// processes: a deadline, cancellation and a few typed values (the call's
// logger fields, its trace span, the caller's identity).
//
// Contexts are immutable and shared: With... makes a child that sees the
// parent's values and is cancelled with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace ow {

class Context;
using ContextPtr = std::shared_ptr<const Context>;

// A typed key; each key is a distinct static object.
template <class T>
struct ContextKey {
  const char* name;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values.
  static ContextPtr Background();

  template <class T>
  ContextPtr WithValue(const ContextKey<T>& key, std::shared_ptr<const T> value) const {
    return MakeChild(&key, std::static_pointer_cast<const void>(std::move(value)), std::nullopt);
  }
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }
  template <class T>
  std::shared_ptr<const T> SharedValue(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(FindShared(&key));
  }

  // A child with its own cancellation; the returned function cancels it (and its children).
  std::pair<ContextPtr, std::function<void()>> WithCancel() const;
  // A child that is done at `deadline` (or the parent's, if earlier).
  std::pair<ContextPtr, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  std::pair<ContextPtr, std::function<void()>> WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Cancelled or past its deadline.
  bool Done() const;
  bool Cancelled() const { return stop_.stop_requested(); }
  bool DeadlineExceeded() const { return deadline_ && Clock::now() >= *deadline_; }
  // Requested on cancellation (not on the deadline: poll Done() or wait with a timeout).
  std::stop_token StopToken() const { return stop_.get_token(); }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  struct Private;  // construction is through Background() and With...()
  explicit Context(Private);

 private:
  ContextPtr MakeChild(const void* key, std::shared_ptr<const void> value,
                       std::optional<Clock::time_point> deadline) const;
  const void* FindValue(const void* key) const;
  std::shared_ptr<const void> FindShared(const void* key) const;

  ContextPtr parent_;
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
  std::optional<Clock::time_point> deadline_;
  mutable std::stop_source stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link_;
};

}  // namespace ow
