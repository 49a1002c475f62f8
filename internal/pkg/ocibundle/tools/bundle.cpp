/*
 * Builds and removes the directories, configuration file and overlay of an image's bundle.
 * GenerateBundleConfig comes first; once the image is mounted on rootfs, CreateOverlay prepares a
 * writable layer, RunInjectors fills it, and MountOverlay puts it over rootfs. Until that mount
 * succeeds the Overlay's own rollback owns the layer; afterwards DeleteOverlay must take it off,
 * and DeleteBundle removes what is left once rootfs is unmounted.
 */
#include "internal/pkg/ocibundle/tools/bundle.h"

#include <unistd.h>

#include <cerrno>

#include "internal/pkg/ocibundle/tools/steps.h"
#include "internal/pkg/osfs/host.h"
#include "lib/base/rollback.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::tools {

namespace gocompat = ow::lib::gocompat;

namespace {

// Files the injectors stage directly in the bundle directory.
constexpr std::string_view kStagedFiles[] = {"passwd", "group",       "hostname",
                                             "hosts",  "resolv.conf", "script"};

}  // namespace

// Looks for the file and does not read it, so permissive mode counts as on.
bool SELinuxEnabled() { return ::access("/sys/fs/selinux/enforce", F_OK) == 0; }

Result<ocispec::Generator> GenerateBundleConfig(const std::string& bundle_path, specs::Spec* spec) {
  const std::string rootfs = bundle_path + "/rootfs";
  const std::string volumes = bundle_path + "/volumes";
  // Also makes a missing bundle directory, which the plain MakeDir below relies on.
  if (auto r = osfs::MakeDirAll(rootfs, 0700); !r) {
    return Fail(Wrap("failed to create " + rootfs, r.error()));
  }
  if (auto r = osfs::MakeDir(volumes, 0755); !r) {
    return Fail(Wrap("failed to create " + volumes, r.error()));
  }
  auto g = ocispec::Generator::New(spec);
  g.SetRootPath(rootfs);
  return g;
}

Result<> SaveBundleConfig(const std::string& bundle_path, ocispec::Generator& generator) {
  return generator.SaveToFile(bundle_path + "/config.json");
}

Result<> DeleteBundle(const std::string& bundle_path) {
  if (auto r = osfs::RemoveAllOneFilesystem(bundle_path + "/volumes"); !r) {
    return Fail(Wrap("failed to delete volumes directory", r.error()));
  }
  const std::string rootfs = bundle_path + "/rootfs";
  // A missing directory is passed over, so a bundle made just in part can be deleted too. Unlike a
  // recursive removal, rmdir fails on a mount point or a filled directory and so cannot delete
  // image files.
  if (::rmdir(rootfs.c_str()) != 0 && errno != ENOENT) {
    return Fail("failed to delete rootfs directory: remove " + rootfs + ": " +
                gocompat::ErrnoText(errno));
  }
  const std::string config = bundle_path + "/config.json";
  if (::unlink(config.c_str()) != 0 && errno != ENOENT) {
    return Fail("failed to delete config.json file: remove " + config + ": " +
                gocompat::ErrnoText(errno));
  }
  // The injectors' staged files belong to the bundle too; without their removal every bundle
  // directory would outlive its container.
  for (auto name : kStagedFiles) {
    const std::string staged = bundle_path + "/" + std::string(name);
    if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
      return Fail("failed to delete " + staged + ": " + gocompat::ErrnoText(errno));
    }
  }
  // POSIX lets rmdir report a filled directory as ENOTEMPTY or EEXIST; either leaves the directory
  // in place without an error.
  if (::rmdir(bundle_path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    return Fail("failed to delete bundle " + bundle_path + " directory: remove " + bundle_path +
                ": " + gocompat::ErrnoText(errno));
  }
  return {};
}

