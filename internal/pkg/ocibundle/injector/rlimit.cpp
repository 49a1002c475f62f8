// Rlimit injector: the container may lock as much memory as its memory limit allows.
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocispec/generator.h"

namespace ow::ocibundle::injector {

Result<> RLimitInjector::Inject(Bundle& bundle, const std::string&) {
  auto spec = bundle.RuntimeConfig();
  if (!spec->linux || !spec->linux->resources || !spec->linux->resources->memory ||
      !spec->linux->resources->memory->limit) {
    return {};
  }
  // A limit of -1 (unlimited) becomes the largest value, which is unlimited too.
  auto limit = static_cast<uint64_t>(*spec->linux->resources->memory->limit);
  auto g = ocispec::Generator::New(spec.get());
  g.AddProcessRlimits("RLIMIT_MEMLOCK", limit, limit);
  return {};
}

}  // namespace ow::ocibundle::injector
