// Modalias patterns of the static device plug-in file and the host's aliases (PCI, USB, CPU):
// each line of the input is one. A match is symmetric, and matching a text is matching the
// alias the text parses into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/modalias/modalias.h"

namespace modalias = ow::modalias;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  std::vector<modalias::MatcherPtr> parsed;
  while (!in.empty() && texts.size() < 8) {
    const size_t nl = in.find('\n');
    texts.emplace_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto m = modalias::Parse(texts.back());
    parsed.push_back(m ? *m : nullptr);
    // Each kind's own parser, with the prefix or without.
    (void)modalias::ParseCPU(texts.back());
    (void)modalias::ParsePCI(texts.back());
    (void)modalias::ParseUSB(texts.back());
  }
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i]) continue;
    std::vector<modalias::MatcherPtr> others;
    for (size_t j = 0; j < parsed.size(); ++j) {
      if (!parsed[j]) continue;
      const bool match = parsed[i]->Match(*parsed[j]);
      if (match != parsed[j]->Match(*parsed[i])) std::abort();
      if (parsed[i]->MatchString(texts[j]) != match) std::abort();
      others.push_back(parsed[j]);
    }
    (void)parsed[i]->MatchOne(others);
    (void)parsed[i]->MatchOneString(texts);
  }
  return 0;
}
