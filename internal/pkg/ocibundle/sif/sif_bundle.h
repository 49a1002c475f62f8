// The bundle of a container made from a SIF image: the image's squashfs root partition mounted
// read-only from a loop device on B/rootfs, a writable overlay over it, the injectors run, and
// the specification saved as B/config.json.
#pragma once

#include <memory>
#include <string>

#include "internal/pkg/ocibundle/bundle.h"
#include "internal/pkg/ocibundle/tools/bundle.h"
#include "internal/pkg/ocibundle/tools/steps.h"
#include "lib/base/error.h"

namespace ow::ocibundle::sif {

// Makes the bundle for `image_path` in the existing directory `bundle_path` (both made
// absolute; an empty image path stays empty). Nothing on disk is touched.
// The assembly runs through `steps`; `last_edit` edits the specification after
// the injectors, before config.json is written (a failure of its own comes back unchanged).
Result<std::unique_ptr<Bundle>> New(const std::string& image_path, const std::string& bundle_path,
                                    bool tmpfs_overlay,
                                    std::shared_ptr<tools::Steps> steps = tools::HostSteps(),
                                    tools::SpecEdit last_edit = {});

}  // namespace ow::ocibundle::sif
