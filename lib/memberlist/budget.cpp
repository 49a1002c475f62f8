/*
 * Keeps a shared byte count under a fixed total. A reader charges its stream's share before
 * reading, and the share draws on the locked budget, where takers wait until others give bytes
 * back.
 */
#include "lib/memberlist/budget.h"

#include <algorithm>
#include <string>

namespace ow::lib::memberlist {

bool StreamBudget::Take(size_t n, std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mu_);
  // Could never fit, so it fails without waiting.
  if (n > total_) return false;
  if (!cv_.wait_for(lock, wait, [&] { return total_ - used_ >= n; })) return false;
  used_ += n;
  return true;
}

void StreamBudget::Give(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  // Waiters want different amounts; waking just one might pick one that still does not fit.
  cv_.notify_all();
}

size_t StreamBudget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

Result<void> StreamCharge::Take(size_t n) {
  if (n == 0) return {};
  if (!budget_->Take(n, kStreamBudgetWait)) {
    return Fail("stream refused: " + std::to_string(n) + " more bytes do not fit in the " +
                std::to_string(budget_->Total()) + " bytes that unverified streams may hold");
  }
  held_ += n;
  return {};
}

void StreamCharge::Give(size_t n) {
  n = std::min(n, held_);
  held_ -= n;
  budget_->Give(n);
}

Result<void> ChargedReader::Read(uint8_t* dst, size_t n) {
  // With 60 bytes paid and 100 wanted, only 40 are charged now.
  size_t prepaid = std::min(n, paid_);
  if (auto ok = charge_.Take(n - prepaid); !ok) return ok;
  paid_ -= prepaid;
  return inner_.Read(dst, n);
}

Result<void> ChargedReader::Prepay(size_t n) {
  if (auto ok = charge_.Take(n); !ok) return ok;
  paid_ += n;
  return {};
}

}  // namespace ow::lib::memberlist
