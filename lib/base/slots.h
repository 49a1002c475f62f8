// A fixed number of places for work from outside (connections, streams), after Go's
// netutil.LimitListener: work holds a ticket while it runs and the ticket gives its place back
// when it ends, on every path. Tickets may outlive the Slots that gave them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

namespace ow {

class Slots {
  struct State {
    explicit State(size_t n) : size(n) {}
    const size_t size;
    std::mutex mu;
    std::condition_variable_any cv;
    size_t used = 0;
  };

 public:
  // One place; empty when none was free. Gives the place back when destroyed or released.
  class Ticket {
   public:
    Ticket() = default;
    ~Ticket() { Release(); }
    Ticket(Ticket&& other) noexcept : state_(std::move(other.state_)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        Release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    explicit operator bool() const { return state_ != nullptr; }
    void Release();

   private:
    friend class Slots;
    explicit Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Slots(size_t n) : state_(std::make_shared<State>(n)) {}

  // A place now, or an empty ticket.
  Ticket TryTake();
  // A place within `wait` (or until `stop` is requested), or an empty ticket.
  Ticket Take(std::chrono::steady_clock::duration wait, std::stop_token stop = {});

  size_t Size() const { return state_->size; }
  size_t Used() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ow
