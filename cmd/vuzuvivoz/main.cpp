// Entry of vuzuvivoz: the node agent and its command-line client.
#include <cstdio>
#include <string_view>

#include "internal/pkg/version/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-v") {
      std::string_view v = ow::version::Version();
      std::fwrite(v.data(), 1, v.size(), stdout);
      std::fputc('\n', stdout);
      return 0;
    }
  }
  std::fprintf(stderr, "the agent is not built yet; try --version\n");
  return 1;
}
