// Generator: the one editing object over a container's OCI runtime specification.
// Every operation edits the specification in place and creates the sections it
// needs; none validates the whole.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/ocirt/spec.h"

namespace ow::ocispec {

namespace specs = ow::lib::ocirt::specs;

class Generator {
 public:
  // Over the caller's specification (never copied: every holder sees the edits), or,
  // given none, over a new empty one of version specs::kVersion that the generator owns.
  static Generator New(specs::Spec* spec = nullptr);

  Generator(Generator&&) noexcept = default;
  Generator& operator=(Generator&&) noexcept = default;

  specs::Spec& Config() { return *config_; }
  const specs::Spec& Config() const { return *config_; }

  void SetRootPath(std::string path);
  void AddMount(specs::Mount mount);
  // A mount of type "bind" with the options "bind" (or "rbind") and then `options`.
  void AddBindMount(std::string source, std::string destination,
                    std::vector<std::string> options = {});
  void AddRbindMount(std::string source, std::string destination,
                     std::vector<std::string> options = {});
  // Replaces the first "name=" entry, or appends one.
  void AddProcessEnv(std::string_view name, std::string_view value);
  // The value of the first "name=" entry, and whether there is one.
  std::pair<std::string, bool> GetProcessEnv(std::string_view name);
  // Sets the path of the first namespace of `type` or appends one; types other than
  // ipc, pid, uts, user, mount, cgroup and network change nothing.
  void AddOrReplaceLinuxNamespace(std::string_view type, std::string_view path);
  void AddProcessRlimits(std::string_view type, uint64_t hard, uint64_t soft);
  bool HasNamespace(std::string_view type) const;
  // An allow rule for a block or character device file, with the read and write access
  // its mode grants the container's process user; `info` absent or another kind of file
  // adds nothing.
  void AddDeviceCgroup(const struct stat* info);
  std::string GetAnnotation(std::string_view key) const;
  bool ContainAnnotation(std::string_view key) const;

  // The JSON form with one tab per level and no final newline; a Linux section with
  // nothing set is dropped from the specification first.
  std::string Encode();
  // Encode, written with one write (continued only after a partial write).
  Result<> Save(int fd);
  // Save into `path`: created 0600 or truncated, never through a symbolic link.
  Result<> SaveToFile(const std::string& path);

 private:
  Generator(specs::Spec* config, std::unique_ptr<specs::Spec> owned)
      : owned_(std::move(owned)), config_(config) {}
  specs::Process& Process();
  specs::Linux& Linux();

  std::unique_ptr<specs::Spec> owned_;
  specs::Spec* config_;
};

}  // namespace ow::ocispec
