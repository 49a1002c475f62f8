// The OCI runtime spec JSON of a container creation request and the resource spec JSON of an
// update request. What reads must write out and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/ocirt/spec.h"

namespace specs = ow::lib::ocirt::specs;

namespace {

template <class Read>
void RoundTrip(std::string_view text, Read read) {
  auto value = read(text);
  if (!value) return;
  const std::string once = specs::ToJson(*value);
  auto again = read(once);
  if (!again || specs::ToJson(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip(text, specs::SpecFromJson);
  RoundTrip(text, specs::ResourcesFromJson);
  if (auto spec = specs::SpecFromJson(text)) (void)specs::ToIndentedJson(*spec);
  return 0;
}
