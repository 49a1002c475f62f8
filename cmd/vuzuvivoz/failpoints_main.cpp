// vuzuvivoz with failure points in its container creation, for tests only. Its creation hook,
// passed down to the service, fails the step named in the file that OW_FAIL_STEP_FILE names
// (read at every step, so one agent serves a whole table of cases); "hang <step>" there holds the
// step until the file says otherwise (a handler that does not return), and writes "<file>.held"
// when it begins. The service passes it on to the bundle assembly, whose own steps are named there
// too; the first step of every creation is "request". Never part of the agent itself.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/vuzuvivoz/entry.h"
#include "lib/base/error.h"

namespace {

using ow::Fail;
using ow::Result;

std::string FailingStep() {
  const char* file = std::getenv("OW_FAIL_STEP_FILE");
  if (file == nullptr) return {};
  std::ifstream in(file);
  std::string step;
  std::getline(in, step);
  return step;
}

Result<> Check(std::string_view step) {
  const std::string hang = "hang " + std::string(step);
  if (FailingStep() == hang) {
    // "<file>.held" tells the test that a handler is held.
    std::ofstream(std::string(std::getenv("OW_FAIL_STEP_FILE")) + ".held") << step << "\n";
    while (FailingStep() == hang) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (FailingStep() == step) return Fail("injected failure at " + std::string(step));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ow::app::RunOptions options;
  options.create_hook = Check;
  return VuzuvivozMain(argc, argv, std::move(options));
}
