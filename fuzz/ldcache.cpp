// /etc/ld.so.cache in glibc's layout, with and without the old-format part in front, and the
// lookups the device plug-ins make in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/ldcache/ldcache.h"
#include "tests/support/ldcache_testing.h"

namespace ldcache = ow::ldcache;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ldcache::testing::StringReadSeeker rs(std::string(reinterpret_cast<const char*>(data), size));
  auto cache = ldcache::Cache::New(rs);
  if (!cache) return 0;
  // Every other library the filter is shown is kept: the paths come back as kept, in order.
  std::vector<std::string> kept;
  size_t shown = 0;
  auto paths = cache->Lookup([&](int32_t, std::string_view name, std::string_view path) {
    (void)name.size();
    if (shown++ % 2 != 0) return false;
    kept.emplace_back(path);
    return true;
  });
  if (paths && *paths != kept) std::abort();
  if (shown > cache->Entries().size()) std::abort();
  // A second lookup over the same stream sees the same.
  std::vector<std::string> again;
  auto all = cache->Lookup([&](int32_t, std::string_view, std::string_view path) {
    again.emplace_back(path);
    return false;
  });
  if (paths && all && again.size() != shown) std::abort();
  return 0;
}
