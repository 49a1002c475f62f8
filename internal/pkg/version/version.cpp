/*
 * Hands out the macro OW_VERSION_TEXT, expanded here, as a string view.
 */
#include "internal/pkg/version/version.h"

namespace ow::version {

std::string_view Version() { return OW_VERSION_TEXT; }

}  // namespace ow::version
