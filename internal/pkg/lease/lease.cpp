/*
 * Grants, lists, revokes and expires leases held in one table, and passes each change to the
 * collector. Callers work on the table under mutex_, while a background thread waits in nextTick,
 * removes what is due in expire, and reports it after releasing the lock. tick_mutex_ guards the
 * stop flag and the tick times; where both locks are needed, mutex_ is taken first. Expiry is
 * judged by now_, but the pace of the passes comes from a steady clock, so a wall-clock jump moves
 * expiry times and not the ticks.
 */
#include "internal/pkg/lease/lease.h"

#include <fmt/format.h>

#include <utility>

namespace ow::lease {

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Manager::Manager(Collector* collector, SecondsClock now)
    : collector_(collector),
      now_(now ? std::move(now) : SecondsClock(UnixSeconds)),
      ticker_start_(TickClock::now()),
      last_received_(ticker_start_) {}

// Ends the loop without telling the collector. After Stop the thread is no longer joinable and
// nothing is left to do.
Manager::~Manager() {
  {
    std::lock_guard lock(tick_mutex_);
    stopped_ = true;
  }
  if (reaper_.joinable()) {
    // nextTick waits on the stop token, so this request wakes it without a notify.
    reaper_.request_stop();
    reaper_.join();
  }
}

bool Manager::Enabled() {
  std::shared_lock lock(mutex_);
  return enabled_;
}

Result<> Manager::Grant(const std::shared_ptr<Lease>& lease, bool dry_run) {
  // Held to the end, so no other grant or revoke can come between the checks, the collector's
  // answer and the insertion.
  std::unique_lock lock(mutex_);
  if (active_.contains(lease->ID))
    return Fail(fmt::format("lease ID {} already granted", lease->ID));
  if (lease->TTL == 0) {
    return Fail("lease TTL must be either negative (for infinite) or greater than 0");
  }
  lease->CreatedAt = now_();
  if (!lease->GroupID.empty()) {
    auto found = active_.find(lease->GroupID);
    if (found == active_.end())
      return Fail(fmt::format("lease group {} not found", lease->GroupID));
    const Lease& group = *found->second;
    if (!group.IsGroup) {
      return Fail(
          fmt::format("could not associate lease with {}: not a group lease", lease->GroupID));
    }
    // A member that never expires passes this check, since its TTL is negative, and is then cut to
    // the group's end below.
    if (group.TTL > 0 && group.TTL < lease->TTL) {
      return Fail(fmt::format("lease TTL ({} sec) is greater than group lease TTL ({} sec)",
                              lease->TTL, group.TTL));
    }
    // A group created at 1000 with TTL 60 gives a member granted at 1020 a TTL of 40, whatever it
    // asked for. A group that never expires leaves the member's TTL alone.
    if (group.TTL > 0) {
      // The member ends in the same second as its group.
      lease->TTL = group.CreatedAt + group.TTL - lease->CreatedAt;
      // A group whose time is up but which the next pass has not yet removed:
      // a remaining time of zero or less would grant a dead lease, and a
      // negative one would even read as never expiring.
      if (lease->TTL <= 0) return Fail(fmt::format("lease group {} expired", lease->GroupID));
    }
  }
  // Asked last, so the collector sees only leases that passed every check, with their final TTL.
  if (collector_ != nullptr) {
    if (auto granted = collector_->OnLeaseGrant(*lease, dry_run); !granted) return granted;
  }
  if (!dry_run) active_.emplace(lease->ID, lease);
  return {};
}

std::vector<Lease> Manager::List() {
  std::shared_lock lock(mutex_);
  std::vector<Lease> out;
  out.reserve(active_.size());
  for (const auto& [id, lease] : active_) out.push_back(*lease);
  return out;
}

Result<> Manager::Revoke(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto found = active_.find(id);
  if (found == active_.end()) return Fail(fmt::format("lease not found: {}", id));
  // Keeps the lease alive for the callback after its table entry is gone.
  std::shared_ptr<Lease> lease = std::move(found->second);
  active_.erase(found);
  // An error here reaches the caller, but the lease stays removed.
  if (collector_ != nullptr) return collector_->OnLeaseRevoke(*lease);
  return {};
}

Result<Lease> Manager::Show(std::string_view id) {
  std::shared_lock lock(mutex_);
  auto found = active_.find(id);
  if (found == active_.end()) return Fail(fmt::format("lease not found: {}", id));
  return *found->second;
}

void Manager::Start() {
  std::unique_lock lock(mutex_);
  if (enabled_) return;
  enabled_ = true;
  {
    std::lock_guard tick_lock(tick_mutex_);
    if (stopped_) return;
  }
  reaper_ = std::jthread([this](std::stop_token stop) { reaper(std::move(stop)); });
}

void Manager::Stop() {
  {
    std::lock_guard lock(tick_mutex_);
    stopped_ = true;
  }
  // Waits for a pass (and its callback) that is under way; none starts afterwards.
  if (reaper_.joinable()) {
    // mutex_ must not be held while joining, because a pass under way needs it in expire.
    reaper_.request_stop();
    reaper_.join();
  }
  if (collector_ == nullptr) return;
  collector_->OnLeaseStop(List());
}

bool Manager::nextTick(std::stop_token& stop) {
  std::unique_lock lock(tick_mutex_);
  if (stopped_ || stop.stop_requested()) return false;
  const auto period = std::chrono::seconds(1);
  // The first tick after the last one taken; a tick that came meanwhile waits
  // in the buffer (only one: the ticks missed beside it are dropped).
  const auto since = last_received_ - ticker_start_;
  // With the last tick taken at 2 s, the next is due at 3 s. If a pass lasts until 5.3 s, that
  // tick is delivered at once, and the one after it is due at 6 s.
  const auto tick = ticker_start_ + (since / period + 1) * period;
  const auto now = TickClock::now();
  if (tick <= now) {
    last_received_ = now;
    return true;
  }
  if (tick_cv_.wait_until(lock, stop, tick, [this] { return stopped_; })) return false;
  // The wait returns the value of stopped_ even when the token ended it, so the token is checked
  // too.
  if (stop.stop_requested()) return false;
  // Stores the due time and not the wake-up time, so late wake-ups don't add up.
  last_received_ = tick;
  return true;
}

std::vector<Lease> Manager::expire(int64_t now) {
  std::vector<Lease> expired;
  std::unique_lock lock(mutex_);
  for (auto it = active_.begin(); it != active_.end();) {
    const Lease& lease = *it->second;
    // The end is inclusive: created at 1000 with TTL 10, a lease is kept at 1009 and removed at
    // 1010.
    if (lease.TTL >= 0 && now >= lease.CreatedAt + lease.TTL) {
      // Copied before the erase, which may destroy the object the reference names.
      expired.push_back(lease);
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void Manager::reaper(std::stop_token stop) {
  while (nextTick(stop)) {
    std::vector<Lease> expired = expire(now_());
    if (!expired.empty() && collector_ != nullptr) collector_->OnLeaseExpire(std::move(expired));
  }
}

}  // namespace ow::lease
