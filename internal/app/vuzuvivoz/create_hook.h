// The agent's creation hook: the service asks it after each named step of a container's
// creation and passes it to the bundle assembly, whose steps ask it too; a failure is that
// step's failure. The agent's library always answers success; the test build of the agent
// links a version that fails the step named by its environment.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace ow::vuzuvivoz {

Result<> CheckCreateStep(std::string_view step);

}  // namespace ow::vuzuvivoz
