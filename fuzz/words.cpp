// Command lines of exec requests split into words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pkg/sshserver/words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const auto& word : ow::sshserver::SplitWords(line)) {
    if (word.empty()) std::abort();  // empty words are dropped
    total += word.size();
  }
  // Quotes and escapes only ever take characters away.
  if (total > size) std::abort();
  return 0;
}
