// A container creation request checked whole, once, before the first step of its creation:
// everything the request alone can show to be wrong (identifiers by both rules, paths, the
// runtime it asks for, the specification's structure, devices, rlimits, mount destinations and
// its memory limit, networks with their names and interface names, host ports, bandwidth and
// CNI arguments) is refused before anything is made, with InvalidArgument, and what it asks is
// handed to the steps as one value: the specification built from it and the networks' plan.
// Each rule is checked here alone; the steps check only what the node or the lease adds.
//
// The steps that make nothing (request, lease, plan) each tell the faults they always told,
// in their order, so that what depends on the node (an unknown lease, an identifier in use)
// is still told where it was; the first step that makes something runs only for a request
// without a fault.
#pragma once

#include <memory>
#include <optional>

#include "internal/app/vuzuvivoz/network.h"
#include "internal/pkg/container/container.h"
#include "lib/base/error.h"
#include "lib/ocirt/spec.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::vuzuvivoz {

// The step of the creation that tells a fault of the request.
enum class RequestStage { kRequest, kLease, kPlan };

struct CheckedRequest {
  // The first fault, and the step that tells it.
  std::optional<Error> fault;
  RequestStage fault_stage = RequestStage::kRequest;
  // The specification the request asks for (curated over the base one, or its OCI one); every
  // later step edits this one.
  std::shared_ptr<lib::ocirt::specs::Spec> spec = std::make_shared<lib::ocirt::specs::Spec>();
  container::RuntimeKind kind = container::RuntimeKind::kCrun;
  // What the networks attach; null without networks.
  std::unique_ptr<Networks::Plan> network_plan;

  // The fault that `stage` tells, if the request has one there.
  Result<> FaultAt(RequestStage stage) const;
};

// What the check knows of the agent's parts; none of it is changed.
struct RequestRules {
  // No lease manager serves leases: the caller names the container, and its annotations say
  // where its log goes.
  bool local_leases = false;
  // The networks' own rules (their identifier rule, the agent's ports).
  const Networks* networks = nullptr;
  // The runtime's refusals of a specification.
  const container::Factory* factory = nullptr;
};

// Reads nothing but the request and the rules; never fails itself.
CheckedRequest CheckCreateRequest(const orbweave::api::v1::ContainerCreateRequest& request,
                                  const RequestRules& rules);

}  // namespace ow::vuzuvivoz
