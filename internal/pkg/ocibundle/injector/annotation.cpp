// Annotation injector: where the container's bundle, writable layer, log and image are.
#include "internal/pkg/ocibundle/injector/injector.h"

namespace ow::ocibundle::injector {

std::shared_ptr<Injector> NewAnnotationInjector(std::string log_path) {
  return std::make_shared<AnnotationInjector>(std::move(log_path));
}

Result<> AnnotationInjector::Inject(Bundle& bundle, const std::string& writable_dir) {
  auto spec = bundle.RuntimeConfig();
  const std::pair<std::string_view, std::string> values[] = {
      {"bundle.path", bundle.Path()},
      {"writable.layer.path", writable_dir},
      {"log.path", log_path_},
      {"image.path", bundle.ImagePath()},
  };
  for (const auto& [suffix, value] : values) {
    // A key already present keeps its value, even an empty one.
    spec->annotations.try_emplace(std::string(kAnnotationPrefix) + std::string(suffix), value);
  }
  return {};
}

}  // namespace ow::ocibundle::injector
