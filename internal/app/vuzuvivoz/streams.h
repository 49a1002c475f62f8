// The stream calls of the node's containers: a client joined to a process in a container
// (exec, attach), a container's log shown or followed, and a TCP connection relayed to a port
// inside a container's network namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/network.h"
#include "internal/pkg/container/container.h"
#include "internal/pkg/container/state.h"
#include "internal/pkg/iostream/iostream.h"
#include "lib/base/error.h"
#include "lib/base/event_loop.h"
#include "lib/base/work_pool.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::vuzuvivoz {

// The four calls are reactors (handlers of api::CallHandler).
class Streams final : public api::VuzuvivozStreamCalls {
 public:
  // By default, at most this many stream calls are open at once.
  static constexpr size_t kDefaultMaxOpenStreams = 4096;
  // The threads that run the waiting parts of calls' starts (the runtime's exec, a dial into
  // a container's namespace): so many starts wait for the runtime at once, the rest queue. A
  // thread ends as soon as no start waits for one, so that calls under way hold none; but one
  // waits kStartThreadIdle, so that starts that come one after another (an exec's, a script's
  // execs) do not pay for a new thread each.
  static constexpr size_t kStartThreads = 32;
  static constexpr std::chrono::milliseconds kStartThreadIdle{1000};

  // Over the containers below the compute directory `directory` (whose "log" directory holds
  // their logs); `containers` outlives every call. At most `max_open` calls are open at once,
  // `per_connection` of them on one connection; all of them together hold at most
  // `held_output` bytes for their clients. Descriptors and process exits are waited for by
  // `loop` (none: every call is refused).
  Streams(Containers& containers, std::string directory, size_t max_open = kDefaultMaxOpenStreams,
          size_t per_connection = SIZE_MAX, size_t held_output = api::kDefaultOutputBudget,
          EventLoop* loop = EventLoop::Shared())
      : containers_(containers),
        state_manager_(&containers.Records()),
        process_manager_(&containers.Processes()),
        networks_(&containers.ContainerNetworks()),
        directory_(std::move(directory)),
        limit_(max_open, per_connection, held_output),
        loop_(loop),
        starts_(std::make_shared<WorkPool>(kStartThreads, max_open, kStartThreadIdle, 1)) {}

  // Waits for the starts under way and refuses later ones: before the containers' parts go,
  // which the starts use.
  void EndStarts() { starts_->End(); }
  ~Streams() override { EndStarts(); }

  std::unique_ptr<api::CallHandler<gen::ContainerExecRequest, gen::ContainerExecResponse>>
  ContainerExec() override;
  std::unique_ptr<api::CallHandler<gen::ContainerAttachRequest, gen::ContainerAttachResponse>>
  ContainerAttach() override;
  std::unique_ptr<
      api::CallHandler<gen::ContainerPortForwardRequest, gen::ContainerPortForwardResponse>>
  ContainerPortForward() override;
  std::unique_ptr<api::CallHandler<gen::ContainerLogRequest, gen::ContainerLogResponse>>
  ContainerLog() override;
  api::StreamLimit& Limit() override { return limit_; }

 private:
  class ExecCall;
  class AttachCall;
  class LogCall;
  class ForwardCall;

  Result<container::RuntimeStatus> runtimeStatus(container::Container& c) {
    return containers_.RuntimeStatusOf(c);
  }
  // A container in one of the statuses a call accepts; else "<refusal> (<status>)".
  Result<Containers::Found> find(const std::string& id, const Containers::Statuses& accepted,
                                 const std::string& refusal) {
    return containers_.Find(id, accepted, refusing(refusal));
  }
  // The same at once: nothing when it would wait (see Containers::FindAtOnce).
  std::optional<Result<Containers::Found>> findAtOnce(const std::string& id,
                                                      const Containers::Statuses& accepted,
                                                      const std::string& refusal) {
    return containers_.FindAtOnce(id, accepted, refusing(refusal));
  }
  static std::function<Error(container::RuntimeStatus)> refusing(const std::string& refusal) {
    return [refusal](container::RuntimeStatus status) {
      return Error(refusal + " (" + std::string(container::StatusText(status)) + ")");
    };
  }
  // The log stream attached to the container's init process.
  Result<std::shared_ptr<iostream::LogStream>> containerLogStream(const std::string& id);

  Containers& containers_;
  // The containers' parts, there as long as calls come.
  container::StateManager* state_manager_;
  container::ProcessManager* process_manager_;
  Networks* networks_;
  const std::string directory_;
  api::StreamLimit limit_;
  EventLoop* loop_;
  // Last: its end waits for the starts that run, which use the members above. Shared with the
  // runtime's ends that come on the loop, which may come after these calls are gone (and
  // find the pool ended).
  std::shared_ptr<WorkPool> starts_;
};

}  // namespace ow::vuzuvivoz
