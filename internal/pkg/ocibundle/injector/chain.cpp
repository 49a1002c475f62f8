/*
 * Builds the fixed list of injectors that SpecInjector::Inject runs from front to back, so an
 * entry's place here decides when it edits the specification.
 */
#include <memory>
#include <utility>

#include "internal/pkg/ocibundle/injector/injector.h"

namespace ow::ocibundle::injector {

Injectors NewChain(std::string user_spec, std::string log_path,
                   resource::Manager* resource_manager, lease::Lease lease) {
  // FileDirInjector stays last: it makes mount points from the mounts it finds, and one added
  // later would get none.
  return {NewUserGroupInjector(std::move(user_spec)),
          std::make_shared<HostnameInjector>(),
          std::make_shared<HostsInjector>(),
          std::make_shared<ResolvConfInjector>(),
          std::make_shared<VolumeInjector>(),
          NewAnnotationInjector(std::move(log_path)),
          std::make_shared<RankrelayInjector>(),
          NewDevicePluginInjector(resource_manager, std::move(lease)),
          std::make_shared<RLimitInjector>(),
          std::make_shared<ProcessInjector>(),
          std::make_shared<FileDirInjector>()};
}

}  // namespace ow::ocibundle::injector
