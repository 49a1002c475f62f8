#include "lib/registry/stall.h"

#include <algorithm>

namespace ow::lib::registry {

std::optional<std::string> StallWatch::Observe(Clock::time_point at, std::uint64_t progress,
                                               std::optional<std::uint64_t> received) {
  if (stall_.count() <= 0 || rate_ == 0) return std::nullopt;
  constexpr auto kStep = std::chrono::milliseconds(100);
  // A sample is taken at most every step and never moved later: what came by the window's
  // start is never overstated, so a transfer that keeps the rate is never ended.
  if (samples_.empty() || at - samples_.back().at >= kStep) {
    samples_.push_back({at, progress, received});
  }
  // The window starts at the newest sample that is at least the stall time old.
  while (samples_.size() > 1 && at - samples_[1].at >= stall_) samples_.pop_front();
  const Sample& first = samples_.front();
  if (at - first.at < stall_) return std::nullopt;
  const std::uint64_t came = progress - std::min(progress, first.progress);
  if (came >= rate_ * static_cast<std::uint64_t>(stall_.count())) return std::nullopt;
  const std::string stall = std::to_string(stall_.count()) + "s";
  const bool any = received && first.received ? *received > *first.received : came >= 256;
  if (!any) return "no data from the registry for " + stall;
  return "stalled: under " + std::to_string(rate_) + " bytes a second came from the registry for " +
         stall;
}

}  // namespace ow::lib::registry
