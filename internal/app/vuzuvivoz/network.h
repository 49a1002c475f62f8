// The network steps of a container's life, behind one interface: the CNI network manager in
// the agent, and a stand-in without networks where a caller wants none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "internal/pkg/network/network.h"
#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::vuzuvivoz {

class Networks {
 public:
  using Interfaces = google::protobuf::RepeatedPtrField<orbweave::api::v1::NetworkInterface>;
  // What SetupNetworks attaches, made by CheckNetworks.
  class Plan {
   public:
    virtual ~Plan() = default;
  };
  virtual ~Networks() = default;
  // The rule the networks put on the identifier of a container that joins them.
  virtual Result<> CheckContainerID(const std::string&) const { return {}; }
  // Checks the networks a container asks for as the request gives them (its identifier is
  // CheckContainerID's), reading nothing else (a fault is the request's: InvalidArgument), and
  // plans them; null: nothing planned.
  virtual Result<std::unique_ptr<Plan>> CheckNetworks(const std::string&, const Interfaces&) const {
    return std::unique_ptr<Plan>();
  }
  // What a checked plan needs of the node (its plug-ins), before anything is made.
  virtual Result<> FindPlugins(const Plan&) const { return {}; }
  // A new network namespace, open.
  virtual Result<UniqueFd> NewNamespace() = 0;
  // Joins the container's networks (as `plan` has them) in the namespace; from then on the
  // namespace descriptor belongs to the network steps, which close it at CleanupNetworks.
  // Host ports are reserved: two containers never share one.
  virtual Result<orbweave::api::v1::NetworkStatus> SetupNetworks(const std::string& id,
                                                                 UniqueFd& ns,
                                                                 const Interfaces& interfaces,
                                                                 std::unique_ptr<Plan> plan) = 0;
  // Nothing to do for a container without networks.
  virtual Result<> CleanupNetworks(const std::string& id) = 0;
  // A TCP connection to 127.0.0.1:`port` opened inside the container's network namespace;
  // a container without networks is refused ("container namespace error: ...").
  virtual Result<UniqueFd> DialFromContainerNamespace(const std::string& id, uint16_t port) = 0;
  // Deletes the networks an earlier run of the agent left behind for the container `id`.
  virtual Result<> CleanupKeptNetwork(const std::string& /*id*/) { return {}; }
};

// No networks: every request for one is refused before anything is made.
std::unique_ptr<Networks> NewNoNetworks();
// The container networks of the CNI network manager.
std::unique_ptr<Networks> NewCniNetworks(std::unique_ptr<network::Manager> manager);

}  // namespace ow::vuzuvivoz
