/*
 * Edits an OCI runtime specification through a raw pointer that refers either to the caller's
 * object or to one the generator owns. Editing methods create the optional section they need on
 * first use, and those that set a named entry replace the first match before they append. For
 * output, SaveToFile opens the file and calls Save, which writes the text made by Encode. Encode
 * may itself change the specification, by dropping an empty Linux section.
 */
#include "internal/pkg/ocispec/generator.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocispec {

Generator Generator::New(specs::Spec* spec) {
  // Here owned_ stays null, so the caller's specification has to outlive the generator.
  if (spec != nullptr) return Generator(spec, nullptr);
  auto owned = std::make_unique<specs::Spec>();
  owned->version = std::string(specs::kVersion);
  // The address is taken before ownership moves on. It stays valid when the generator is moved,
  // because the specification itself stays where it is on the heap.
  specs::Spec* raw = owned.get();
  return Generator(raw, std::move(owned));
}

specs::Process& Generator::Process() {
  if (!config_->process) config_->process.emplace();
  return *config_->process;
}

specs::Linux& Generator::Linux() {
  if (!config_->linux) config_->linux.emplace();
  return *config_->linux;
}

void Generator::SetRootPath(std::string path) {
  if (!config_->root) config_->root.emplace();
  config_->root->path = std::move(path);
}

void Generator::AddMount(specs::Mount mount) { config_->mounts.push_back(std::move(mount)); }

void Generator::AddBindMount(std::string source, std::string destination,
                             std::vector<std::string> options) {
  options.insert(options.begin(), "bind");
  AddMount({std::move(destination), "bind", std::move(source), std::move(options)});
}

void Generator::AddRbindMount(std::string source, std::string destination,
                              std::vector<std::string> options) {
  options.insert(options.begin(), "rbind");
  // The mount type is still "bind"; only the leading "rbind" option makes it recursive.
  AddMount({std::move(destination), "bind", std::move(source), std::move(options)});
}

void Generator::AddProcessEnv(std::string_view name, std::string_view value) {
  auto& env = Process().env;
  // The "=" belongs to the prefix, so looking for "A" does not match "AB=5".
  std::string prefix = std::string(name) + "=";
  for (auto& entry : env) {
    if (entry.starts_with(prefix)) {
      entry = prefix + std::string(value);
      return;
    }
  }
  env.push_back(prefix + std::string(value));
}

std::pair<std::string, bool> Generator::GetProcessEnv(std::string_view name) {
  std::string prefix = std::string(name) + "=";
  // Going through Process() means that even a lookup creates the process section when there is
  // none.
  for (const auto& entry : Process().env) {
    if (entry.starts_with(prefix)) return {entry.substr(prefix.size()), true};
  }
  return {"", false};
}

void Generator::AddOrReplaceLinuxNamespace(std::string_view type, std::string_view path) {
  static constexpr std::array<std::string_view, 7> kTypes = {"ipc",   "pid",    "uts",    "user",
                                                             "mount", "cgroup", "network"};
  // Unknown types return before Linux() is called, so they do not leave an empty section behind
  // either.
  if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) return;
  auto& namespaces = Linux().namespaces;
  for (auto& ns : namespaces) {
    if (ns.type == type) {
      ns.path = std::string(path);
      return;
    }
  }
  namespaces.push_back({std::string(type), std::string(path)});
}

void Generator::AddProcessRlimits(std::string_view type, uint64_t hard, uint64_t soft) {
  auto& rlimits = Process().rlimits;
  for (auto& r : rlimits) {
    if (r.type == type) {
      r.hard = hard;
      r.soft = soft;
      return;
    }
  }
  rlimits.push_back({std::string(type), hard, soft});
}

bool Generator::HasNamespace(std::string_view type) const {
  // Reads the section directly instead of through Linux(), so that asking does not create it.
  if (!config_->linux) return false;
  return std::any_of(config_->linux->namespaces.begin(), config_->linux->namespaces.end(),
                     [&](const specs::LinuxNamespace& ns) { return ns.type == type; });
}

void Generator::AddDeviceCgroup(const struct stat* info) {
  auto& linux = Linux();
  // This comes before the checks on info, so even a call that adds no rule leaves a resources
  // object, which keeps the Linux section from being dropped by Encode.
  if (!linux.resources) linux.resources.emplace();
  if (info == nullptr) return;
  std::string type;
  if (S_ISBLK(info->st_mode)) {
    type = "b";
  } else if (S_ISCHR(info->st_mode)) {
    type = "c";
  } else {
    return;
  }
  uint64_t dev = info->st_rdev;
  // Both numbers are split in st_rdev: the low 12 bits of the major sit at bit 8 and the rest from
  // bit 44, the low 8 bits of the minor at bit 0 and the rest from bit 20. For major 8191 the two
  // parts are 0xfff and 0x1000, for minor 1023 they are 0xff and 0x300.
  auto major = static_cast<int64_t>(((dev >> 8) & 0xfff) | ((dev >> 32) & 0xfffff000));
  auto minor = static_cast<int64_t>((dev & 0xff) | ((dev >> 12) & 0xffffff00));
  // Starts from the bits for others; a matching group replaces them, and a matching owner, tested
  // last, replaces both. With mode 0240 and both ids matching, only the owner's 0200 counts and
  // the access is "w".
  mode_t read_bit = 0004, write_bit = 0002;
  if (config_->process) {
    if (config_->process->user.gid == info->st_gid) read_bit = 0040, write_bit = 0020;
    if (config_->process->user.uid == info->st_uid) read_bit = 0400, write_bit = 0200;
  }
  std::string access;
  if (info->st_mode & read_bit) access += "r";
  if (info->st_mode & write_bit) access += "w";
  // The rule is added even when access is empty, and a repeated call adds it again.
  linux.resources->devices.push_back({true, type, major, minor, access});
}

std::string Generator::GetAnnotation(std::string_view key) const {
  auto it = config_->annotations.find(std::string(key));
  // A missing key and an empty value both give ""; ContainAnnotation tells them apart.
  return it == config_->annotations.end() ? std::string() : it->second;
}

bool Generator::ContainAnnotation(std::string_view key) const {
  return config_->annotations.contains(std::string(key));
}

std::string Generator::Encode() {
  // Emptiness is judged by the JSON form, so a section whose unset fields are all left out counts
  // as empty.
  if (config_->linux && specs::ToJson(*config_->linux) == "{}") config_->linux.reset();
  return specs::ToIndentedJson(*config_);
}

Result<> Generator::Save(int fd) {
  std::string text = Encode();
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      // An interrupted write has consumed nothing, so the same remainder is tried again.
      if (errno == EINTR) continue;
      return Fail("write: " + lib::gocompat::ErrnoText(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> Generator::SaveToFile(const std::string& path) {
  // O_NOFOLLOW covers only the last component of the path. The mode 0600 applies when the file is
  // created; an existing file keeps its own.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail("open " + path + ": " + lib::gocompat::ErrnoText(errno));
  auto saved = Save(fd.Get());
  if (!saved) return Fail(Wrap(path, saved.error()));
  return {};
}

}  // namespace ow::ocispec
