// The standard collectors every process serves.
#pragma once

#include <memory>
#include <string_view>

#include <prometheus/collectable.h>

namespace ow::observability {

// "go_build_info": one gauge of value 1 labelled with the program's module
// path, version and checksum. The name is the one scrapers of the platform
// already know from the metrics library it was first built with.
inline constexpr std::string_view kBuildInfoName = "go_build_info";
inline constexpr std::string_view kModulePath = "orbweave";
std::shared_ptr<prometheus::Collectable> NewBuildInfoCollector();

// The standard process metrics of this process, read from /proc at every
// collection: "process_cpu_seconds_total", "process_open_fds",
// "process_max_fds", "process_virtual_memory_bytes",
// "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
// "process_start_time_seconds". A value that cannot be read is left out.
std::shared_ptr<prometheus::Collectable> NewProcessCollector();

}  // namespace ow::observability
