// The file-system work of a bundle made from an image: its directories and config.json, the
// writable overlay over the read-only image root (with the injector chain run while the
// writable layer is still bare), and taking it all down again.
//
// Layout of a bundle B: B/rootfs (0700), B/volumes (0755), B/config.json (0600), B/overlay
// (0700, a tmpfs or a bind onto itself), and in it top (0755) for a read-only root or upper
// (0755) and work (0700) for a writable one.
#pragma once

#include <functional>
#include <string>

#include "internal/pkg/ocibundle/bundle.h"
#include "internal/pkg/ocispec/generator.h"
#include "lib/base/error.h"
#include "lib/base/rollback.h"

namespace ow::ocibundle::tools {

class Steps;

// The owner's last edits of the specification, made after the injectors and before config.json
// is written.
using SpecEdit = std::function<Result<>(specs::Spec& spec)>;

// Makes B/rootfs (and missing parents, 0700) and B/volumes and a generator over `spec` (or a
// new one) whose root path is B/rootfs.
Result<ocispec::Generator> GenerateBundleConfig(const std::string& bundle_path, specs::Spec* spec);
// Writes B/config.json.
Result<> SaveBundleConfig(const std::string& bundle_path, ocispec::Generator& generator);
// Removes B/volumes, the directory B/rootfs (which must be unmounted), B/config.json, the files
// the injectors staged in B, and B itself. A B that still holds something else stays.
Result<> DeleteBundle(const std::string& bundle_path);
// B/overlay with its writable layer, not yet mounted on the bundle's rootfs. Dropped before
// MountOverlay succeeds, it leaves no B/overlay and nothing mounted on it.
struct Overlay {
  std::string path;      // B/overlay
  std::string rootfs;    // where it is mounted
  std::string writable;  // the layer the injectors stage their files in
  std::string options;   // of the overlay mount
  Rollback undo;
};
// Builds the writable layer through `steps`.
Result<Overlay> CreateOverlay(Bundle& bundle, bool tmpfs_overlay, Steps& steps);
// Runs the injector chain while the writable layer is still bare (before MountOverlay).
Result<> RunInjectors(Bundle& bundle, const Overlay& overlay, const Injectors& injectors);
// Mounts the overlay on the bundle's rootfs; from then on it is DeleteOverlay's to remove.
Result<> MountOverlay(Overlay& overlay, Steps& steps);
// Unmounts the overlay from B/rootfs and B/overlay and removes B/overlay.
Result<> DeleteOverlay(const std::string& bundle_path);

// Whether SELinux is on (its file system is mounted).
bool SELinuxEnabled();

}  // namespace ow::ocibundle::tools
