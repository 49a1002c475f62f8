// The bootstrap container of standalone mode, made at start from the image and runtime
// specification an installer left in the bootstrap directory, and where these files lie.
#pragma once

#include <string>

#include "internal/app/vuzuvivoz/containers.h"
#include "lib/base/error.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::vuzuvivoz {

class Bootstrap {
 public:
  // Below the compute directory `directory`; the container is made by `containers`, which
  // outlives this object.
  Bootstrap(std::string directory, bool standalone, Containers& containers)
      : directory_(std::move(directory)), standalone_(standalone), containers_(containers) {}

  // In standalone mode at start: the bootstrap container, when its image is there.
  Result<> Run();
  Result<void> BootstrapInfo(const ContextPtr& ctx, const api::Empty& request,
                             gen::BootstrapInfoResponse& reply);

 private:
  std::string bootstrapDir() const;
  std::string bootstrapImage() const;
  std::string bootstrapConfig() const;

  const std::string directory_;
  const bool standalone_;
  Containers& containers_;
};

}  // namespace ow::vuzuvivoz
