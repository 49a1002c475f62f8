/*
 * Resolves no names: every lookup fails with an error that quotes the host.
 */
#include <string>

#include "lib/memberlist/socket.h"

namespace ow::lib::memberlist {

Result<std::vector<Bytes>> LookupHost(std::string_view host) {
  return Fail("lookup " + std::string(host) + ": only numeric addresses are supported");
}

}  // namespace ow::lib::memberlist
