// Per-second sampling of entries by level and message.
#pragma once

#include <atomic>
#include <cstdint>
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

  struct Slot {
    uint64_t key = 0;  // 0: free
    int64_t reset_at = 0;
    uint64_t count = 0;
  };
  struct Group {
    std::atomic<bool> locked{false};
    Slot slots[kWays];
  };

  SamplingConfig config_;
  std::unique_ptr<Group[]> groups_;
};

}  // namespace ow::logger::detail
