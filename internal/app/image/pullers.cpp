#include "internal/app/image/oci_puller.h"
#include "internal/app/image/puller.h"

namespace ow::image {

const std::vector<std::shared_ptr<Puller>>& RegisteredPullers() {
  static const std::vector<std::shared_ptr<Puller>> pullers{std::make_shared<OciPuller>(),
                                                            std::make_shared<FilePuller>()};
  return pullers;
}

std::shared_ptr<Puller> FindPuller(std::string_view uri) {
  for (const auto& p : RegisteredPullers()) {
    if (p->IsScheme(uri)) return p;
  }
  return nullptr;
}

}  // namespace ow::image
