// Whether a transfer has stalled: less than a rate of bytes a second came over the last stall
// time. The window slides, so that after a fast start a stall ends within the stall time of its
// first slow second, not once an average over the whole transfer has dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace ow::lib::registry {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // No stall time or no rate: never stalls.
  StallWatch(std::chrono::seconds stall, std::uint64_t rate) : stall_(stall), rate_(rate) {}

  // What had come by `at`: `progress`, the count the rate is measured on, and `received`, the
  // bytes the peer sent when they can be told apart from it (what tells a drip from silence;
  // without it, a progress of fewer than 256 bytes counts as silence). The stall's text once
  // the last stall time brought less than the rate: "stalled: under R bytes a second came from
  // the registry for Ns", or "no data from the registry for Ns".
  std::optional<std::string> Observe(Clock::time_point at, std::uint64_t progress,
                                     std::optional<std::uint64_t> received = std::nullopt);

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t progress;
    std::optional<std::uint64_t> received;
  };
  std::chrono::seconds stall_;
  std::uint64_t rate_;
  // One sample at most every step: the window's start is known to within one.
  std::deque<Sample> samples_;
};

}  // namespace ow::lib::registry
