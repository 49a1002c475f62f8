// The counts a creation request may ask for, refused before anything is made: the length of
// its identifier and its host ports.
#include "internal/app/vuzuvivoz/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <grpcpp/support/status_code_enum.h>

#include "internal/pkg/network/network.h"

namespace ow::vuzuvivoz {
namespace {

namespace gen = ::orbweave::api::v1;

// A request without faults of its own: the image path need not exist, because the check reads only
// the request and the rules, so what a test changes is what gets refused.
gen::ContainerCreateRequest Request(const std::string& id) {
  gen::ContainerCreateRequest r;
  r.set_lease_id(id);
  r.mutable_image()->set_path("/nonexistent/image.sif");
  r.mutable_spec()->mutable_process()->add_args("true");
  return r;
}

// The limit is inclusive: 128 characters pass and 129 is the first length refused. Both values of
// `local_leases` are tried because the flag only adds a check of the log path before the
// identifier's. Without networks or a factory in the rules, their own refusals are skipped.
TEST(CreateRequest, IdentifierLength) {
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local);
    EXPECT_FALSE(CheckCreateRequest(Request(std::string(128, 'a')), {.local_leases = local}).fault);
    for (const std::size_t length : {129, 250, 4096}) {
      SCOPED_TRACE(length);
      const CheckedRequest checked =
          CheckCreateRequest(Request(std::string(length, 'a')), {.local_leases = local});
      ASSERT_TRUE(checked.fault);
      EXPECT_EQ(checked.fault->Text(), "failed to create container: container ID of " +
                                           std::to_string(length) +
                                           " characters, more than the 128 allowed");
      EXPECT_EQ(checked.fault->FindCode(), grpc::StatusCode::INVALID_ARGUMENT);
      // Told where the identifier is told, after the lease is known.
      EXPECT_EQ(checked.fault_stage, RequestStage::kLease);
      EXPECT_FALSE(checked.network_plan);
    }
  }
}

TEST(CreateRequest, HostPorts) {
  auto manager = network::NewManager({network::WithPluginPath("/usr/lib/cni")});
  ASSERT_TRUE(manager.has_value()) << manager.error().Text();
  const auto networks = NewCniNetworks(std::move(*manager));
  // Interfaces of `count` host ports each.
  const auto request = [](std::vector<int> counts) {
    gen::ContainerCreateRequest r = Request("c1");
    for (std::size_t k = 0; k < counts.size(); ++k) {
      auto* ni = r.add_network_interfaces();
      ni->set_name("eth" + std::to_string(k));
      ni->set_config(R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"bridge"},
                         {"type":"portmap","capabilities":{"portMappings":true}}]})");
      // Only container ports and the protocol are set. The numbers start at 1 again for each
      // interface, so they repeat between interfaces.
      for (int i = 0; i < counts[k]; ++i) {
        auto* pm = ni->add_port_mappings();
        pm->set_container_port(1 + i);
        pm->set_protocol(gen::PortMapping::PROTOCOL_TCP);
      }
    }
    return r;
  };
  // Both limits from each side: 128 on one interface and 4 x 128 = 512 in all pass. The last case
  // adds a fifth interface with one port, 513 in all, so no interface exceeds its own 128 and only
  // the total can refuse it.
  const struct {
    std::vector<int> counts;
    std::string error;
  } cases[] = {
      {{128}, ""},
      {{128, 128, 128, 128}, ""},
      {{129}, "interface \"eth0\" asks for 129 host ports, more than the 128 allowed"},
      {{20000}, "interface \"eth0\" asks for 20000 host ports, more than the 128 allowed"},
      {{128, 128, 128, 128, 1},
       "the interfaces ask for 513 host ports, more than the 512 allowed in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counts.size());
    // `networks` must be given here: CheckPlan skips the port rules without it, and the plan would
    // stay null even for a good request.
    const CheckedRequest checked =
        CheckCreateRequest(request(c.counts), {.local_leases = true, .networks = networks.get()});
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so an absent fault is not
      // dereferenced.
      EXPECT_FALSE(checked.fault) << checked.fault->Text();
      EXPECT_TRUE(checked.network_plan);
      continue;
    }
    ASSERT_TRUE(checked.fault);
    EXPECT_EQ(checked.fault->Text(), "could not setup network: " + c.error);
    EXPECT_EQ(checked.fault->FindCode(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_FALSE(checked.network_plan);
  }
}

}  // namespace
}  // namespace ow::vuzuvivoz
