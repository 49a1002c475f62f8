/*
 * Assembles a container's bundle in a fresh directory and tracks it by identifier until it is
 * deleted. NewManager clears old probe directories and runs CheckOverlay, whose result,
 * tmpfs_overlay_, is passed to each bundle built later. CreateBundle does its slow work unlocked
 * and takes the lock just to enter the result, while DeleteBundle marks the identifier as being
 * deleted and releases the lock during the unmounts. LeftoverBundles and RemoveLeftoverBundle work
 * from directory names and the mount table, so they need no manager.
 */
#include "internal/pkg/bundle/manager.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "internal/pkg/ocibundle/sif/sif_bundle.h"
#include "internal/pkg/ocibundle/tools/bundle.h"
#include "internal/pkg/ocibundle/tools/loop.h"
#include "internal/pkg/osfs/host.h"
#include "lib/base/fs.h"
#include "lib/gocompat/gocompat.h"

namespace ow::bundle {

namespace gocompat = ow::lib::gocompat;
namespace tools = ow::ocibundle::tools;

namespace {

constexpr std::string_view kBundlePrefix = "orbweave-";
constexpr const char* kProbeDirs[] = {".work", ".upper", ".final"};

// Takes down every mount on or below `dir`, newest first, and the loop devices of its image
// mounts, then removes `dir`.
Result<> TakeDown(const std::string& dir) {
  std::vector<int> loops;
  const auto mounts = ReadMountInfo();
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    // The added slash keeps a sibling with a longer name out: for "/r/orbweave-a", the mount
    // "/r/orbweave-ab/rootfs" does not match.
    if (it->point != dir && !it->point.starts_with(dir + "/")) continue;
    if (it->fstype == "squashfs" && it->source.starts_with("/dev/loop")) {
      // Nine characters are cut, the length of "/dev/loop", so "/dev/loop12" gives 12. The limit
      // of 31 bits keeps the number within an int.
      if (auto n = gocompat::ParseUint(it->source.substr(9), 10, 31)) {
        loops.push_back(static_cast<int>(*n));
      }
    }
    ::umount2(it->point.c_str(), MNT_DETACH);
  }
  // A device still used elsewhere (an image shared with a live bundle) only gets autoclear.
  for (int n : loops) (void)tools::DetachLoop(n);
  return osfs::RemoveAllOneFilesystem(dir);
}

// The entries of `root` whose names `keep` takes.
std::vector<std::string> Entries(const std::string& root,
                                 const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> out;
  DIR* d = ::opendir(root.c_str());
  // A root that cannot be opened counts as one without entries.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::string name = e->d_name; keep(name)) out.push_back(root + "/" + name);
  }
  ::closedir(d);
  return out;
}

Result<> MountOverlay(const std::string& target, const std::string& data) {
  if (::mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0) {
    return Fail(Error(gocompat::ErrnoText(errno)).WithKind(errno == EINVAL ? "EINVAL" : ""));
  }
  return {};
}

}  // namespace

std::vector<std::string> LeftoverBundles(const std::string& root) {
  return Entries(gocompat::CleanPath(root),
                 [](const std::string& name) { return name.starts_with(kBundlePrefix); });
}

Result<> RemoveLeftoverBundle(const std::string& dir) {
  if (auto r = TakeDown(dir); !r) return Fail("while removing " + dir + ": " + r.error().Text());
  return {};
}

// Old probe directories have to go before CheckOverlay, which reuses the same three names. Failure
// of the check means no manager, except where the mount is refused with EINVAL.
Result<std::unique_ptr<Manager>> NewManager(const std::string& path,
                                            std::shared_ptr<ocibundle::tools::Steps> steps) {
  std::unique_ptr<Manager> m(new Manager(gocompat::CleanPath(path), std::move(steps)));
  struct stat st {};
  if (::stat(m->mount_dir_.c_str(), &st) != 0) {
    if (auto r = osfs::MakeDir(m->mount_dir_, 0700); !r) return std::unexpected(r.error());
  }
  // What an earlier run's probe left (a crash during it) would hold the next one.
  for (const auto& dir : Entries(m->mount_dir_, [](const std::string& name) {
         // Compares whole names, so bundle directories are left to the caller.
         for (const char* p : kProbeDirs) {
           if (name == p) return true;
         }
         return false;
       })) {
    (void)TakeDown(dir);
  }
  if (auto r = m->CheckOverlay(); !r) {
    return Fail(Wrap("while checking for overlay directory", r.error()));
  }
  return m;
}

