// The node's containers without the rest of the service: creations refused before anything is
// made, the leases they read, and the stop tasks.
#include "internal/app/vuzuvivoz/containers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/container/notify.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/persistence/persistence.h"
#include "tests/support/testing.h"

namespace ow::vuzuvivoz {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Leases as a test sets them: none served, or a table of its own.
class StandInLeases final : public LeaseLookup {
 public:
  bool Enabled() override { return enabled; }
  Result<lease::Lease> Show(std::string_view id) override {
    for (const lease::Lease& l : leases) {
      if (l.ID == id) return l;
    }
    return Fail("lease not found: " + std::string(id));
  }
  resource::Manager* Resources() override { return nullptr; }

  bool enabled = false;
  std::vector<lease::Lease> leases;
};

struct Node {
  explicit Node(bool standalone) {
    (void)logger::Initialize(true);
    auto store = persistence::NewStore(dir.Path(), "state");
    if (!store) {
      ADD_FAILURE() << store.error().Text();
      return;
    }
    ContainersOptions options;
    options.directory = dir.Path();
    options.standalone = standalone;
    options.state_manager =
        std::make_unique<container::StateManager>(std::move(*store), container::NewStateNotifier());
    options.create_hook = [this](std::string_view step) -> Result<> {
      std::lock_guard lock(mu);
      steps.emplace_back(step);
      return {};
    };
    options.networks = [] { return NewNoNetworks(); };
    auto made = Containers::New(std::move(options));
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return;
    }
    containers = std::move(*made);
    containers->UseLeases(leases);
  }

  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
  // What the compute directory holds below `name` (crun's own files, which start with a dot,
  // aside).
  std::vector<std::string> Entries(const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.Path() + "/" + name, ec)) {
      std::string entry = e.path().filename().string();
      if (!entry.starts_with(".")) out.push_back(std::move(entry));
    }
    return out;
  }

  ow::testing::TempDir dir;
  StandInLeases leases;
  std::mutex mu;
  std::vector<std::string> steps;
  std::unique_ptr<Containers> containers;
};

// A request refused by its first steps leaves no container, bundle, record or log behind; the
// creation hook heard of the steps that were done.
TEST(Containers, CreateRefusedBeforeAnythingIsMade) {
  OW_REQUIRE_ROOT("needs root");
  struct Case {
    const char* name;
    bool standalone;
    std::string id;
    bool image;
    std::string want;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"no lease", true, "", true, "no lease ID provided", {}},
      {"bad id",
       true,
       "a b",
       true,
       "failed to create container: invalid id format: a b",
       {"request"}},
      {"no image",
       true,
       "x",
       false,
       "container request must include an image file path",
       {"request"}},
      {"unknown lease", false, "x", true, "lease not found: x", {"request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n(c.standalone);
    ASSERT_NE(n.containers, nullptr);
    n.leases.enabled = !c.standalone;
    gen::ContainerCreateRequest request;
    request.set_lease_id(c.id);
    if (c.image) request.mutable_image()->set_path(n.dir.Path() + "/image.sif");
    gen::ContainerIDResponse reply;
    auto created = n.containers->ContainerCreate(Context::Background(), request, reply);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Text(), c.want);
    EXPECT_THAT(n.Steps(), ElementsAreArray(c.steps));
    EXPECT_THAT(n.Entries("container"), IsEmpty());
    EXPECT_THAT(n.Entries("bundle"), IsEmpty());
    EXPECT_THAT(n.Entries("state"), IsEmpty());
    EXPECT_THAT(n.containers->Factory().Containers(), IsEmpty());
  }
}

// A lease's stop task finishes with `then` also when its container is not there, and after
// Close, when nothing is left to stop.
TEST(Containers, StopTasksEndWithThen) {
  OW_REQUIRE_ROOT("needs root");
  Node n(false);
  ASSERT_NE(n.containers, nullptr);
  std::mutex mu;
  std::vector<std::string> ended;
  auto then = [&](const lease::Lease& l) {
    std::lock_guard lock(mu);
    ended.push_back(l.ID);
  };
  lease::Lease plain;
  plain.ID = "plain";
  lease::Lease group;
  group.ID = "group";
  group.IsGroup = true;
  // Only the leases `single` selects.
  n.containers->StopContainers({plain, group}, true, true, then);
  n.containers->WaitStopTasks();
  EXPECT_THAT(ended, ElementsAre("plain"));
  n.containers->Close();
  n.containers->StopContainers({plain, group}, false, true, then);
  n.containers->WaitStopTasks();
  EXPECT_THAT(ended, ElementsAre("plain", "group"));
}

}  // namespace
}  // namespace ow::vuzuvivoz
