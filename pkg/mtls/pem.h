// PEM and base64 helpers of the certificate package, with the tolerance of the Go readers that
// produced and consumed the texts before (junk between blocks is skipped, a malformed block is
// passed over, line breaks inside base64 are ignored).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow::mtls::internal {

struct PEMBlock {
  std::string type;
  std::map<std::string, std::string> headers;
  std::string bytes;
};

// The next block of `data`, advancing `data` past it; none when no more block is found.
std::optional<PEMBlock> DecodePEM(std::string_view& data);

// One block: "-----BEGIN <type>-----", base64 in lines of 64 characters, "-----END <type>-----".
std::string EncodePEM(std::string_view type, std::string_view der);

// The OpenSSL error queue's first entry (or `fallback` when empty) and the queue cleared.
Error OpenSSLError(std::string_view fallback);

}  // namespace ow::mtls::internal
