// The "remove" command's path test and its removal, which stays inside the
// location it was allowed for.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow::sshserver {

// The only places below which "remove" may delete.
inline constexpr std::array<std::string_view, 2> kRemoveLocations = {"/var/lib/orbweave/",
                                                                     "/root/.config/containers/"};

// The argument cleaned lexically; it must lie below one of `locations` (each
// ending with "/"), else "remove is authorized only at the location: %s".
Result<std::string> CheckRemovePath(std::string_view argument,
                                    std::span<const std::string_view> locations = kRemoveLocations);

// Removes `path` (a result of CheckRemovePath) and everything below it; a path
// that does not exist is no error. The directories leading to it are resolved
// inside its location only: a symbolic link on the way that leads out of the
// location (or that is absolute) refuses the removal as CheckRemovePath would.
// The last element itself is never followed: a link is removed, not its target.
Result<void> RemoveBeneath(const std::string& path,
                           std::span<const std::string_view> locations = kRemoveLocations);

}  // namespace ow::sshserver
