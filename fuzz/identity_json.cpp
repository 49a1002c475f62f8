// The caller identity a call carries in its metadata: read, its text forms for policy questions,
// a copy, and the form forwarded on outgoing calls, which must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pkg/iam/iamtypes/identity.h"

namespace iamtypes = ow::iam::iamtypes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto id =
      iamtypes::Identity::FromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!id) return 0;
  iamtypes::Identity copy = *id;
  (void)copy.AllSubjects();
  (void)copy.AttributedSubjects();
  (void)copy.Adjectives();
  (void)copy.Issuer();
  auto written = copy.ToJSON();
  if (!written) std::abort();  // whatever was read can be forwarded
  auto again = iamtypes::Identity::FromJSON(*written);
  if (!again) std::abort();
  auto rewritten = again->ToJSON();
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
