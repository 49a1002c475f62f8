// Decimal integers with an optional sign, as the port texts are read.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"

namespace ow::cli::cmd::container {

// Fails with `strconv.Atoi: parsing "<s>": invalid syntax` (or "value out of range").
Result<std::int64_t> Atoi(std::string_view s);

}  // namespace ow::cli::cmd::container
