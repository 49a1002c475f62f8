/*
 * Decides which log entries get written by counting repeats in a fixed hash table. Allow picks a
 * group within the level's share of the table, then finds or claims a slot under that group's own
 * spin lock. The count it takes away decides after the lock is released.
 */
#include "internal/pkg/logger/sampler.h"

#include <functional>
#include <new>

namespace ow::logger::detail {
namespace {

void Lock(std::atomic_ref<bool> flag) {
  while (flag.exchange(true, std::memory_order_acquire)) {
    while (flag.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

}  // namespace

Sampler::Sampler(const SamplingConfig& config)
    : config_(config),
      groups_(static_cast<Group*>(std::calloc(kGroups * kLevelCount, sizeof(Group)))) {
  if (!groups_) throw std::bad_alloc();
}

bool Sampler::Allow(Level level, std::string_view msg, int64_t now_nanos) {
  uint64_t key = std::hash<std::string_view>{}(msg);
  // Key 0 marks a free slot, so a message hashing to 0 is counted under 1.
  if (key == 0) key = 1;
  Group& group = groups_[static_cast<size_t>(level) * kGroups + ((key ^ (key >> 29)) % kGroups)];

  std::atomic_ref<bool> locked(group.locked);
  Lock(locked);
  Slot* slot = nullptr;
  for (Slot& s : group.slots) {
    if (s.key == key) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    for (Slot& s : group.slots) {
      if (s.key == 0 || s.reset_at <= now_nanos) {
        slot = &s;
        slot->key = key;
        slot->reset_at = now_nanos;  // starts a window below
        break;
      }
    }
  }
  if (slot == nullptr) slot = &group.slots[0];
  uint64_t n;
  if (now_nanos >= slot->reset_at) {
    slot->count = n = 1;
    slot->reset_at = now_nanos + config_.tick.count();
  } else {
    n = ++slot->count;
  }
  locked.store(false, std::memory_order_release);

  if (n <= config_.initial) return true;
  // With initial 100 and thereafter 10, entries 1 to 100 pass, then 110, 120 and so on; thereafter
  // 0 drops the rest of the window and must be ruled out before the modulo.
  return config_.thereafter != 0 && (n - config_.initial) % config_.thereafter == 0;
}

}  // namespace ow::logger::detail
