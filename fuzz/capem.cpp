// The certificate-authority bundle a joining node receives from the member it joins through:
// JSON written by a peer, with base64 members.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/mtls/mtls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)ow::mtls::UnmarshalCAPEM(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
