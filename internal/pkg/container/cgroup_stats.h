// Statistics of a container read from its cgroup files (crun has no statistics command),
// under cgroup v1 (one hierarchy per controller, wherever /proc/self/mountinfo says it is
// mounted) or v2.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::container {

// Fills `stats` from the cgroup of `cgroups_path` (for a member of a group lease made as the
// group's container, "/orbweave/<g>/<g>", the group's); fails when none could be read.
Result<> ReadCgroupStats(const std::string& cgroups_path,
                         orbweave::api::v1::ContainerStatResponse& stats);

}  // namespace ow::container
