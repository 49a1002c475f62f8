#include "internal/app/vuzuvivoz/request.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status_code_enum.h>

#include "internal/pkg/ocibundle/bundle.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/owspec/owspec.h"

namespace ow::vuzuvivoz {

namespace gen = ::orbweave::api::v1;
namespace specs = lib::ocirt::specs;
namespace injector = ocibundle::injector;

namespace {

// The longest container identifier. It names files, whole (the log, the state record, the
// network record, the runtime's directory) and within longer names (".<id>.tmp-" and 16 more
// characters while a record is written, "machine-orbweave-<id>.scope" under systemd), which the
// kernel refuses past 255 bytes; lease identifiers are 36 characters, runtimes' are 64.
constexpr std::size_t kMaxContainerID = 128;

// Keys and values together, as other container platforms count them.
constexpr std::size_t kAnnotationsLimit = 256 * 1024;

std::size_t AnnotationsSize(const specs::Spec& spec) {
  std::size_t size = 0;
  for (const auto& [key, value] : spec.annotations) size += key.size() + value.size();
  return size;
}

std::vector<specs::Mount> ConvertMounts(
    const google::protobuf::RepeatedPtrField<gen::ContainerMount>& mounts) {
  std::vector<specs::Mount> out;
  for (const gen::ContainerMount& m : mounts) {
    specs::Mount mount;
    mount.destination = m.destination();
    mount.type = m.type();
    mount.source = m.source();
    mount.options.assign(m.options().begin(), m.options().end());
    out.push_back(std::move(mount));
  }
  return out;
}

void ConvertSpec(specs::Spec& spec, const gen::ContainerSpec& curated) {
  spec.hostname = curated.hostname();
  if (!curated.hostname().empty()) {
    if (!spec.linux) spec.linux.emplace();
    bool replaced = false;
    for (auto& ns : spec.linux->namespaces) {
      if (ns.type == "uts") {
        ns.path.clear();
        replaced = true;
      }
    }
    if (!replaced) spec.linux->namespaces.push_back({"uts", ""});
  }
  for (const auto& [key, value] : curated.annotations()) spec.annotations[key] = value;
  for (specs::Mount& m : ConvertMounts(curated.mounts())) spec.mounts.push_back(std::move(m));
  if (!spec.process) spec.process.emplace();
  const gen::ContainerProcess& p = curated.process();
  for (const std::string& e : p.envs()) spec.process->env.push_back(e);
  spec.process->args.assign(p.args().begin(), p.args().end());
  spec.process->cwd = p.cwd();
  if (p.has_user()) {
    spec.process->user.uid = p.user().uid();
    spec.process->user.gid = p.user().gid();
    spec.process->user.additional_gids.assign(p.user().additional_gids().begin(),
                                              p.user().additional_gids().end());
  }
}

Error Invalid(Error e) { return std::move(e).WithCode(grpc::StatusCode::INVALID_ARGUMENT); }

// The request's own part: its lease identifier and its specification.
Result<> CheckSpecRequest(const gen::ContainerCreateRequest& request, specs::Spec& spec) {
  if (request.lease_id().empty()) return Fail("no lease ID provided");
  if (request.has_spec()) {
    owspec::Default(spec);
    ConvertSpec(spec, request.spec());
  } else if (request.config_case() == gen::ContainerCreateRequest::kOciSpec) {
    auto parsed = specs::SpecFromJson(request.oci_spec());
    if (!parsed) return Fail("while reading spec: " + parsed.error().Text());
    spec = std::move(*parsed);
  }
  // Every listing carries the annotations of all containers: a few large ones would make it
  // larger than any client takes.
  if (std::size_t size = AnnotationsSize(spec); size > kAnnotationsLimit) {
    return Fail("failed to create container: annotations take " + std::to_string(size) +
                " bytes, more than the " + std::to_string(kAnnotationsLimit) + " bytes allowed");
  }
  return {};
}

// What names the container, its log and its image.
Result<> CheckNames(const gen::ContainerCreateRequest& request, const specs::Spec& spec,
                    bool local_leases) {
  if (local_leases) {
    const auto own = spec.annotations.find(std::string(injector::kAnnotationPrefix) + "log.path");
    if (own != spec.annotations.end() && !own->second.empty() && own->second[0] != '/') {
      return Fail("log path " + own->second + " is not absolute");
    }
  }
  // The identifier names the log file, the bundle, the record and the cgroup.
  if (auto r = container::CheckID(container::Lease(request.lease_id())); !r) {
    return Fail(Wrap("failed to create container", std::move(r.error())));
  }
  if (request.lease_id().size() > kMaxContainerID) {
    return Fail("failed to create container: container ID of " +
                std::to_string(request.lease_id().size()) + " characters, more than the " +
                std::to_string(kMaxContainerID) + " allowed");
  }
  const std::string& image = request.image().path();
  if (image.empty()) return Fail("container request must include an image file path");
  // A path is a C string to the kernel: a NUL would cut it short.
  if (image.find('\0') != std::string::npos) {
    return Fail("image path " + lib::gocompat::Quote(image) + " is not a valid path");
  }
  return {};
}

// What the runtime and the bundle would refuse of the specification.
Result<> CheckContainerSpec(const specs::Spec& spec, const container::Factory* factory) {
  // Every container's (a group's own refusals wait for its lease).
  if (factory != nullptr) {
    if (auto r = factory->CheckSpec(spec); !r) {
      return Fail(Wrap("failed to create container", std::move(r.error())));
    }
  }
  // What the bundle needs of it, in the words of the step that needs it.
  if (auto r = ocibundle::CheckSpecSections(spec); !r) {
    return Fail(Wrap(
        "failed to create bundle: failed to create overlay: while initializing OCI spec injector",
        std::move(r.error())));
  }
  return {};
}

// The runtime, the specification and the networks.
Result<> CheckPlan(const gen::ContainerCreateRequest& request, const RequestRules& rules,
                   CheckedRequest& checked) {
  const bool networked = !request.network_interfaces().empty();
  const auto network_error = [](Error cause) {
    return Fail(Wrap("could not setup network", std::move(cause)));
  };
  // Networks put their own rule on the identifier.
  if (networked && rules.networks != nullptr) {
    if (auto r = rules.networks->CheckContainerID(request.lease_id()); !r) {
      return network_error(std::move(r.error()));
    }
  }
  if (request.vm() && !networked) return Fail("VM containers requires a network configuration");
  if (auto r = CheckContainerSpec(*checked.spec, rules.factory); !r) return r;
  if (networked && rules.networks != nullptr) {
    auto plan = rules.networks->CheckNetworks(request.lease_id(), request.network_interfaces());
    if (!plan) return network_error(std::move(plan.error()));
    checked.network_plan = std::move(*plan);
  }
  return {};
}

}  // namespace

Result<> CheckedRequest::FaultAt(RequestStage stage) const {
  if (fault && fault_stage == stage) return Fail(*fault);
  return {};
}

CheckedRequest CheckCreateRequest(const gen::ContainerCreateRequest& request,
                                  const RequestRules& rules) {
  CheckedRequest checked;
  checked.kind = request.vm() ? container::RuntimeKind::kKata : container::RuntimeKind::kCrun;
  // In the order of the steps that tell them.
  Result<> r = CheckSpecRequest(request, *checked.spec);
  checked.fault_stage = RequestStage::kRequest;
  if (r) {
    r = CheckNames(request, *checked.spec, rules.local_leases);
    checked.fault_stage = RequestStage::kLease;
  }
  if (r) {
    r = CheckPlan(request, rules, checked);
    checked.fault_stage = RequestStage::kPlan;
  }
  if (!r) {
    checked.fault = Invalid(std::move(r.error()));
    checked.network_plan.reset();
  }
  return checked;
}

}  // namespace ow::vuzuvivoz
