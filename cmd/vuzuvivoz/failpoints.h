// For tests only: the agent's parts wrapped so that each step of a container's creation, each
// step of its bundle's assembly and the start of the wait for its init process's end
// ask `check` with the step's name; a failure it returns is that step's. A creation step asks
// after it ran (what it made is registered for clean-up), the others before they run.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "cmd/vuzuvivoz/failing_bundle_steps.h"
#include "internal/app/vuzuvivoz/containers.h"
#include "internal/pkg/container/container.h"
#include "lib/base/error.h"
#include "lib/base/event_loop.h"

namespace ow::failpoints {

class FailingCreationStep final : public vuzuvivoz::Containers::Step {
 public:
  using Check = FailingBundleSteps::Check;
  FailingCreationStep(std::shared_ptr<const Step> inner, Check check)
      : inner_(std::move(inner)), check_(std::move(check)) {}
  std::string_view Name() const override { return inner_->Name(); }
  Result<> Run(vuzuvivoz::Containers& containers,
               vuzuvivoz::Containers::Creation& creation) const override {
    if (auto r = inner_->Run(containers, creation); !r) return r;
    return check_(Name());
  }

 private:
  std::shared_ptr<const Step> inner_;
  Check check_;
};

// Sets the creation steps, bundle steps and waiter of `parts` (vuzuvivoz::ContainersOptions or
// vuzuvivoz::Environment) to the agent's own, each asking `check`.
template <class Parts>
void CheckEveryStep(Parts& parts, const FailingBundleSteps::Check& check) {
  parts.creation_steps.clear();
  for (auto& step : vuzuvivoz::Containers::CreationSteps()) {
    parts.creation_steps.push_back(std::make_shared<const FailingCreationStep>(step, check));
  }
  parts.bundle_steps = std::make_shared<FailingBundleSteps>(ocibundle::tools::HostSteps(), check);
  parts.start_waiter = [check](EventLoop& loop, int pidfd,
                               std::function<void()> ended) -> Result<EventLoop::Handle> {
    if (auto r = check("waiter"); !r) return Fail(std::move(r.error()));
    return container::WatchExit(loop, pidfd, std::move(ended));
  };
}

}  // namespace ow::failpoints
