/*
 * Keeps outgoing messages in an ordered set and hands them out in batches that fit a byte budget.
 * Queueing a message first finishes those it replaces, found by name or through Invalidates.
 * GetBroadcasts takes the best fitting items, counts a transmission for each and puts back those
 * still under the retransmit limit. The set owns its items through raw pointers, with a name index
 * beside it; DeleteItem and AddItem change both and expect mu_ to be held.
 */
#include "lib/memberlist/queue.h"

#include <limits>

#include "lib/memberlist/suspicion.h"

namespace ow::lib::memberlist {

// Fewest transmits first; then the longest message; then the newest.
bool TransmitLimitedQueue::Less::operator()(const Item* a, const Item* b) const {
  if (a->transmits != b->transmits) return a->transmits < b->transmits;
  if (a->msg_len != b->msg_len) return a->msg_len > b->msg_len;
  return a->id > b->id;
}

// Frees the items without calling Finished, unlike Reset and Prune.
TransmitLimitedQueue::~TransmitLimitedQueue() {
  for (Item* item : items_) delete item;
}

// Unlinks the item but does not free it. Must run before transmits changes or the item is deleted,
// because erase finds it by comparing its fields.
void TransmitLimitedQueue::DeleteItem(Item* item) {
  items_.erase(item);
  if (!item->name.empty()) by_name_.erase(item->name);
  if (items_.empty()) id_gen_ = 0;
}

void TransmitLimitedQueue::AddItem(Item* item) {
  items_.insert(item);
  if (!item->name.empty()) by_name_[item->name] = item;
}

void TransmitLimitedQueue::QueueBroadcast(std::shared_ptr<Broadcast> b) {
  std::lock_guard lock(mu_);
  id_gen_ = id_gen_ == std::numeric_limits<int64_t>::max() ? 1 : id_gen_ + 1;
  auto* item =
      new Item{0, static_cast<int64_t>(b->Message().size()), id_gen_, b, std::string(b->Name())};
  bool unique = item->name.empty() && b->Unique();
  if (!item->name.empty()) {
    if (auto it = by_name_.find(item->name); it != by_name_.end()) {
      Item* old = it->second;
      // Finished runs with mu_ held, so it must not call back into this queue: std::mutex is not
      // recursive.
      old->b->Finished();
      DeleteItem(old);
      delete old;
    }
  } else if (!unique) {
    // Collected first, since erasing inside the loop would invalidate its iterator.
    std::vector<Item*> remove;
    for (Item* cur : items_) {
      if (!cur->name.empty() || cur->b->Unique()) continue;
      if (b->Invalidates(*cur->b)) {
        cur->b->Finished();
        remove.push_back(cur);
      }
    }
    for (Item* cur : remove) {
      DeleteItem(cur);
      delete cur;
    }
  }
  AddItem(item);
}

std::vector<Bytes> TransmitLimitedQueue::GetBroadcasts(int overhead, int limit) {
  std::lock_guard lock(mu_);
  std::vector<Bytes> to_send;
  if (items_.empty()) return to_send;
  int transmit_limit = RetransmitLimit(retransmit_mult_, num_nodes_());
  int bytes_used = 0;
  std::vector<Item*> reinsert;
  int min_tr = (*items_.begin())->transmits;
  int max_tr = (*items_.rbegin())->transmits;
  for (int transmits = min_tr; transmits <= max_tr;) {
    int64_t free = static_cast<int64_t>(limit) - bytes_used - overhead;
    if (free <= 0) break;
    // The first item at this transmit count whose message fits: the largest that fits.
    Item pivot{transmits, free, std::numeric_limits<int64_t>::max(), nullptr, {}};
    // The maximal id puts the pivot ahead of equally long items, so a message of exactly `free`
    // bytes is still found.
    auto it = items_.lower_bound(&pivot);
    if (it == items_.end() || (*it)->transmits != transmits) {
      ++transmits;
      continue;
    }
    Item* keep = *it;
    auto msg = keep->b->Message();
    bytes_used += overhead + static_cast<int>(msg.size());
    to_send.emplace_back(msg.begin(), msg.end());
    DeleteItem(keep);
    // With a limit of 2, the first send (0 + 1) keeps the item and the second (1 + 1) retires it.
    if (keep->transmits + 1 >= transmit_limit) {
      keep->b->Finished();
      delete keep;
    } else {
      ++keep->transmits;
      reinsert.push_back(keep);
    }
  }
  // Done after the loop, or an item with its raised count could be picked twice in one batch.
  for (Item* item : reinsert) AddItem(item);
  return to_send;
}

size_t TransmitLimitedQueue::NumQueued() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void TransmitLimitedQueue::Reset() {
  std::lock_guard lock(mu_);
  for (Item* item : items_) {
    item->b->Finished();
    delete item;
  }
  items_.clear();
  by_name_.clear();
  id_gen_ = 0;
}

void TransmitLimitedQueue::Prune(size_t max_retain) {
  std::lock_guard lock(mu_);
  while (items_.size() > max_retain) {
    Item* item = *items_.rbegin();
    item->b->Finished();
    DeleteItem(item);
    delete item;
  }
}

}  // namespace ow::lib::memberlist
