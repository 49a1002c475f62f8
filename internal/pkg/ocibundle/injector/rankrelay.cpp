// Rankrelay injector: the MPI launch relay bound into MPI job containers under its two names,
// its directory first on PATH, and the host's InfiniBand devices.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocispec/generator.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::injector {

namespace gocompat = ow::lib::gocompat;

namespace {

constexpr char kRelayDir[] = "/ow-wrapper";

// The "=" must follow the name directly: "RANKRELAY_IMPL=" counts, "RANKRELAY_IMPLX=1" does not.
// The size test comes first so that e[name.size()] stays inside the string.
bool HasEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return true;
  }
  return false;
}

Result<std::string> ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return Fail("readlink " + path + ": " + gocompat::ErrnoText(errno));
  // readlink writes no terminating NUL, so the string is built from the length it returns.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

Result<> RankrelayInjector::Inject(Bundle& bundle, const std::string&) {
  auto spec = bundle.RuntimeConfig();
  auto g = ocispec::Generator::New(spec.get());
  // Without this variable in the process environment the spec is left as it is.
  if (!HasEnv(spec->process->env, "RANKRELAY_IMPL")) return {};

  std::vector<std::string> path{kRelayDir};
  auto [current, found] = g.GetProcessEnv("PATH");
  // The image's PATH has to be taken in here: ProcessInjector copies an image entry only where the
  // process has none of that key, and PATH is set below.
  if (!found) {
    for (const auto& e : bundle.GetImageConfig().env) {
      if (e.starts_with("PATH=")) {
        current = e.substr(5);
        break;
      }
    }
  }
  // An empty PATH is not split, since that would add an empty element, which shells read as the
  // current directory. "/usr/bin:/bin" ends up as "/ow-wrapper:/usr/bin:/bin".
  if (!current.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = current.find(':', start);
      path.push_back(current.substr(start, colon == std::string::npos ? colon : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  auto exe = ReadLink(self_exe_);
  if (!exe) return std::unexpected(exe.error());
  std::string joined;
  for (std::size_t i = 0; i < path.size(); ++i) joined += (i ? ":" : "") + path[i];
  g.AddProcessEnv("PATH", joined);

  // The relay is expected beside the running executable: "/opt/bin/tool" gives
  // "/opt/bin/rankrelay".
  const std::string relay = exe->substr(0, exe->find_last_of('/')) + "/rankrelay";
  g.AddMount(specs::Mount{std::string(kRelayDir) + "/rankrelay", "bind", relay, {"bind", "ro"}});
  g.AddMount(specs::Mount{std::string(kRelayDir) + "/rsh-wrapper", "bind", relay, {"bind", "ro"}});

  struct stat st {};
  // A host without this directory is no error, but one that is there must be readable.
  if (::stat(infiniband_dir_.c_str(), &st) != 0) return {};
  g.AddMount(
      specs::Mount{"/dev/infiniband", "bind", infiniband_dir_, {"bind", "nosuid", "noexec"}});
  DIR* d = ::opendir(infiniband_dir_.c_str());
  if (d == nullptr) {
    return Fail("while reading " + infiniband_dir_ + ": open " + infiniband_dir_ + ": " +
                gocompat::ErrnoText(errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting keeps the device rules the same from run to run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat dev {};
    if (::lstat((infiniband_dir_ + "/" + name).c_str(), &dev) != 0) continue;
    g.AddDeviceCgroup(&dev);
  }
  return {};
}

}  // namespace ow::ocibundle::injector
