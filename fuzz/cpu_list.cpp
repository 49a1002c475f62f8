// CPU lists as the kernel's sysfs files hold them ("0-3,8").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/pkg/resource/topology.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = ow::resource::ParseUintList(text);
  if (!list) return 0;
  // Formatting sorts and merges; reading that back gives each number once, in order.
  auto back = ow::resource::ParseUintList(ow::resource::UintToStringList(*list));
  std::vector<uint64_t> want = *list;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  if (!back || *back != want) std::abort();
  return 0;
}
