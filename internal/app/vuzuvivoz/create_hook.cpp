/*
 * Lets every creation step go ahead, ignoring its name, even an empty one.
 */
#include "internal/app/vuzuvivoz/create_hook.h"

namespace ow::vuzuvivoz {

Result<> CheckCreateStep(std::string_view) { return {}; }

}  // namespace ow::vuzuvivoz
