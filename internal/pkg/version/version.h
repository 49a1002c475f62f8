// The version text linked into the programs when they are built.
#pragma once

#include <string_view>

namespace ow::version {

std::string_view Version();

}  // namespace ow::version
