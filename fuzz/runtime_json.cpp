// What crun and kata-runtime print: the JSON of their "state" command and their JSON logs, whose
// last error becomes the text of a failed call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/ocirt/crun.h"

namespace ocirt = ow::lib::ocirt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)ocirt::ParseState(text);
  const std::string error = ocirt::LastLogError(text);
  if (!text.empty() && text.find_first_not_of('\n') != std::string::npos && error.empty()) {
    // Only a log whose messages are all empty gives no text.
    if (text.find("msg") == std::string::npos) std::abort();
  }
  return 0;
}
