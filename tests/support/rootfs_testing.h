// A container bundle for tests and benchmarks: a plain-directory root file system
// holding the static busybox and its applet links, and a base specification.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/ocirt/spec.h"
#include "pkg/owspec/owspec.h"

namespace ow::container::testing {

inline constexpr const char* kBusybox = "/bin/busybox";

// Makes `bundle`/rootfs; false when busybox-static is missing.
inline bool MakeBusyboxRootfs(const std::string& bundle) {
  namespace fs = std::filesystem;
  if (::access(kBusybox, X_OK) != 0) return false;
  std::string root = bundle + "/rootfs";
  for (const char* d : {"/bin", "/proc", "/dev", "/sys", "/tmp", "/etc"}) {
    fs::create_directories(root + d);
  }
  fs::copy_file(kBusybox, root + "/bin/busybox", fs::copy_options::overwrite_existing);
  for (const char* applet : {"sh", "cat", "echo", "sleep", "true", "head", "yes", "stty", "grep",
                             "readlink", "tr", "kill", "dd", "seq"}) {
    std::error_code ec;
    fs::create_symlink("busybox", root + "/bin/" + applet, ec);
  }
  return true;
}

// Removes, when it goes, the "/orbweave" cgroup parents that came into being while it lived:
// crun removes a container's own cgroup, never the parents it made for it. Under ctest, where
// another test may be making a cgroup below a parent right now, the parents go after the last
// test instead (tests/support/cgroup_parents.sh).
class CgroupParentsCleanup {
 public:
  CgroupParentsCleanup() {
    namespace fs = std::filesystem;
    if (const char* later = std::getenv("OW_TEST_CGROUP_PARENTS"); later && *later) return;
    std::vector<std::string> candidates = {"/sys/fs/cgroup/orbweave"};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/fs/cgroup", ec)) {
      candidates.push_back(e.path().string() + "/orbweave");
    }
    for (auto& c : candidates) {
      if (!fs::exists(c, ec)) absent_.push_back(std::move(c));
    }
  }
  ~CgroupParentsCleanup() {
    for (const auto& c : absent_) ::rmdir(c.c_str());  // only an empty one goes
  }
  CgroupParentsCleanup(const CgroupParentsCleanup&) = delete;
  CgroupParentsCleanup& operator=(const CgroupParentsCleanup&) = delete;

 private:
  std::vector<std::string> absent_;
};

// The base settings running `args` in `bundle`.
inline lib::ocirt::specs::Spec BaseSpec(const std::string& bundle, std::vector<std::string> args) {
  lib::ocirt::specs::Spec spec;
  owspec::Default(spec);
  spec.root->path = bundle + "/rootfs";
  spec.process->args = std::move(args);
  spec.process->env.push_back("PATH=/bin");
  return spec;
}

}  // namespace ow::container::testing
