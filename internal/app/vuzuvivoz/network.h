// The network steps of a container's life, behind one interface so that the CNI network
// manager can take their place. This build has no container networks: a request that asks
// for one is refused before anything is made.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::vuzuvivoz {

class Networks {
 public:
  using Interfaces = google::protobuf::RepeatedPtrField<orbweave::api::v1::NetworkInterface>;
  virtual ~Networks() = default;
  // A new network namespace, open.
  virtual Result<UniqueFd> NewNamespace() = 0;
  // Joins the container's networks in the namespace; from then on the namespace
  // descriptor belongs to the network steps, which close it at CleanupNetworks.
  virtual Result<orbweave::api::v1::NetworkStatus> SetupNetworks(const std::string& id,
                                                                 UniqueFd& ns,
                                                                 const Interfaces& interfaces,
                                                                 bool port_check) = 0;
  // Nothing to do for a container without networks.
  virtual Result<> CleanupNetworks(const std::string& id) = 0;
};

// The networks of this build: none.
std::unique_ptr<Networks> NewNoNetworks();

}  // namespace ow::vuzuvivoz
