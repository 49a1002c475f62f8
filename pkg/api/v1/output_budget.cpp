#include "pkg/api/v1/output_budget.h"

#include <algorithm>
#include <unordered_map>

namespace ow::api::v1 {

std::shared_ptr<OutputBudget::Account> OutputBudget::Open(std::function<void()> cut, bool paced,
                                                          Clock::time_point now) {
  auto a = std::make_shared<Account>();
  a->cut_ = std::move(cut);
  a->paced_ = paced;
  a->waiting_since_ = now.time_since_epoch().count();
  std::lock_guard lock(mu_);
  a->index_ = accounts_.size();
  accounts_.push_back(a);
  return a;
}

void OutputBudget::Close(const std::shared_ptr<Account>& a) {
  Release(*a, a->OwnHeld());
  HoldInput(*a, 0);
  std::lock_guard lock(mu_);
  if (a->index_ >= accounts_.size() || accounts_[a->index_] != a) return;
  accounts_[a->index_] = accounts_.back();
  accounts_[a->index_]->index_ = a->index_;
  accounts_.pop_back();
}

void OutputBudget::Charge(Account& a, size_t n, Clock::time_point now) { add(a, n, n, now); }

void OutputBudget::ChargeShared(Account& a, const SharedChunk& chunk, size_t n,
                                Clock::time_point now) {
  a.shared_held_.fetch_add(n, std::memory_order_relaxed);
  if (chunk.Source() != nullptr) a.source_.store(chunk.Source(), std::memory_order_relaxed);
  add(a, n, chunk.Hold() ? n : 0, now);
}

void OutputBudget::ReleaseShared(Account& a, const SharedChunk& chunk, size_t n) {
  a.shared_held_.fetch_sub(n, std::memory_order_relaxed);
  a.held_.fetch_sub(n, std::memory_order_relaxed);
  if (chunk.LetGo()) total_.fetch_sub(n, std::memory_order_relaxed);
}

void OutputBudget::add(Account& a, size_t n, size_t counted, Clock::time_point now) {
  // A call that held nothing is behind from this byte on: one whose client took all it had, or
  // whose first message is not yet on its way, has not fallen behind.
  if (a.held_.fetch_add(n, std::memory_order_relaxed) == 0 && n > 0) {
    a.waiting_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  if (total_.fetch_add(counted, std::memory_order_relaxed) + counted <= limit_) return;
  std::vector<std::shared_ptr<Account>> going;
  {
    std::lock_guard lock(mu_);
    going = chooseLocked(now);
  }
  for (const auto& g : going) {
    if (g->cut_) g->cut_();
  }
}

std::vector<std::shared_ptr<OutputBudget::Account>> OutputBudget::chooseLocked(
    Clock::time_point now) {
  std::vector<std::shared_ptr<Account>> going;
  const Clock::rep recent = (now - kTakingClient).time_since_epoch().count();
  auto source = [](const Account* a) {
    return a->SharedHeld() > 0 ? a->source_.load(std::memory_order_relaxed) : nullptr;
  };
  // Of each source's shared bytes: the most one call that stays holds (they stay, whoever
  // goes), and the most one call that goes holds.
  struct Source {
    size_t staying = 0, going = 0;
    // The most one of its candidates holds, which stays until they go (all at once).
    size_t waiting = 0;
    bool cut = false;
  };
  std::unordered_map<const void*, Source> sources;
  size_t leaving = 0;
  std::vector<Account*> candidates;
  for (const auto& x : accounts_) {
    const size_t held = x->Held();
    const void* from = source(x.get());
    if (x->Cutting()) {
      leaving += x->OwnHeld() + x->InputHeld();
      if (from != nullptr) sources[from].going = std::max(sources[from].going, x->SharedHeld());
      continue;
    }
    const Clock::rep took = x->took_.load(std::memory_order_relaxed);
    // One that took a message within the last second is never cut; nor is one that has taken
    // before and took all it had until less than a second ago.
    const bool output_stalled =
        held > 0 && !x->paced_ && took < recent &&
        !(took != 0 && x->waiting_since_.load(std::memory_order_relaxed) >= recent);
    // Input its process took none of for a second.
    const bool input_stalled =
        x->InputHeld() > 0 && x->input_since_.load(std::memory_order_relaxed) < recent;
    if (output_stalled || input_stalled) {
      candidates.push_back(x.get());
      if (from != nullptr) sources[from].waiting = std::max(sources[from].waiting, x->SharedHeld());
    } else if (from != nullptr) {
      sources[from].staying = std::max(sources[from].staying, x->SharedHeld());
    }
  }
  // What of the sources' shared bytes goes with the calls going.
  auto shared_leaving = [&] {
    size_t n = 0;
    for (const auto& [from, s] : sources) {
      const size_t stays = std::max(s.staying, s.cut ? 0 : s.waiting);
      n += s.going - std::min(s.going, stays);
    }
    return n;
  };
  const size_t total = total_.load(std::memory_order_relaxed);
  auto fits = [&] { return total - std::min(total, leaving + shared_leaving()) <= limit_; };
  if (fits()) return going;
  // Longest without taking first: since it last took a message, or since it had one to take if
  // that came later; of those alike, the one holding most.
  auto idle_since = [recent](const Account* a) {
    Clock::rep since = std::max(a->took_.load(std::memory_order_relaxed),
                                a->waiting_since_.load(std::memory_order_relaxed));
    if (a->InputHeld() > 0) {
      const Clock::rep input = a->input_since_.load(std::memory_order_relaxed);
      if (input < recent && (a->Held() == 0 || input < since)) since = input;
    }
    return since;
  };
  std::sort(candidates.begin(), candidates.end(), [&](const Account* l, const Account* r) {
    const auto li = idle_since(l), ri = idle_since(r);
    if (li != ri) return li < ri;
    return l->Held() > r->Held();
  });
  auto cut = [&](Account* c) {
    c->cutting_ = true;
    leaving += c->OwnHeld() + c->InputHeld();
    if (const void* from = source(c)) {
      sources[from].going = std::max(sources[from].going, c->SharedHeld());
    }
    going.push_back(accounts_[c->index_]);
  };
  for (Account* c : candidates) {
    if (fits()) break;
    if (c->Cutting()) continue;
    cut(c);
    // What it shares goes only with the other holders: those that take nothing go with it.
    if (const void* from = source(c)) {
      for (Account* other : candidates) {
        if (!other->Cutting() && source(other) == from) cut(other);
      }
      sources[from].cut = true;
    }
  }
  return going;
}

void OutputBudget::Release(Account& a, size_t n) {
  if (n == 0) return;
  a.held_.fetch_sub(n, std::memory_order_relaxed);
  total_.fetch_sub(n, std::memory_order_relaxed);
}

void OutputBudget::Took(Account& a, size_t /*bytes*/, Clock::time_point now) {
  // Whatever its size: a client whose transport takes only what it reads takes a few tens of
  // KiB at a time, and one that reads nothing stops being written to within its windows.
  a.took_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void OutputBudget::HoldInput(Account& a, size_t bytes, Clock::time_point now) {
  const size_t was = a.input_.exchange(bytes, std::memory_order_relaxed);
  if (bytes == was) return;
  // The process took some (or none waited before): it is not stuck since now.
  if (was == 0 || bytes < was) {
    a.input_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  if (bytes < was) {
    total_.fetch_sub(was - bytes, std::memory_order_relaxed);
    return;
  }
  const size_t more = bytes - was;
  if (total_.fetch_add(more, std::memory_order_relaxed) + more <= limit_) return;
  std::vector<std::shared_ptr<Account>> going;
  {
    std::lock_guard lock(mu_);
    going = chooseLocked(now);
  }
  for (const auto& g : going) {
    if (g->cut_) g->cut_();
  }
}

void OutputBudget::Waiting(Account& a, Clock::time_point now) {
  a.waiting_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace ow::api::v1
