// Per-second sampling of entries by level and message.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/pkg/logger/logger.h"

namespace ow::logger::detail {

// Counts entries per (level, message) in windows of one tick that start with
// the first entry after the previous window ended. Messages are told apart by
// a 64-bit hash; each hash bucket holds a few messages, and only when all of
// them are live does a further message share a count. No allocation after
// construction.
class Sampler {
 public:
  explicit Sampler(const SamplingConfig& config);

  // True when the entry is to be written.
  bool Allow(Level level, std::string_view msg, int64_t now_nanos);

 private:
  static constexpr size_t kGroups = 512;  // per level
  static constexpr size_t kWays = 4;

  // All zero is the empty state: the table comes zeroed from calloc, whose fresh pages stay
  // untouched (and not resident) until a message lands on them.
  struct Slot {
    uint64_t key;  // 0: free
    int64_t reset_at;
    uint64_t count;
  };
  struct Group {
    bool locked;  // taken through std::atomic_ref
    Slot slots[kWays];
  };
  struct Free {
    void operator()(Group* groups) const { std::free(groups); }
  };

  SamplingConfig config_;
  std::unique_ptr<Group[], Free> groups_;
};

}  // namespace ow::logger::detail
