/*
 * Gives container creation two interchangeable network back ends: one that refuses, and one that
 * adapts network::Manager to the Networks interface. In the second, a plan travels from
 * CheckNetworks through FindPlugins to SetupNetworks, which consumes it. The plan's concrete type
 * stays private here, so callers carry it only as an opaque Networks::Plan.
 */
#include "internal/app/vuzuvivoz/network.h"

#include <utility>
#include <vector>

namespace ow::vuzuvivoz {
namespace {

// Keeps the base class's CheckNetworks, which succeeds with a null plan, so a request for networks
// is first refused at NewNamespace.
class NoNetworks final : public Networks {
 public:
  Result<UniqueFd> NewNamespace() override {
    return Fail("networks are not available in this build");
  }
  Result<orbweave::api::v1::NetworkStatus> SetupNetworks(const std::string&, UniqueFd&,
                                                         const Interfaces&,
                                                         std::unique_ptr<Plan>) override {
    return Fail("networks are not available in this build");
  }
  Result<> CleanupNetworks(const std::string&) override { return {}; }
  Result<UniqueFd> DialFromContainerNamespace(const std::string&, uint16_t) override {
    return Fail("container namespace error: container doesn't have network interfaces");
  }
};

class CniNetworks final : public Networks {
  // Carries the manager's own plan behind the base type; the casts below recover it.
  struct CniPlan final : Plan {
    network::Manager::Plan plan;
  };

 public:
  explicit CniNetworks(std::unique_ptr<network::Manager> manager) : manager_(std::move(manager)) {}

  Result<> CheckContainerID(const std::string& id) const override {
    return network::CheckContainerID(id);
  }

  Result<std::unique_ptr<Plan>> CheckNetworks(const std::string& id,
                                              const Interfaces& interfaces) const override {
    // The manager takes a vector, so the messages are copied and the request keeps its own.
    std::vector<orbweave::api::v1::NetworkInterface> wanted(interfaces.begin(), interfaces.end());
    auto checked = manager_->CheckNetworks(id, wanted);
    if (!checked) return Fail(std::move(checked.error()));
    auto plan = std::make_unique<CniPlan>();
    plan->plan = std::move(*checked);
    return plan;
  }

  Result<> FindPlugins(const Plan& plan) const override {
    const auto* cni = dynamic_cast<const CniPlan*>(&plan);
    // A plan of another type holds nothing for the manager to look up, which counts as success.
    if (cni == nullptr) return {};
    return manager_->FindPlugins(cni->plan);
  }

  Result<UniqueFd> NewNamespace() override { return manager_->NewNetworkNamespace(); }

  Result<orbweave::api::v1::NetworkStatus> SetupNetworks(const std::string& id, UniqueFd& ns,
                                                         const Interfaces& interfaces,
                                                         std::unique_ptr<Plan> plan) override {
    // A null plan also lands here, since dynamic_cast of a null pointer gives null.
    if (dynamic_cast<CniPlan*>(plan.get()) == nullptr) {
      // Not checked by the request check: the whole check here.
      std::vector<orbweave::api::v1::NetworkInterface> wanted(interfaces.begin(), interfaces.end());
      auto planned = manager_->PlanNetworks(id, wanted);
      if (!planned) return Fail(std::move(planned.error()));
      auto cni = std::make_unique<CniPlan>();
      cni->plan = std::move(*planned);
      plan = std::move(cni);
    }
    // Past the branch above, the plan is a CniPlan whichever way it came, so the static_cast
    // holds.
    auto& cni = static_cast<CniPlan&>(*plan);
    if (auto r = manager_->SetupNetworks(ns, std::move(cni.plan)); !r) {
      return Fail(std::move(r.error()));
    }
    auto status = manager_->Status(id);
    // The networks are already joined at this point, so a missing status yields an empty one
    // rather than failing the set-up.
    if (!status) return orbweave::api::v1::NetworkStatus{};
    return std::move(*status);
  }

  Result<> CleanupNetworks(const std::string& id) override { return manager_->CleanupNetworks(id); }

  Result<> CleanupKeptNetwork(const std::string& id) override {
    return manager_->CleanupKeptNetwork(id);
  }

  Result<UniqueFd> DialFromContainerNamespace(const std::string& id, uint16_t port) override {
    return manager_->DialFromContainerNamespace(id, "tcp", "127.0.0.1:" + std::to_string(port));
  }

 private:
  std::unique_ptr<network::Manager> manager_;
};

}  // namespace

std::unique_ptr<Networks> NewNoNetworks() { return std::make_unique<NoNetworks>(); }

std::unique_ptr<Networks> NewCniNetworks(std::unique_ptr<network::Manager> manager) {
  return std::make_unique<CniNetworks>(std::move(manager));
}

}  // namespace ow::vuzuvivoz
