/*
 * Turns a SIF image into a container bundle and takes it down again. New makes the paths absolute
 * and hands them to a SifBundle. Its Create checks the request and the image, attaches the root
 * partition to a loop device, mounts it on rootfs, lays the overlay over it once the injectors
 * have filled the writable layer, and saves the specification last. The injectors reach the image
 * configuration and the specification through the bundle, so both are set before they run. Delete
 * undoes a finished bundle.
 */
#include "internal/pkg/ocibundle/sif/sif_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/pkg/ocibundle/tools/bundle.h"
#include "internal/pkg/ocibundle/tools/loop.h"
#include "internal/pkg/ocibundle/tools/steps.h"
#include "internal/pkg/osfs/host.h"
#include "lib/base/rollback.h"
#include "lib/gocompat/gocompat.h"
#include "lib/sif/sif.h"

namespace ow::ocibundle::sif {

namespace gocompat = ow::lib::gocompat;
namespace libsif = ow::lib::sif;

namespace {

// Used when the request names no mount label; it then labels files and the bundle directory, but
// gives the mounts no context option.
constexpr char kDefaultLabel[] = "system_u:object_r:container_file_t:s0";
constexpr char kConfigObject[] = "oci-config.json";

Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(ec.message());
  return gocompat::CleanPath(abs.string());
}

// The thread's SELinux file-creation context; "" resets it.
Result<> SetFSCreate(const std::string& label) {
  // The attribute belongs to the calling thread, so setting it, creating the files and resetting
  // it must all happen on one thread.
  int fd = ::open("/proc/thread-self/attr/fscreate", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open /proc/thread-self/attr/fscreate: " + gocompat::ErrnoText(errno));
  ssize_t n = ::write(fd, label.data(), label.size());
  int err = errno;
  ::close(fd);
  // A failed write counts only when a label was to be set; a failed reset is passed over.
  if (n < 0 && !label.empty()) {
    return Fail("write /proc/thread-self/attr/fscreate: " + gocompat::ErrnoText(err));
  }
  return {};
}

class SifBundle final : public Bundle {
 public:
  SifBundle(std::string image, std::string bundle_path, bool tmpfs_overlay,
            std::shared_ptr<tools::Steps> steps, tools::SpecEdit last_edit)
      : image_(std::move(image)),
        bundle_path_(std::move(bundle_path)),
        tmpfs_overlay_(tmpfs_overlay),
        steps_(std::move(steps)),
        last_edit_(std::move(last_edit)) {}

  Result<> Create(std::shared_ptr<specs::Spec> spec, const Injectors& injectors) override;
  Result<> Delete() override;
  const ImageConfig& GetImageConfig() const override { return img_config_; }
  std::string ImagePath() const override { return image_; }
  std::string Path() const override { return bundle_path_; }
  std::string Rootfs() const override { return bundle_path_ + "/rootfs"; }
  std::shared_ptr<specs::Spec> RuntimeConfig() const override { return runtime_config_; }
  std::string Volumes() const override { return bundle_path_ + "/volumes"; }

 private:
  Result<> ReadImageConfig(const libsif::Image& image);

  std::string image_;
  std::string bundle_path_;
  // The caller's own object, not a copy: what the injectors and last_edit_ change shows up there
  // too. Null until Create.
  std::shared_ptr<specs::Spec> runtime_config_;
  ImageConfig img_config_;
  bool tmpfs_overlay_;
  std::shared_ptr<tools::Steps> steps_;
  tools::SpecEdit last_edit_;
};

Result<> SifBundle::ReadImageConfig(const libsif::Image& image) {
  auto object = image.FindByName(kConfigObject);
  if (!object) {
    // An image without the object gets a default configuration and can still become a bundle; any
    // other lookup failure ends the creation.
    if (object.error().Is(libsif::kErrObjectNotFound)) {
      img_config_ = ImageConfig{};
      return {};
    }
    return Fail(Wrap("failed to read oci-config.json section", object.error()));
  }
  // Refused from the descriptor's size, before a byte of it is read.
  if (object->size > 0) {
    // The cast is made for positive sizes alone, as a negative one would turn into a huge number;
    // zero and negative sizes go on to ReadData, which is given the same bound.
    if (auto r = CheckImageConfigSize(static_cast<uint64_t>(object->size)); !r) {
      return Fail(Wrap("failed to read oci-config.json section", r.error()));
    }
  }
  auto data = image.ReadData(*object, kMaxImageConfigBytes);
  if (!data) {
    return Fail(Wrap("failed to read oci-config.json section", data.error()));
  }
  auto config = ImageConfigFromJson(*data);
  if (!config) return Fail(Wrap("failed to decode oci-config.json", config.error()));
  img_config_ = std::move(*config);
  return {};
}

// Up to and including the loop device, a failure leaves the bundle directory as it was; once the
// clean-up is registered, a failure removes the directory as well. Locals are destroyed in reverse
// order, which matters here: an overlay made but not mounted goes first, then the clean-up runs,
// and the loop descriptor closes last.
Result<> SifBundle::Create(std::shared_ptr<specs::Spec> spec, const Injectors& injectors) {
  runtime_config_ = spec;
  if (image_.empty()) return Fail("image wasn't set, need one to create bundle");
  // The root's read-only flag and the Linux mount label are read below.
  if (!spec) return Fail("empty OCI spec provided");
  if (auto r = CheckSpecSections(*spec); !r) return Fail(std::move(r.error()));

  // Images are only ever read: a writable open would fail on read-only storage.
  auto image = libsif::Image::Open(image_, false);
  if (!image) return Fail(Wrap("failed to load SIF image " + image_, image.error()));
  if (image->Kind() != libsif::ImageKind::kSif) return Fail(image_ + " is not a SIF image");
  // Asks the open descriptor rather than the path, so the file judged here is the one whose
  // descriptor goes to AttachLoop.
  if (struct stat st{}; ::fstat(image->Fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("failed to load SIF image " + image_ + ": " + image_ + " is not a regular file");
  }
  auto part = image->PrimaryPartition();
  if (!part) return Fail(Wrap("while getting root filesystem in SIF " + image_, part.error()));
  if (auto fs = part->Partition().fs_type; fs != libsif::FsType::kSquash) {
    return Fail("unsupported image fs type: " + std::to_string(static_cast<int32_t>(fs)));
  }
  if (auto r = ReadImageConfig(*image); !r) {
    return Fail(Wrap("failed to write OCI configuration", r.error()));
  }

  const bool selinux = tools::SELinuxEnabled();
  auto loop = steps_->AttachLoop(image->Fd(), image_, part->offset, part->size, !selinux);
  if (!loop) return Fail(Wrap("failed to find loop device", loop.error()));

  const std::string mount_label = spec->linux->mount_label;
  const std::string label = mount_label.empty() ? kDefaultLabel : mount_label;
  const std::string rootfs = Rootfs();
  // Declared before the rollback that captures them by reference, so they still exist when it runs
  // and tell it how far the creation got.
  bool squashfs_mounted = false;
  bool overlay_made = false;
  bool ok = false;
  // Clean-up of everything made from here on; a failure at any step leaves no mount and no
  // file of the bundle (the loop device clears itself once its descriptor and mount are gone).
  Rollback cleanup;
  // Runs on success too, as nothing commits it: with `ok` set it keeps the bundle and, with
  // SELinux on, labels its directory. The label's size there counts the closing NUL.
  cleanup.Add("bundle", [&] {
    if (ok) {
      if (selinux)
        ::lsetxattr(bundle_path_.c_str(), "security.selinux", label.c_str(), label.size() + 1, 0);
      return;
    }
    // After a full assembly two mounts are stacked on rootfs: DeleteOverlay takes off the upper
    // one, the next line the squashfs, and then DeleteBundle can remove the directory.
    if (overlay_made) (void)tools::DeleteOverlay(bundle_path_);
    if (squashfs_mounted) (void)osfs::LazyUnmount(rootfs);
    (void)tools::DeleteBundle(bundle_path_);
  });
  if (selinux) {
    // Registered before the label is set, so the thread's context is reset on every later exit,
    // success included.
    cleanup.Add("fscreate", [] { (void)SetFSCreate(""); });
    if (auto r = SetFSCreate(label); !r) return r;
  }

  auto generator = steps_->Generate(bundle_path_, spec.get());
  if (!generator) return Fail(Wrap("failed to generate OCI bundle/config", generator.error()));

  std::string data;
  // Quoted because a label may hold commas, as in "s0:c1,c2", which would otherwise end the mount
  // option.
  if (selinux && !mount_label.empty()) data = "context=" + gocompat::Quote(mount_label);
  if (auto r = steps_->MountImage(loop->path, rootfs, data); !r) {
    return Fail(Wrap("failed to mount SIF partition", r.error()));
  }
  squashfs_mounted = true;
  // The mount holds the device from now on.
  loop->fd.Reset();

  auto overlay = tools::CreateOverlay(*this, tmpfs_overlay_, *steps_);
  if (!overlay) return Fail(Wrap("failed to create overlay", overlay.error()));
  // The injectors see the bare image and write into the layer that is not yet mounted.
  if (auto r = tools::RunInjectors(*this, *overlay, injectors); !r) {
    return Fail(Wrap("failed to create overlay", r.error()));
  }
  if (auto r = tools::MountOverlay(*overlay, *steps_); !r) {
    return Fail(Wrap("failed to create overlay", r.error()));
  }
  overlay_made = true;
  if (last_edit_) {
    if (auto r = last_edit_(*spec); !r) return r;
  }
  if (auto r = steps_->Save(bundle_path_, *generator); !r) return r;
  ok = true;
  return {};
}

// Takes the layers off from the top: overlay, squashfs, then the directories. The first failure
// ends it, so DeleteBundle does not run while a mount could not be taken off.
Result<> SifBundle::Delete() {
  if (auto r = tools::DeleteOverlay(bundle_path_); !r) return Fail(Wrap("delete error", r.error()));
  const std::string rootfs = Rootfs();
  if (auto r = osfs::LazyUnmount(rootfs); !r) {
    return Fail(Wrap("failed to unmount " + rootfs, r.error()));
  }
  return tools::DeleteBundle(bundle_path_);
}

}  // namespace

Result<std::unique_ptr<Bundle>> New(const std::string& image_path, const std::string& bundle_path,
                                    bool tmpfs_overlay, std::shared_ptr<tools::Steps> steps,
                                    tools::SpecEdit last_edit) {
  auto bundle = Absolute(bundle_path);
  if (!bundle) return Fail(Wrap("failed to determine bundle path", bundle.error()));
  std::string image;
  if (!image_path.empty()) {
    auto abs = Absolute(image_path);
    if (!abs) return Fail(Wrap("failed to determine image path", abs.error()));
    image = *abs;
  }
  return std::make_unique<SifBundle>(std::move(image), std::move(*bundle), tmpfs_overlay,
                                     std::move(steps), std::move(last_edit));
}

}  // namespace ow::ocibundle::sif
