#pragma once

#include <chrono>

#include <google/protobuf/timestamp.pb.h>

namespace ow::api::v1 {

// Unix seconds (rounded down, also before 1970) and the nanoseconds within that second.
google::protobuf::Timestamp TimestampFromTime(std::chrono::system_clock::time_point t);

}  // namespace ow::api::v1
