// The eleven injectors of a container's bundle, in the order the creation pipeline runs them:
// user and group, hostname, hosts, resolver, volumes, annotations, MPI relay, device plug-ins,
// rlimits, process, and last the mount points in the writable layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/lease/lease.h"
#include "internal/pkg/ocibundle/bundle.h"

namespace ow::resource {
class Manager;
}

namespace ow::ocibundle::injector {

// Decides the process user: the user spec, else the image's user, else the request's user
// (which is then added to copies of the image's /etc/passwd and /etc/group).
class UserGroupInjector final : public Injector {
 public:
  explicit UserGroupInjector(std::string user_spec) : user_spec_(std::move(user_spec)) {}
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.UserGroupInjector"; }

 private:
  std::string user_spec_;
};
std::shared_ptr<Injector> NewUserGroupInjector(std::string user_spec);

class HostnameInjector final : public Injector {
 public:
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.HostnameInjector"; }
};

class HostsInjector final : public Injector {
 public:
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.HostsInjector"; }
};

class ResolvConfInjector final : public Injector {
 public:
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.ResolvConfInjector"; }
};

// The hosts file of a container with a network namespace of its own; "%s" is its hostname.
extern const std::string_view kMinimalHosts;

class VolumeInjector final : public Injector {
 public:
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.VolumeInjector"; }
};

// Annotation keys are this prefix and a suffix.
inline constexpr std::string_view kAnnotationPrefix = "com.tavrex.orbweave.";

class AnnotationInjector final : public Injector {
 public:
  explicit AnnotationInjector(std::string log_path) : log_path_(std::move(log_path)) {}
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.AnnotationInjector"; }

 private:
  std::string log_path_;
};
std::shared_ptr<Injector> NewAnnotationInjector(std::string log_path);

// Binds the MPI launch relay (installed beside the agent's executable) into containers whose
// process environment has RANKRELAY_IMPL, and gives them the host's InfiniBand devices.
class RankrelayInjector final : public Injector {
 public:
  RankrelayInjector() = default;
  // Another InfiniBand directory and executable path (tests).
  RankrelayInjector(std::string infiniband_dir, std::string self_exe)
      : infiniband_dir_(std::move(infiniband_dir)), self_exe_(std::move(self_exe)) {}
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.RankrelayInjector"; }

 private:
  std::string infiniband_dir_ = "/dev/infiniband";
  std::string self_exe_ = "/proc/self/exe";
};

class DevicePluginInjector final : public Injector {
 public:
  DevicePluginInjector(resource::Manager* resource_manager, lease::Lease lease)
      : resource_manager_(resource_manager), lease_request_(std::move(lease)) {}
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.DevicePluginInjector"; }

 private:
  resource::Manager* resource_manager_;
  lease::Lease lease_request_;
};
std::shared_ptr<Injector> NewDevicePluginInjector(resource::Manager* resource_manager,
                                                  lease::Lease lease);

class RLimitInjector final : public Injector {
 public:
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.RLimitInjector"; }
};

// The PATH a process gets when neither the request nor the image sets one.
inline constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class ProcessInjector final : public Injector {
 public:
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.ProcessInjector"; }
};

class FileDirInjector final : public Injector {
 public:
  Result<> Inject(Bundle& bundle, const std::string& writable_dir) override;
  std::string_view TypeName() const override { return "*injector.FileDirInjector"; }
};

// The chain every container's bundle is made with, in its order: user and group, hostname,
// hosts, resolv.conf, volumes, annotations (the log at `log_path`), rankrelay, the devices of
// `lease` (none without a resource manager), rlimits, process, files and directories.
Injectors NewChain(std::string user_spec, std::string log_path,
                   resource::Manager* resource_manager, lease::Lease lease);

}  // namespace ow::ocibundle::injector