Result<> Manager::CheckOverlay() {
  const std::string work = mount_dir_ + "/.work";
  const std::string upper = mount_dir_ + "/.upper";
  const std::string final_dir = mount_dir_ + "/.final";
  // Runs on each way out of the check. rmdir fails on a directory that has content or is still a
  // mount point, so nothing below a remaining mount is removed.
  struct Remove {
    std::vector<std::string> dirs;
    ~Remove() {
      for (const auto& d : dirs) ::rmdir(d.c_str());
    }
  } remove{{work, upper, final_dir}};
  for (const auto& dir : {work, upper, final_dir}) {
    if (auto r = osfs::MakeDirAll(dir, 0700); !r) {
      return Fail(Wrap("while creating " + dir, r.error()));
    }
  }
  // The lower layer just has to be an existing directory; what is tried here is whether the
  // manager's root can hold the upper and work directories.
  auto mounted = MountOverlay(final_dir, "lowerdir=/dev,upperdir=" + upper + ",workdir=" + work);
  if (!mounted) {
    // A refusal of this kind is an answer and switches bundles to tmpfs; other mount errors are
    // returned and stop start-up.
    if (mounted.error().Is("EINVAL")) {
      tmpfs_overlay_ = true;
      return {};
    }
    return Fail(Wrap("while mounting overlay check directory for bundle", mounted.error()));
  }
  // The mount has to be gone before the guard's rmdir can remove the directory.
  if (auto r = osfs::LazyUnmount(final_dir); !r) {
    return Fail(Wrap("while unmounting overlay mount " + final_dir, r.error()));
  }
  // The kernel's work directory inside .work is made without write permission for anyone.
  (void)osfs::RemoveAllOneFilesystem(work);
  return {};
}

// Two calls with the same identifier may both assemble a full bundle; the first to reach the table
// wins, and the other takes its own down and reports the collision.
Result<> Manager::CreateBundle(const std::string& id, const std::string& image_path,
                               std::shared_ptr<ocibundle::specs::Spec> spec,
                               const ocibundle::Injectors& injectors,
                               ocibundle::tools::SpecEdit last_edit) {
  auto made_dir = steps_->MakeDirectory(mount_dir_ + "/" + std::string(kBundlePrefix) + "XXXXXX");
  if (!made_dir) return Fail(std::move(made_dir.error()));
  const std::string dir = std::move(*made_dir);
  // A failed creation leaves no directory: the bundle's own clean-up removes only an empty one,
  // and steps before it leave the directory as it was made.
  auto remove_dir = [&] { (void)osfs::RemoveAllOneFilesystem(dir); };
  auto made = ocibundle::sif::New(image_path, dir, tmpfs_overlay_, steps_, std::move(last_edit));
  if (!made) {
    remove_dir();
    return std::unexpected(made.error());
  }
  std::shared_ptr<ocibundle::Bundle> bundle = std::move(*made);
  if (auto r = bundle->Create(std::move(spec), injectors); !r) {
    remove_dir();
    return r;
  }
  {
    // The inner scope releases the lock before a losing bundle is deleted, so other containers do
    // not wait for its unmounts.
    std::lock_guard lock(m_);
    if (!bundles_.contains(id)) {
      bundles_.emplace(id, std::move(bundle));
      return {};
    }
  }
  (void)bundle->Delete();
  remove_dir();
  return Fail(CollisionError(id));
}

Error CollisionError(const std::string& id) { return Error("bundle collision with " + id); }

// A second caller for the same identifier waits, then finds the entry gone and gets "does not
// exist", or, if the first deletion failed, tries again.
Result<> Manager::DeleteBundle(const std::string& id) {
  std::unique_lock lock(m_);
  // One deletion of a bundle at a time; it stays listed until it is gone.
  deleted_.wait(lock, [&] { return !deleting_.contains(id); });
  auto it = bundles_.find(id);
  if (it == bundles_.end()) return Fail("bundle for " + id + " does not exist");
  // This copy keeps the bundle alive while the lock is released.
  std::shared_ptr<ocibundle::Bundle> bundle = it->second;
  deleting_.insert(id);
  lock.unlock();
  Result<> deleted = bundle->Delete();
  lock.lock();
  deleting_.erase(id);
  if (deleted) {
    // The table was unlocked meanwhile, so the entry is looked up again and erased just when it
    // still holds the bundle deleted here. After a failure it stays listed for another attempt.
    auto still = bundles_.find(id);
    if (still != bundles_.end() && still->second == bundle) bundles_.erase(still);
  }
  // Also sent after a failure, or waiters would sleep on. Waiters may be waiting for different
  // identifiers, so waking a single one could pick the wrong one.
  deleted_.notify_all();
  return deleted;
}

// A bundle stays listed during its deletion, so the result may be one that is being taken down;
// the shared pointer keeps the object itself alive.
std::shared_ptr<ocibundle::Bundle> Manager::GetBundle(const std::string& id) {
  std::lock_guard lock(m_);
  auto it = bundles_.find(id);
  return it == bundles_.end() ? nullptr : it->second;
}

}  // namespace ow::bundle
