// An account of a realm as the IAM service lists it, and the UUID that names it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow::iam::iamtypes {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts the canonical 36-character form, the same in braces or after
  // "urn:uuid:", and 32 hexadecimal digits without hyphens; any letter case.
  static Result<Uuid> Parse(std::string_view text);
  // The canonical form in lower case: 8-4-4-4-12 hexadecimal digits.
  std::string String() const;

  bool operator==(const Uuid&) const = default;
};

struct Account {
  Uuid UUID;              // "uuid"
  std::string HumanName;  // "human_name"
  bool Enabled = false;   // "enabled"
};

}  // namespace ow::iam::iamtypes
