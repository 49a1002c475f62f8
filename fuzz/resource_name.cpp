// "qel:" resource names as policies and requests give them: parsed into their six parts, and the
// text form of what was parsed parses to the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pkg/iam/iamtypes/iam_object.h"

namespace iamtypes = ow::iam::iamtypes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)iamtypes::FindStringMatchesByParameter(iamtypes::LongFormQELObject(), text);
  auto object = iamtypes::ParseResourceObject(text);
  if (!object) return 0;
  auto again = iamtypes::ParseResourceObject(object->ToString());
  if (!again || *again != *object) std::abort();
  return 0;
}
