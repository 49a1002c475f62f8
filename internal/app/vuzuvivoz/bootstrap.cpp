// The bootstrap container of standalone mode, made at start from the image and runtime
// specification an installer left in the bootstrap directory, and where these files lie.
#include <sys/stat.h>

#include <string>

#include "internal/app/vuzuvivoz/bootstrap.h"
#include "internal/pkg/logger/logger.h"
#include "lib/base/fs.h"
#include "pkg/config/config.h"
#include "pkg/config/directories.h"

namespace ow::vuzuvivoz {

namespace {
// Run passes this as the lease id of its create request and BootstrapInfo reports it as the
// container id, so both calls must keep using the same text.
constexpr char kBootstrapID[] = "bootstrap";
}

std::string Bootstrap::bootstrapDir() const { return directory_ + "/bootstrap"; }
// With a directory_ of "/data" this is "/data/bootstrap/bootstrap.sif"; Run looks for the image at
// the same path that BootstrapInfo reports.
std::string Bootstrap::bootstrapImage() const { return bootstrapDir() + "/bootstrap.sif"; }
std::string Bootstrap::bootstrapConfig() const { return bootstrapDir() + "/bootstrap-config.json"; }

Result<> Bootstrap::Run() {
  struct stat st {};
  // No image is a normal start: any stat failure ends here as success, with nothing created.
  if (::stat(bootstrapImage().c_str(), &st) != 0) return {};
  // An unreadable specification is only logged and still counts as success, unlike a failed create
  // or process start below, which goes back to the caller.
  auto config = ReadFile(bootstrapConfig());
  if (!config) {
    logger::GetLogger().Warn("could not load bootstrap container configuration",
                             logger::Err(config.error()));
    return {};
  }
  gen::ContainerCreateRequest request;
  request.set_lease_id(kBootstrapID);
  request.mutable_image()->set_path(bootstrapImage());
  request.set_oci_spec(std::move(*config));
  logger::GetLogger().Debug("Starting bootstrap container");
  auto c = containers_.Create(Context::Background(), request);
  if (!c) return Fail("failed to create bootstrap container: " + c.error().Text());
  if (auto r = containers_.Processes().StartContainerProcess(**c); !r) {
    return Fail("failed to start bootstrap process: " + r.error().Text());
  }
  return {};
}

Result<void> Bootstrap::BootstrapInfo(const ContextPtr&, const api::Empty&,
                                      gen::BootstrapInfoResponse& reply) {
  // Refused before any field is set. The paths in the reply are only computed, so they are named
  // even when no file lies there.
  if (!standalone_) return Fail("bootstrap is only available in standalone mode");
  reply.set_container_id(kBootstrapID);
  reply.set_bootstrap_dir(bootstrapDir());
  reply.set_bootstrap_config(bootstrapConfig());
  reply.set_bootstrap_image(bootstrapImage());
  reply.set_compute_dir(directory_);
  reply.set_image_dir(config::GetServiceImageDirectory());
  reply.set_home_config_dir(config::orbweaveHomeConfigDirectory.Path());
  return {};
}

}  // namespace ow::vuzuvivoz
