// File/dir injector: mount points in the writable layer for every bind mount whose target the
// image lacks, so that binds work even over an image that cannot be written.
#include <sys/stat.h>

#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/osfs/host.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::injector {

namespace gocompat = ow::lib::gocompat;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Parent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<> FileDirInjector::Inject(Bundle& bundle, const std::string& writable_dir) {
  auto spec = bundle.RuntimeConfig();
  const std::string rootfs = bundle.Rootfs();
  for (const char* name : {"proc", "dev", "sys"}) {
    if (Exists(rootfs + "/" + name)) continue;
    const std::string dir = writable_dir + "/" + name;
    if (auto r = osfs::MakeDir(dir, 0755); !r) {
      return Fail(Wrap("while creating directory " + dir, r.error()));
    }
  }
  const std::string root = gocompat::CleanPath(spec->root->path);
  for (const auto& m : spec->mounts) {
    if (m.type != "bind" && !m.type.empty() && m.type != "none") continue;
    // A destination that does not resolve inside the root is refused: joined as text, its ".."
    // would lead the entry out of the writable layer.
    auto resolved = osfs::SecureJoin(rootfs, m.destination);
    if (!resolved) {
      return Fail(Wrap("while resolving mount destination " + m.destination, resolved.error()));
    }
    const std::string& path = *resolved;
    if (Exists(path)) continue;
    std::string rel = path;
    if (rel.starts_with(root)) rel = rel.substr(root.size());
    const std::string entry = gocompat::CleanPath(writable_dir + "/" + rel);
    if (Exists(entry)) continue;
    struct stat st {};
    if (::stat(m.source.c_str(), &st) != 0) {
      return Fail("while getting information about mount source " + m.source + ": stat " +
                  m.source + ": " + gocompat::ErrnoText(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = osfs::MakeDirAll(entry, 0755); !r) {
        return Fail(Wrap("while creating " + entry, r.error()));
      }
      continue;
    }
    if (auto r = osfs::MakeDirAll(Parent(entry), 0755); !r) {
      return Fail(Wrap("while creating directory " + entry, r.error()));
    }
    if (auto r = osfs::CreateEmptyFile(entry, 0600); !r) {
      return Fail(Wrap("while creating file " + entry, r.error()));
    }
  }
  return {};
}

}  // namespace ow::ocibundle::injector
