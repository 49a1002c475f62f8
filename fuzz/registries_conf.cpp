// The node's registries configuration (/etc/containers/registries.conf, TOML) and the entries
// of the configuration's registries list ("oci://user:password@host?insecure=..."): the text
// written for a configuration reads back as the same configuration, and references resolve
// under it to references whose full names parse again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/app/image/oci_puller.h"
#include "internal/app/image/registries_conf.h"
#include "lib/registry/registry.h"

namespace image = ow::image;

namespace {

bool Same(const image::RegistriesConf& a, const image::RegistriesConf& b) {
  if (a.unqualified_search != b.unqualified_search || a.registries.size() != b.registries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.registries.size(); ++i) {
    const auto &x = a.registries[i], &y = b.registries[i];
    if (x.prefix != y.prefix || x.location != y.location || x.insecure != y.insecure ||
        x.blocked != y.blocked || x.mirror_by_digest_only != y.mirror_by_digest_only ||
        x.mirrors.size() != y.mirrors.size()) {
      return false;
    }
    for (size_t m = 0; m < x.mirrors.size(); ++m) {
      if (x.mirrors[m].location != y.mirrors[m].location ||
          x.mirrors[m].insecure != y.mirrors[m].insecure) {
        return false;
      }
    }
  }
  return true;
}

// The file lives in memory: nothing to clean up, whatever happens.
const int fd = ::memfd_create("registries.conf", MFD_CLOEXEC);
image::RegistriesConfFile file("/proc/self/fd/" + std::to_string(fd));

void Put(std::string_view text) {
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      (!text.empty() &&
       ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))) {
    std::abort();
  }
  file.DropCache();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Each line as an entry of the registries list.
  for (std::string_view rest = in; !rest.empty();) {
    const size_t nl = rest.find('\n');
    image::RegistryRecord record;
    (void)image::ParseRegistryURL("oci://" + std::string(rest.substr(0, nl)), record);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  Put(in);
  auto conf = file.Load();
  if (!conf) return 0;
  const std::string text = image::RegistriesConfText(*conf);
  Put(text);
  auto again = file.Load();
  if (!again || !Same(*conf, *again)) std::abort();
  for (const char* name : {"alpine", "team/app:1",
                           "reg.example.com/a/b@sha256:"
                           "0123456789abcdef0123456789abcdef"}) {
    auto ref = file.ParseReference(name);
    if (!ref) continue;
    if (!ow::lib::registry::Reference::Parse(ref->FullName())) std::abort();
  }
  return 0;
}
