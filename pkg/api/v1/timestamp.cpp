/*
 * Splits a system clock time into the whole seconds and nanosecond remainder of a protobuf
 * timestamp.
 */
#include "pkg/api/v1/timestamp.h"

namespace ow::api::v1 {

google::protobuf::Timestamp TimestampFromTime(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  // Rounding down keeps the remainder non-negative: -0.25 s becomes second -1 plus 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds.count());
  ts.set_nanos(static_cast<int32_t>(nanos.count()));
  return ts;
}

}  // namespace ow::api::v1
