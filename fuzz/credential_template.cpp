// Credential templates of image pulls ("${{ secret \"key\" }}$", Go's text/template subset) with
// the built-in functions and a stand-in for "secret": the same text renders the same way twice,
// and a text without the left delimiter renders as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/gotemplate/gotemplate.h"

namespace gotemplate = ow::lib::gotemplate;

namespace {

gotemplate::FuncMap Funcs() {
  return {
      {"secret", {1, [](const std::vector<gotemplate::Value>& a) -> ow::Result<gotemplate::Value> {
                    const auto* key = std::get_if<std::string>(&a[0]);
                    if (key == nullptr) return ow::Fail("wrong type for value; expected string");
                    if (key->empty()) return ow::Fail("no such secret");
                    return "secret-" + *key;
                  }}}};
}

ow::Result<std::string> Render(std::string_view text) {
  gotemplate::Template t("", "${{", "}}$");
  t.Funcs(Funcs());
  if (auto r = t.Parse(text); !r) return std::unexpected(std::move(r.error()));
  return t.Execute();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = Render(text);
  auto second = Render(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first && *first != *second) std::abort();
  if (!first && first.error().Text() != second.error().Text()) std::abort();
  if (text.find("${{") == std::string_view::npos && (!first || *first != text)) std::abort();
  return 0;
}
