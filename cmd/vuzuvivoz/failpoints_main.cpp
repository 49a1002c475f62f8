// vuzuvivoz with failure points in its container creation, for tests only. Its parts are the
// agent's own, wrapped where the agent is composed (see failpoints.h): a step fails when the
// file that OW_FAIL_STEP_FILE names holds its name (read at every step, so one agent serves a
// whole table of cases); "hang <step>" there holds the step until the file says otherwise (a
// handler that does not return), and writes "<file>.held" when it begins. The first step of
// every creation is "request". Never part of the agent itself.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/vuzuvivoz/entry.h"
#include "cmd/vuzuvivoz/failpoints.h"
#include "internal/app/vuzuvivoz/service_internal.h"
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
  ow::vuzuvivoz::Environment parts;
  parts.containers_need_tls = true;
  ow::failpoints::CheckEveryStep(parts, Check);
  return VuzuvivozMain(argc, argv, {}, ow::app::ServiceFactoryOver(std::move(parts)));
}
