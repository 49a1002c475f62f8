// An image's /etc/passwd and /etc/group, read to resolve a container's user spec. The input is
// the user spec, a NUL, the passwd file, a NUL and the group file (a file left out is absent).
// Whatever resolves is a uid and gids in the range a container may run with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/ocibundle/injector/userspec.h"

namespace injector = ow::ocibundle::injector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto next = [&]() -> std::optional<std::string> {
    if (rest.data() == nullptr) return std::nullopt;
    const size_t nul = rest.find('\0');
    std::string part(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
  };
  const std::string spec = next().value_or("");
  const std::optional<std::string> passwd = next();
  const std::optional<std::string> group = next();
  if (passwd) (void)injector::ParsePasswd(*passwd);
  if (group) (void)injector::ParseGroup(*group);
  auto user = injector::ResolveUserSpec(spec, passwd, group);
  if (!user) return 0;
  constexpr uint32_t kMax = 2147483647;
  if (user->uid > kMax || user->gid > kMax) std::abort();
  for (uint32_t g : user->sgids) {
    if (g > kMax) std::abort();
  }
  return 0;
}
