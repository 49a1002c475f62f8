/*
 * Counts places under one mutex in a state the tickets share, so a ticket released after its Slots
 * is gone still finds the count.
 */
#include "lib/base/slots.h"

namespace ow {

void Slots::Ticket::Release() {
  // Empty, moved-from and already released tickets stop here, so no place is given back twice.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->used;
  }
  state_->cv.notify_one();
  state_.reset();
}

Slots::Ticket Slots::TryTake() {
  std::lock_guard lock(state_->mu);
  if (state_->used >= state_->size) return Ticket();
  ++state_->used;
  return Ticket(state_);
}

Slots::Ticket Slots::Take(std::chrono::steady_clock::duration wait, std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, stop, wait, [&] { return state_->used < state_->size; })) {
    return Ticket();
  }
  ++state_->used;
  return Ticket(state_);
}

size_t Slots::Used() const {
  std::lock_guard lock(state_->mu);
  return state_->used;
}

}  // namespace ow
