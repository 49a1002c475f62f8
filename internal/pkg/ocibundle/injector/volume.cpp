// Volume injector: every volume path of the image is a directory of the bundle bound read-write,
// unless the request already mounts something there.
#include <unistd.h>

#include <algorithm>

#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocispec/generator.h"
#include "internal/pkg/osfs/host.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::injector {

namespace gocompat = ow::lib::gocompat;

Result<> VolumeInjector::Inject(Bundle& bundle, const std::string&) {
  auto spec = bundle.RuntimeConfig();
  const auto& user = spec->process->user;
  for (const auto& volume : bundle.GetImageConfig().volumes) {
    const std::string clean = gocompat::CleanPath(volume);
    bool mounted = std::any_of(spec->mounts.begin(), spec->mounts.end(), [&](const auto& m) {
      return gocompat::CleanPath(m.destination) == clean;
    });
    // A request mount there stays as it is: its source is a host path the request named, and
    // the container's user must not become its owner.
    if (mounted) continue;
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
