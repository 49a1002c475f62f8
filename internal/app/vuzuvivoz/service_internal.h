// Construction of the service over a chosen host: tests build it over a sysfs
// tree of their own, with device plug-ins of their own and a clock they set, and the test-only
// agent over creation steps that fail.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/network.h"
#include "internal/app/vuzuvivoz/service.h"
#include "internal/pkg/device/plugin/plugin.h"
#include "internal/pkg/lease/lease.h"

namespace ow::vuzuvivoz {

struct Environment {
  // Discovery reads the topology below this directory ("" is the host's "/").
  std::string sysfs_root;
  // Device plug-in loaders used outside standalone mode.
  std::vector<std::shared_ptr<device::plugin::Loader>> device_loaders;
  // The lease manager's clock (whole Unix seconds); the system clock when empty.
  lease::SecondsClock clock;
  // Container calls refused in cluster mode without TLS material.
  bool containers_need_tls = false;
  // Where kata-runtime is looked up; lib::ocirt::KataSearchPath() when empty.
  std::string kata_search_path;
  // The network steps of containers; the CNI network manager when unset.
  std::function<std::unique_ptr<Networks>()> networks;
  // The steps of a container's creation, of a bundle's assembly and the start of the wait for
  // an init process's end (the test-only agent wraps them to fail at one); the agent's own when
  // unset.
  Containers::Steps creation_steps;
  std::shared_ptr<ocibundle::tools::Steps> bundle_steps;
  container::WaitStarter start_waiter;
};

struct ServiceBuilder {
  static Result<std::unique_ptr<Service>> Build(const std::vector<OptionPtr>& options,
                                                Environment environment);
};

}  // namespace ow::vuzuvivoz
