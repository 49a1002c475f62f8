/*
 * Carries out the host side of bundle assembly, handing loop devices and the bundle configuration
 * to their own helpers and doing the mounts here. Those mounts go through one wrapper over
 * mount(2) that reports only the errno text; MountLayer and MountOverlay put the path in front of
 * it, while MountImage passes it on bare. The class keeps no state between steps, so one shared
 * instance can serve different bundles, and running the steps in order is left to the caller.
 */
#include "internal/pkg/ocibundle/tools/steps.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/pkg/osfs/host.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::tools {

namespace gocompat = ow::lib::gocompat;

namespace {

Result<> Mount(const std::string& source, const std::string& target, const char* type,
               unsigned long flags, const std::string& data) {
  // An empty source or data reaches the kernel as a null pointer, so the bind and remount calls
  // below can pass "" for what they do not use.
  if (::mount(source.empty() ? nullptr : source.c_str(), target.c_str(), type, flags,
              data.empty() ? nullptr : data.c_str()) != 0) {
    return Fail(gocompat::ErrnoText(errno));
  }
  return {};
}

class Host final : public Steps {
 public:
  Result<std::string> MakeDirectory(std::string templ) override {
    // mkdtemp writes the chosen name over the template's trailing XXXXXX in place, so the by-value
    // parameter becomes the result.
    if (::mkdtemp(templ.data()) == nullptr) {
      return Fail("mkdir " + templ + ": " + gocompat::ErrnoText(errno));
    }
    return templ;
  }
  Result<Loop> AttachLoop(int image_fd, const std::string& name, int64_t offset, int64_t size,
                          bool shared) override {
    return CreateLoop(image_fd, name, offset, size, shared);
  }
  Result<ocispec::Generator> Generate(const std::string& bundle_path, specs::Spec* spec) override {
    return GenerateBundleConfig(bundle_path, spec);
  }
  Result<> MountImage(const std::string& device, const std::string& rootfs,
                      const std::string& data) override {
    return Mount(device, rootfs, "squashfs", MS_RDONLY, data);
  }
  Result<> MakeOverlay(const std::string& overlay) override {
    if (auto r = osfs::MakeDir(overlay, 0700); !r) {
      return Fail(Wrap("failed to create " + overlay, r.error()));
    }
    return {};
  }
  Result<> MountLayer(const std::string& overlay, bool tmpfs) override {
    if (tmpfs) {
      if (auto r = Mount("tmpfs", overlay, "tmpfs", 0, "rw,mode=700,uid=0,gid=0,size=65536k"); !r) {
        return Fail(Wrap("failed to mount tmpfs overlay directory " + overlay, r.error()));
      }
      return {};
    }
    if (auto r = Mount(overlay, overlay, nullptr, MS_BIND, ""); !r) {
      return Fail(Wrap("failed to bind " + overlay, r.error()));
    }
    // A bind starts with the per-mount flags of the mount it comes from, such as nosuid, nodev or
    // noexec. Remounting it with no further flags clears them for the layer; if that is refused,
    // the bind made above is detached again.
    if (auto r = Mount("", overlay, nullptr, MS_REMOUNT | MS_BIND, ""); !r) {
      (void)osfs::LazyUnmount(overlay);
      return Fail(Wrap("failed to remount " + overlay, r.error()));
    }
    return {};
  }
  Result<> MountOverlay(const Overlay& overlay) override {
    if (auto r = Mount("overlay", overlay.rootfs, "overlay", 0, overlay.options); !r) {
      return Fail(Wrap("failed to mount " + overlay.path, r.error()));
    }
    return {};
  }
  Result<> Save(const std::string& bundle_path, ocispec::Generator& generator) override {
    return SaveBundleConfig(bundle_path, generator);
  }
};

}  // namespace

std::shared_ptr<Steps> HostSteps() {
  static const std::shared_ptr<Steps> host = std::make_shared<Host>();
  return host;
}

}  // namespace ow::ocibundle::tools
