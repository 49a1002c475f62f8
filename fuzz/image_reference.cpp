// Image references of ImagePull URIs ("docker://", "oras://"): a reference's full name parses
// back to the same reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/app/image/oci_puller.h"
#include "lib/registry/registry.h"

namespace registry = ow::lib::registry;

namespace {

// Parts of a reference become parts of a registry URL: none may hold a character that would
// end or change the URL's path.
bool UrlSafe(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == ':' || c == '+' || c == '[' ||
                    c == ']';
    if (!ok) return false;
  }
  return true;
}

bool Same(const registry::Reference& a, const registry::Reference& b) {
  return a.registry == b.registry && a.repository == b.repository && a.tag == b.tag &&
         a.digest == b.digest;
}

void RoundTrip(std::string_view text, std::string_view default_registry) {
  auto ref = registry::Reference::Parse(text, default_registry);
  if (!ref) return;
  if (!UrlSafe(ref->registry) || !UrlSafe(ref->tag) || !UrlSafe(ref->digest)) std::abort();
  (void)ref->IsInsecure();
  (void)ref->Identifier();
  auto again = registry::Reference::Parse(ref->FullName(), default_registry);
  if (!again || !Same(*ref, *again) || again->FullName() != ref->FullName()) std::abort();
  // Written out in full, the name no longer needs the default registry.
  auto elsewhere = registry::Reference::Parse(ref->FullName(), "other.example:5000");
  if (!elsewhere || !Same(*ref, *elsewhere)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  const std::string text = ow::image::OciPuller::TrimURI(uri);
  RoundTrip(text, registry::kDefaultRegistry);
  RoundTrip(text, "localhost:5000");
  return 0;
}
