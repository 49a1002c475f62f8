// Volume injector: every volume path of the image is a directory of the bundle bound read-write,
// unless the request already mounts something there.
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocispec/generator.h"
#include "internal/pkg/osfs/host.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::injector {

namespace gocompat = ow::lib::gocompat;

namespace {

// A volume of the image is an absolute path below the container's root: its directory then
// lies in the bundle's volume directory and its bind below the container's root. Anything else
// (".", "..", "x", "/a/../..", "/") would put a bundle directory over the container's root or
// beside the bundle, or have the mount point made where the image's links lead.
Result<> CheckVolume(const std::string& volume) {
  const std::string quoted = gocompat::Quote(volume);
  if (!volume.starts_with('/')) return Fail("invalid volume " + quoted + ": not an absolute path");
  std::string_view rest = volume;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return Fail("invalid volume " + quoted + ": holds a \"..\" element");
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (gocompat::CleanPath(volume) == "/") {
    return Fail("invalid volume " + quoted + ": the container's root");
  }
  return {};
}

}  // namespace

Result<> VolumeInjector::Inject(Bundle& bundle, const std::string&) {
  auto spec = bundle.RuntimeConfig();
  const auto& user = spec->process->user;
  const auto& volumes = bundle.GetImageConfig().volumes;
  // All are checked before any directory is made.
  for (const auto& volume : volumes) {
    if (auto r = CheckVolume(volume); !r) return r;
  }
  // The destinations mounted so far, looked up once per volume rather than walked.
  std::unordered_set<std::string> mounted;
  for (const auto& m : spec->mounts) mounted.insert(gocompat::CleanPath(m.destination));
  for (const auto& volume : volumes) {
    // A request mount there stays as it is: its source is a host path the request named, and
    // the container's user must not become its owner.
    if (!mounted.insert(gocompat::CleanPath(volume)).second) continue;
    std::string name = volume;
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string dir = bundle.Volumes() + "/" + name;
    if (auto r = osfs::MakeDirAll(dir, 0755); !r) {
      return Fail(Wrap("failed to create volume directory " + dir, r.error()));
    }
    if (::lchown(dir.c_str(), user.uid, user.gid) != 0) {
      return Fail("while setting volume ownership on " + dir + ": lchown " + dir + ": " +
                  gocompat::ErrnoText(errno));
    }
    auto g = ocispec::Generator::New(spec.get());
    g.AddMount(specs::Mount{volume, "bind", dir, {"bind", "rw"}});
  }
  return {};
}

}  // namespace ow::ocibundle::injector
