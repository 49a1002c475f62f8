// The steps of a bundle's assembly that make something on the host, one call each, in the order
// a bundle runs them. The host's own (HostSteps) is the only one the agent uses; the test-only
// agent wraps it with one that fails at a chosen step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/pkg/ocibundle/tools/bundle.h"
#include "internal/pkg/ocibundle/tools/loop.h"
#include "internal/pkg/ocispec/generator.h"
#include "lib/base/error.h"

namespace ow::ocibundle::tools {

class Steps {
 public:
  virtual ~Steps() = default;
  // The bundle's fresh directory, from a mkdtemp template ("directory").
  virtual Result<std::string> MakeDirectory(std::string templ) = 0;
  // A loop device over the image's root partition (see CreateLoop) ("loop").
  virtual Result<Loop> AttachLoop(int image_fd, const std::string& name, int64_t offset,
                                  int64_t size, bool shared) = 0;
  // B/rootfs, B/volumes and the generator (see GenerateBundleConfig) ("generate").
  virtual Result<ocispec::Generator> Generate(const std::string& bundle_path,
                                              specs::Spec* spec) = 0;
  // The image's squashfs from `device` on `rootfs`, read-only ("mount").
  virtual Result<> MountImage(const std::string& device, const std::string& rootfs,
                              const std::string& data) = 0;
  // B/overlay ("overlay-dir").
  virtual Result<> MakeOverlay(const std::string& overlay) = 0;
  // The writable layer in B/overlay: a tmpfs, or B/overlay bound onto itself; on a failure
  // nothing of it stays mounted ("overlay-layer").
  virtual Result<> MountLayer(const std::string& overlay, bool tmpfs) = 0;
  // The overlay on the bundle's rootfs ("overlay-mount").
  virtual Result<> MountOverlay(const Overlay& overlay) = 0;
  // B/config.json (see SaveBundleConfig) ("save").
  virtual Result<> Save(const std::string& bundle_path, ocispec::Generator& generator) = 0;
};

// The steps as the host runs them.
std::shared_ptr<Steps> HostSteps();

}  // namespace ow::ocibundle::tools
