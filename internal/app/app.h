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

// Runs the agent until a signal (no error) or the first serving failure.
Result<void> RunVuzuvivoz(const std::string& name, const service::ServiceFactory& factory);

}  // namespace ow::app