Result<Overlay> CreateOverlay(Bundle& bundle, bool tmpfs_overlay, Steps& steps) {
  const std::string overlay = bundle.Path() + "/overlay";
  if (auto r = steps.MakeOverlay(overlay); !r) return std::unexpected(r.error());
  Rollback undo;
  // Captured by value, since the rollback moves into the returned Overlay and outlives this
  // function's locals.
  undo.Add("remove overlay", [overlay] { (void)osfs::RemoveAllOneFilesystem(overlay); });
  if (auto r = steps.MountLayer(overlay, tmpfs_overlay); !r) return std::unexpected(r.error());
  undo.Add("unmount overlay", [overlay] { (void)osfs::LazyUnmount(overlay); });

  const std::string rootfs = bundle.Rootfs();
  auto spec = bundle.RuntimeConfig();
  const bool readonly = spec && spec->root && spec->root->readonly;
  std::string options;
  std::string writable;
  if (readonly) {
    writable = overlay + "/top";
    if (auto r = osfs::MakeDir(writable, 0755); !r) {
      return Fail(Wrap("failed to create " + writable, r.error()));
    }
    // Two lower layers and no upper one make a read-only overlay; the leftmost is on top, so files
    // staged in B/overlay/top hide those of B/rootfs.
    options = "lowerdir=" + writable + ":" + rootfs;
  } else {
    writable = overlay + "/upper";
    // Overlayfs wants the work directory empty and on the same file system as the upper one; both
    // lie in B/overlay.
    const std::string work = overlay + "/work";
    if (auto r = osfs::MakeDir(writable, 0755); !r) {
      return Fail(Wrap("failed to create " + writable, r.error()));
    }
    if (auto r = osfs::MakeDir(work, 0700); !r) {
      return Fail(Wrap("failed to create " + work, r.error()));
    }
    options = "lowerdir=" + rootfs + ",upperdir=" + writable + ",workdir=" + work;
  }
  if (SELinuxEnabled() && spec && spec->linux && !spec->linux->mount_label.empty()) {
    // Quoted for the commas a label's categories may hold, which would otherwise split the
    // options.
    options += ",context=" + gocompat::Quote(spec->linux->mount_label);
  }

  Overlay made;
  made.path = overlay;
  made.rootfs = rootfs;
  made.writable = std::move(writable);
  made.options = std::move(options);
  made.undo = std::move(undo);
  return made;
}

Result<> RunInjectors(Bundle& bundle, const Overlay& overlay, const Injectors& injectors) {
  if (injectors.empty()) return {};
  auto chain = SpecInjector::New(bundle, overlay.writable);
  if (!chain) return Fail(Wrap("while initializing OCI spec injector", chain.error()));
  if (auto r = chain->Inject(injectors); !r) {
    return Fail(Wrap("while running injectors", r.error()));
  }
  return {};
}

Result<> MountOverlay(Overlay& overlay, Steps& steps) {
  // On failure the undo stays armed, so dropping the Overlay still unmounts and removes the layer.
  if (auto r = steps.MountOverlay(overlay); !r) return r;
  overlay.undo.Commit();
  return {};
}

Result<> DeleteOverlay(const std::string& bundle_path) {
  const std::string rootfs = bundle_path + "/rootfs";
  const std::string overlay = bundle_path + "/overlay";
  // Detaches the overlay, which lies on top; a squashfs mounted below it on rootfs stays for the
  // caller to take off. This comes first because the overlay uses directories inside B/overlay.
  if (auto r = osfs::LazyUnmount(rootfs); !r)
    return Fail(Wrap("failed to unmount " + rootfs, r.error()));
  if (auto r = osfs::LazyUnmount(overlay); !r) {
    return Fail(Wrap("failed to unmount " + overlay, r.error()));
  }
  if (auto r = osfs::RemoveAllOneFilesystem(overlay); !r) {
    return Fail(Wrap("failed to remove " + overlay, r.error()));
  }
  return {};
}

}  // namespace ow::ocibundle::tools
