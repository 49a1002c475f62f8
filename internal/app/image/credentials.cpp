#include "internal/app/image/service.h"

namespace ow::image {

Result<> PopulateCreds(const ContextPtr&, gen::AuthConfig&) { return {}; }

}  // namespace ow::image
