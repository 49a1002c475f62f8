// The bundle manager: turns a SIF image into an OCI bundle for one container, in a fresh
// directory "orbweave-<random>" below its root, and keeps the bundles by container identifier.
//
// The bundles an earlier run left are the caller's to take down (LeftoverBundles, each with the
// container it was made for); at start the manager takes down what an earlier run's probe left
// and probes once whether the root's file system can hold an overlay upper layer; when it
// cannot, bundles get their writable layer on a tmpfs.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/ocibundle/bundle.h"
#include "internal/pkg/ocibundle/tools/bundle.h"
#include "internal/pkg/ocibundle/tools/steps.h"
#include "lib/base/error.h"

namespace ow::bundle {

class Manager {
 public:
  // `last_edit` edits the specification after the injectors, before config.json is written
  // once (a failure of its own comes back unchanged).
  Result<> CreateBundle(const std::string& id, const std::string& image_path,
                        std::shared_ptr<ocibundle::specs::Spec> spec,
                        const ocibundle::Injectors& injectors,
                        ocibundle::tools::SpecEdit last_edit = {});
  Result<> DeleteBundle(const std::string& id);
  // Null when `id` has no bundle.
  std::shared_ptr<ocibundle::Bundle> GetBundle(const std::string& id);

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(
      const std::string& path, std::shared_ptr<ocibundle::tools::Steps> steps);
  Manager(std::string path, std::shared_ptr<ocibundle::tools::Steps> steps)
      : mount_dir_(std::move(path)), steps_(std::move(steps)) {}
  Result<> CheckOverlay();

  std::string mount_dir_;
  std::shared_ptr<ocibundle::tools::Steps> steps_;  // a bundle's assembly runs through them
  bool tmpfs_overlay_ = false;
  // Guards the tables only; a bundle's deletion (unmounts, removal of its writable layer)
  // runs without it, so that bundles of other containers go at the same time.
  std::mutex m_;
  std::condition_variable deleted_;
  std::map<std::string, std::shared_ptr<ocibundle::Bundle>, std::less<>> bundles_;
  std::set<std::string, std::less<>> deleting_;
};

// Bundles are assembled through `steps`, from their directory on.
Result<std::unique_ptr<Manager>> NewManager(
    const std::string& path,
    std::shared_ptr<ocibundle::tools::Steps> steps = ocibundle::tools::HostSteps());

// The bundle directories ("orbweave-*") an earlier run left below `root`.
std::vector<std::string> LeftoverBundles(const std::string& root);
// Unmounts and removes one of them, and detaches the loop devices its image mounts used;
// "while removing <dir>: <cause>" when it stays.
Result<> RemoveLeftoverBundle(const std::string& dir);

// "bundle collision with <id>": a bundle for `id` exists already.
Error CollisionError(const std::string& id);

}  // namespace ow::bundle
