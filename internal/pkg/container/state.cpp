/*
 * Keeps records in a map in front of the store and lets callers wait for a container to stop. A
 * save updates map, latch and store under the state lock, then runs the hook under a second lock.
 * A CREATING record arms a latch for its id; a STOPPED record, a newer CREATING one or a destroy
 * releases it. Waiters copy the latch pointer under the state lock but block without it, or no
 * save could get in to release them.
 */
#include "internal/pkg/container/state.h"

namespace ow::container {

void StateManager::Latch::Release() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
}

void StateManager::Latch::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return released; });
}

bool StateManager::Latch::Wait(const Context& ctx) {
  std::unique_lock lock(mu);
  std::stop_token stop = ctx.StopToken();
  auto deadline = ctx.Deadline();
  if (deadline) {
    // The result is the flag itself, so a release that coincides with the deadline still counts as
    // true.
    return cv.wait_until(lock, stop, *deadline, [&] { return released; });
  }
  return cv.wait(lock, stop, [&] { return released; });
}

StateManager::StateManager(std::unique_ptr<persistence::Store> store, StateNotifyFn notify)
    : store_(std::move(store)), notify_(std::move(notify)) {}

Result<> StateManager::Save(State record, bool notify) {
  std::unique_lock lock(mu_);
  const std::string id = record.id();
  if (id.empty()) return Fail("no container ID provided");
  auto shared = std::make_shared<const State>(std::move(record));
  states_[id] = shared;
  if (shared->status() == orbweave::api::v1::CONTAINER_STATUS_CREATING) {
    auto& latch = wait_stop_[id];
    // Waiters of the previous run must be let go before the latch is replaced, as nothing could
    // reach it afterwards.
    if (latch) latch->Release();
    latch = std::make_shared<Latch>();
  } else if (shared->status() == orbweave::api::v1::CONTAINER_STATUS_STOPPED) {
    auto it = wait_stop_.find(id);
    if (it != wait_stop_.end()) {
      it->second->Release();
      wait_stop_.erase(it);
    }
  }
  std::string bytes;
  if (!shared->SerializeToString(&bytes)) {
    return Fail("while saving state for " + id + ": failed to encode");
  }
  if (auto r = store_->Set(id, bytes); !r) {
    return Fail(Error("while writing state for " + id + ": " + r.error().Text(), r.error()));
  }
  if (!notify || !notify_) return {};
  // Hand over to the notification lock before letting go of the state lock: hooks run
  // in save order, and state access does not wait for a slow listener.
  std::unique_lock notify_lock(notify_mu_);
  lock.unlock();
  notify_(id, *shared);
  return {};
}

Result<StatePtr> StateManager::Get(const std::string& id) {
  {
    std::shared_lock lock(mu_);
    auto it = states_.find(id);
    if (it != states_.end()) return it->second;
  }
  auto bytes = store_->Get(id);
  if (!bytes) {
    return Fail(
        Error("while reading state for " + id + ": " + bytes.error().Text(), bytes.error()));
  }
  auto record = std::make_shared<State>();
  if (!record->ParseFromString(*bytes)) {
    return Fail("while parsing state for " + id + ": cannot parse invalid wire-format data");
  }
  std::unique_lock lock(mu_);
  // Does not overwrite: a record saved while the store was being read wins over the older bytes.
  auto [it, inserted] = states_.emplace(id, std::move(record));
  return it->second;
}

std::vector<StatePtr> StateManager::List() {
  std::vector<StatePtr> out;
  // The lock taken for the keys is gone before each read takes its own; unreadable records are
  // skipped.
  for (const auto& key : Keys()) {
    if (auto s = Get(key)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<std::string> StateManager::Keys() {
  std::shared_lock lock(mu_);
  auto listed = store_->List();
  if (!listed) return {};
  return std::move(*listed);
}

void StateManager::Destroy(const std::string& id) {
  std::unique_lock lock(mu_);
  states_.erase(id);
  (void)store_->Delete(id);
  auto it = wait_stop_.find(id);
  if (it != wait_stop_.end()) {
    it->second->Release();
    wait_stop_.erase(it);
  }
}

bool StateManager::WaitStop(const std::string& id, const Context& ctx) {
  std::shared_ptr<Latch> latch;
  {
    std::shared_lock lock(mu_);
    auto it = wait_stop_.find(id);
    if (it != wait_stop_.end()) latch = it->second;
  }
  // Without a latch there is nothing to wait for, as with a record that was only loaded from the
  // store.
  return latch == nullptr || latch->Wait(ctx);
}

void StateManager::WaitStop(const std::string& id) {
  std::shared_ptr<Latch> latch;
  {
    std::shared_lock lock(mu_);
    auto it = wait_stop_.find(id);
    if (it != wait_stop_.end()) latch = it->second;
  }
  // The copied pointer keeps the latch alive after a save or destroy has erased it from the map.
  if (latch) latch->Wait();
}

}  // namespace ow::container
