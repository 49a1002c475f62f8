// Decimal integers with an optional sign, as the port texts are read.
#pragma once

#include "lib/gocompat/gocompat.h"

namespace ow::cli::cmd::container {

// Fails with `strconv.Atoi: parsing "<s>": invalid syntax` (or "value out of range").
using lib::gocompat::Atoi;

}  // namespace ow::cli::cmd::container
