// The stream calls of the node's containers: a client joined to a process in a container
// (exec, attach), a container's log shown or followed, and a TCP connection relayed to a port
// inside a container's network namespace.
#pragma once

#include <memory>
#include <string>

#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/network.h"
#include "internal/pkg/container/container.h"
#include "internal/pkg/container/state.h"
#include "internal/pkg/iostream/iostream.h"
#include "lib/base/error.h"
#include "lib/base/event_loop.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::vuzuvivoz {

// The four calls are reactors (handlers of api::CallHandler); the synchronous forms run the same
// handlers over a synchronous stream.
class Streams final : public api::VuzuvivozStreamCalls {
 public:
  // By default, at most this many stream calls are open at once.
  static constexpr size_t kDefaultMaxOpenStreams = 4096;

  // Over the containers below the compute directory `directory` (whose "log" directory holds
  // their logs); `containers` outlives every call. At most `max_open` calls are open at once;
  // descriptors and process exits are waited for by `loop` (none: every call is refused).
  Streams(Containers& containers, std::string directory,
          size_t max_open = kDefaultMaxOpenStreams, EventLoop* loop = EventLoop::Shared())
      : containers_(containers),
        factory_(&containers.Factory()),
        state_manager_(&containers.Records()),
        process_manager_(&containers.Processes()),
        networks_(&containers.ContainerNetworks()),
        directory_(std::move(directory)),
        limit_(max_open),
        loop_(loop) {}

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

  Result<void> ContainerExec(
      api::ServerBidiStream<gen::ContainerExecResponse, gen::ContainerExecRequest>& stream);
  Result<void> ContainerAttach(
      api::ServerBidiStream<gen::ContainerAttachResponse, gen::ContainerAttachRequest>& stream);
  Result<void> ContainerLog(const gen::ContainerLogRequest& request,
                            api::ServerWriterStream<gen::ContainerLogResponse>& stream);
  Result<void> ContainerPortForward(
      api::ServerBidiStream<gen::ContainerPortForwardResponse, gen::ContainerPortForwardRequest>&
          stream);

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
    return containers_.Find(id, accepted, [&](container::RuntimeStatus status) {
      return Error(refusal + " (" + std::string(container::StatusText(status)) + ")");
    });
  }
  // The log stream attached to the container's init process.
  Result<std::shared_ptr<iostream::LogStream>> containerLogStream(const std::string& id);

  Containers& containers_;
  // The containers' parts, there as long as calls come.
  container::Factory* factory_;
  container::StateManager* state_manager_;
  container::ProcessManager* process_manager_;
  Networks* networks_;
  const std::string directory_;
  api::StreamLimit limit_;
  EventLoop* loop_;
};

}  // namespace ow::vuzuvivoz
