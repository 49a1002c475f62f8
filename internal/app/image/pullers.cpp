/*
 * Builds the two pullers, registry first, and picks the first one whose IsScheme accepts a URI, so
 * list order decides; when none accepts, the result is a null pointer callers must test.
 */
#include "internal/app/image/oci_puller.h"
#include "internal/app/image/puller.h"

namespace ow::image {

std::vector<std::shared_ptr<Puller>> DefaultPullers() { return DefaultPullers({}); }

std::vector<std::shared_ptr<Puller>> DefaultPullers(OciPullerOptions options) {
  return {std::make_shared<OciPuller>(std::move(options)), std::make_shared<FilePuller>()};
}

std::shared_ptr<Puller> FindPuller(const std::vector<std::shared_ptr<Puller>>& pullers,
                                   std::string_view uri) {
  for (const auto& p : pullers) {
    if (p->IsScheme(uri)) return p;
  }
  return nullptr;
}

}  // namespace ow::image
