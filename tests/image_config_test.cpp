// Image configurations past their bounds, through the running agent: each creation is refused
// with the bound it passed, and a configuration object far past its bound is refused from its
// size, so that creations of it at once cost the agent next to nothing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"

namespace ow::testing {
namespace {

// The program runs in a network namespace of its own: the fixed standalone ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

using namespace std::chrono_literals;
namespace gen = ::orbweave::api::v1;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kGrpcPort = 7331;

// `n` environment entries of `bytes` each (with their keys).
std::string Env(int n, std::size_t bytes) {
  std::string json = "{\"Env\":[";
  for (int i = 0; i < n; ++i) {
    json += (i ? ",\"K" : "\"K") + std::to_string(i) + "=" + std::string(bytes, 'v') + "\"";
  }
  return json + "]}";
}

std::string Labels(int n) {
  std::string json = "{\"Labels\":{";
  for (int i = 0; i < n; ++i) json += (i ? ",\"l" : "\"l") + std::to_string(i) + "\":\"v\"";
  return json + "}}";
}

long StatusKiB(pid_t pid, std::string_view field) {
  const std::string v = ProcStatusField(pid, field);
  return v.empty() ? -1 : std::stol(v);
}

class ImageConfigs : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root: private mount namespaces for the agent");
    OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
    OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
    AgentOptions o;
    o.config_yaml = "standalone: true\nservices:\n  compute:\n    directory: " + Compute() + "\n";
    o.made_under = {Compute(), images_.Path()};
    BoundsMemory(o);
    agent_ = std::make_unique<AgentProcess>(o);
    ASSERT_TRUE(agent_->WaitForPort(kGrpcPort, 60s)) << agent_->Stderr();
    const std::string dir = agent_->ConfigDir();
    stub_ = gen::VuzuvivozService::NewStub(
        MutualTLSChannel(kGrpcPort, ReadFile(dir + "/ca-cert.pem"),
                         ReadFile(dir + "/server-cert.pem"), ReadFile(dir + "/server-key.pem")));
  }
  void TearDown() override {
    if (agent_) {
      EXPECT_EQ(agent_->Stop(SIGTERM), 0) << agent_->Stderr();
    }
  }

  std::string Compute() const { return compute_ / "compute"; }
  // A busybox image at images/<name>.sif with `config_json` as its configuration.
  std::string Image(const std::string& name, const std::string& config_json) {
    ocibundle::testing::ImageOptions o;
    o.config_json = config_json;
    const std::string sif = images_ / (name + ".sif");
    auto made = ocibundle::testing::MakeImage(images_ / (name + ".work"), sif, o);
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return sif;
  }
  grpc::Status Create(const std::string& id, const std::string& image) {
    gen::ContainerCreateRequest r;
    r.set_lease_id(id);
    r.mutable_image()->set_path(image);
    r.mutable_spec()->mutable_process()->add_args("/bin/true");
    r.mutable_spec()->mutable_process()->set_cwd("/");
    gen::ContainerIDResponse reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return stub_->ContainerCreate(&ctx, r, &reply);
  }
  // Nothing of a refused creation stays: no bundle directory, no mount of one in the agent's
  // view (the bundle root itself is bound to its place).
  void ExpectNothingLeft() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Compute() + "/bundle", ec)) {
      ADD_FAILURE() << "left " << e.path();
    }
    std::ifstream mountinfo("/proc/" + std::to_string(agent_->Pid()) + "/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
      EXPECT_EQ(line.find(Compute() + "/bundle/orbweave-"), std::string::npos) << line;
    }
  }

  TempDir compute_, images_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<gen::VuzuvivozService::Stub> stub_;
};

TEST_F(ImageConfigs, EachBoundRefusesTheCreation) {
  const struct Case {
    std::string name, config_json, error;
  } cases[] = {
      {"labels", Labels(1001),
       "image configuration: Labels has 1001 entries, at most 1000 are allowed"},
      {"environment", Env(200, 6000),
       "image configuration: Env has 1200890 bytes, at most 1048576 are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Image(c.name, c.config_json);
    auto s = Create(c.name, image);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error_message(),
              "failed to create bundle: failed to write OCI configuration: failed to decode "
              "oci-config.json: " +
                  c.error);
  }
  ExpectNothingLeft();
}

// 8 creations at once of a 60 MB configuration: each refused from the object's size, the
// agent's peak within 128 MiB of what it held before.
TEST_F(ImageConfigs, ACreationOfAHugeConfigurationIsRefusedFromItsSize) {
  // 10,000 entries of 6 KB: within the count, 60 MB in all.
  const std::string config = Env(10000, 6000);
  const std::string image = Image("huge", config);
  const std::string error =
      "failed to create bundle: failed to write OCI configuration: failed to read "
      "oci-config.json section: image configuration: oci-config.json has " +
      std::to_string(config.size()) + " bytes, at most 4194304 are allowed";
  {
    const auto start = Clock::now();
    auto s = Create("huge", image);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error_message(), error);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  const pid_t pid = agent_->Pid();
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const long baseline = StatusKiB(pid, "VmRSS");
  ASSERT_GT(baseline, 0);
  std::vector<grpc::Status> results(8);
  {
    std::vector<std::jthread> creations;
    for (std::size_t i = 0; i < results.size(); ++i) {
      creations.emplace_back([&, i] { results[i] = Create("huge" + std::to_string(i), image); });
    }
  }
  const long peak = StatusKiB(pid, "VmHWM");
  for (const auto& s : results) EXPECT_EQ(s.error_message(), error);
  std::printf("agent resident memory: %ld KiB before, peak %ld KiB over 8 creations (+%ld KiB)\n",
              baseline, peak, peak - baseline);
  EXPECT_LT(peak - baseline, 128 << 10) << "KiB";
  ExpectNothingLeft();
}

}  // namespace
}  // namespace ow::testing
