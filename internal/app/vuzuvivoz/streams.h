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
#include "pkg/api/v1/service_bases.h"

namespace ow::vuzuvivoz {

class Streams {
 public:
  // Over the containers below the compute directory `directory` (whose "log" directory holds
  // their logs); `containers` outlives every call.
  Streams(Containers& containers, std::string directory)
      : containers_(containers),
        factory_(&containers.Factory()),
        state_manager_(&containers.Records()),
        process_manager_(&containers.Processes()),
        networks_(&containers.ContainerNetworks()),
        directory_(std::move(directory)) {}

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
  Result<container::RuntimeStatus> runtimeStatus(container::Container& c) {
    return containers_.RuntimeStatusOf(c);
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
};

}  // namespace ow::vuzuvivoz
