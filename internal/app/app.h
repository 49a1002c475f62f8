// The node agent: its service factory and its start-up and stop sequence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/service/handler.h"
#include "lib/base/error.h"

namespace ow::vuzuvivoz {
struct Environment;
}  // namespace ow::vuzuvivoz

namespace ow::app {

// Builds "health", "metric", "compute" and "image" from the configuration.
Result<std::shared_ptr<service::Handler>> ServiceFactoryVuzuvivoz(
    const std::string& name, const std::vector<std::shared_ptr<service::FactoryOption>>& options);
// The same services, "compute" built over `environment` (the test-only agent's parts).
service::ServiceFactory ServiceFactoryOver(vuzuvivoz::Environment environment);

// How one run of the agent goes beside its configuration.
struct RunOptions {
  // The start-up step of this name fails at its start with "<step>: injected failure"
  // (empty: none does), so that what the earlier steps made is seen undone.
  std::string fail_step;
};

// Runs the agent until a signal (no error) or the first serving failure. A start-up failure
// or the stop undoes what the earlier start-up steps made, newest first.
Result<void> RunVuzuvivoz(const std::string& name, const service::ServiceFactory& factory,
                          RunOptions options = {});

// The names of the start-up steps in the order they run.
std::vector<std::string> StartupSteps();

}  // namespace ow::app
