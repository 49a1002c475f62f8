// A named step of the container creation pipeline asks this before it goes on; a failure
// is that step's failure. The agent's library always answers success; the test build of the
// agent links a version that fails the step named by its environment.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace ow::vuzuvivoz {

Result<> CheckCreateStep(std::string_view step);

}  // namespace ow::vuzuvivoz
