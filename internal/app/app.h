// The node agent: its service factory and its start-up and stop sequence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/service/handler.h"
#include "lib/base/error.h"

namespace ow::app {

// Builds "health", "metric", "compute" and "image" from the configuration.
Result<std::shared_ptr<service::Handler>> ServiceFactoryVuzuvivoz(
    const std::string& name, const std::vector<std::shared_ptr<service::FactoryOption>>& options);

// Runs the agent until a signal (no error) or the first serving failure. A start-up failure
// or the stop undoes what the earlier start-up steps made, newest first.
Result<void> RunVuzuvivoz(const std::string& name, const service::ServiceFactory& factory);

// The names of the start-up steps in the order they run.
std::vector<std::string> StartupSteps();
// For tests: the next runs fail at the start of the step named `step` with
// "<step>: injected failure"; an empty name turns it off.
void FailStartupStepForTesting(std::string step);

}  // namespace ow::app
