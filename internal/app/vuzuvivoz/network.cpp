#include "internal/app/vuzuvivoz/network.h"

namespace ow::vuzuvivoz {
namespace {

class NoNetworks final : public Networks {
 public:
  Result<UniqueFd> NewNamespace() override {
    return Fail("networks are not available in this build");
  }
  Result<orbweave::api::v1::NetworkStatus> SetupNetworks(const std::string&, UniqueFd&,
                                                         const Interfaces&, bool) override {
    return Fail("networks are not available in this build");
  }
  Result<> CleanupNetworks(const std::string&) override { return {}; }
};

}  // namespace

std::unique_ptr<Networks> NewNoNetworks() { return std::make_unique<NoNetworks>(); }

}  // namespace ow::vuzuvivoz
