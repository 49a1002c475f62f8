// Virtual-machine containers through the service's calls, with a stand-in kata-runtime and
// network steps of the test's own (a real network namespace per container): creation,
// statistics, refused updates, a failed delete reported to the caller, the teardown's order,
// and the one write of each bundle's config.json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cmd/vuzuvivoz/failpoints.h"
#include "internal/app/vuzuvivoz/service_internal.h"
#include "tests/support/ocibundle_testing.h"
#include "lib/base/context.h"
#include "lib/ocirt/kata.h"
#include "tests/support/testing.h"

namespace ow::vuzuvivoz {
namespace {

namespace fs = std::filesystem;
namespace gen = orbweave::api::v1;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// The writes of config.json in the directories watched (each open is reported too, so that no
// two writes are ever merged into one event).
class ConfigWrites {
 public:
  ConfigWrites() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  bool Valid() const { return fd_.Valid(); }
  void Watch(const std::string& dir) {
    if (::inotify_add_watch(fd_.Get(), dir.c_str(), IN_OPEN | IN_CLOSE_WRITE) < 0) ok_ = false;
  }
  bool Ok() const { return ok_; }
  // The writes reported since the last call.
  int Take() {
    int writes = 0;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_Q_OVERFLOW) != 0) ok_ = false;
        if ((e->mask & IN_CLOSE_WRITE) != 0 && e->len > 0 &&
            std::string_view(e->name) == "config.json") {
          ++writes;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return writes;
  }

 private:
  UniqueFd fd_;
  bool ok_ = true;
};

std::vector<Args> Calls(const std::string& bin) {
  std::vector<Args> out;
  std::istringstream in(ow::testing::ReadFile(bin + "/calls"));
  std::string line;
  while (std::getline(in, line)) {
    auto args = nlohmann::json::parse(line)["args"].get<Args>();
    if (args[0] != "state" && args[0] != "kata-check") out.push_back(args);
  }
  return out;
}

// What was there when the networks of a container were cleaned up.
struct CleanupSeen {
  std::vector<Args> runtime_calls;
  bool bundle_there = false;
  bool record_there = false;
};

// Network steps over real namespaces that note what the rest of the teardown had done by
// the time they are cleaned up.
class RecordingNetworks final : public Networks {
 public:
  struct Shared {
    std::mutex mu;
    std::string bin, bundle_root, state_root;
    std::map<std::string, UniqueFd> namespaces;
    std::map<std::string, std::vector<CleanupSeen>> cleanups;
  };
  explicit RecordingNetworks(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Result<UniqueFd> NewNamespace() override {
    UniqueFd fd;
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) == 0) {
        fd.Reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
      }
    }).join();
    if (!fd) return Fail("unshare failed");
    return fd;
  }
  Result<gen::NetworkStatus> SetupNetworks(const std::string& id, UniqueFd& ns,
                                           const Interfaces& interfaces,
                                           std::unique_ptr<Plan>) override {
    std::lock_guard lock(shared_->mu);
    shared_->namespaces[id] = std::move(ns);
    gen::NetworkStatus status;
    for (const auto& i : interfaces) status.add_interfaces()->set_name(i.name());
    return status;
  }
  Result<UniqueFd> DialFromContainerNamespace(const std::string&, uint16_t) override {
    return Fail("not dialled in these tests");
  }
  Result<> CleanupNetworks(const std::string& id) override {
    std::lock_guard lock(shared_->mu);
    if (!shared_->namespaces.erase(id)) return {};
    CleanupSeen seen;
    seen.runtime_calls = Calls(shared_->bin);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(shared_->bundle_root, ec)) {
      seen.bundle_there |= e.path().filename().string().starts_with("orbweave-");
    }
    seen.record_there = fs::exists(shared_->state_root + "/" + id, ec);
    shared_->cleanups[id].push_back(std::move(seen));
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class VMService : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root");
    OW_REQUIRE_PROGRAM("/usr/bin/crun");
    OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
    ::chmod(dir_.Path().c_str(), 0755);  // the capability check runs as user 1
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    fs::copy_file(OW_KATA_STANDIN, bin_ + "/kata-runtime");
    ::chmod((bin_ + "/kata-runtime").c_str(), 0755);
    UniqueFd calls(::open((bin_ + "/calls").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    ::fchmod(calls.Get(), 0666);

    ASSERT_TRUE(MakeImage());
    shared_ = std::make_shared<RecordingNetworks::Shared>();
    shared_->bin = bin_;
    shared_->bundle_root = dir_ / "compute/bundle";
    shared_->state_root = dir_ / "compute/state";
    auto built = Build();
    ASSERT_TRUE(built) << built.error().Text();
    service_ = std::move(*built);
  }

  // A standalone service over the test's directory, its networks recorded, the stand-in the
  // kata-runtime found first.
  Result<std::unique_ptr<Service>> Build() {
    Environment env;
    env.networks = [s = shared_] { return std::make_unique<RecordingNetworks>(s); };
    env.kata_search_path = bin_ + ":" + lib::ocirt::KataSearchPath();
    failpoints::CheckEveryStep(env, [this](std::string_view step) -> Result<> {
      if (on_step_) on_step_(step);
      return {};
    });
    return ServiceBuilder::Build({WithDirectory(dir_ / "compute"), WithStandaloneMode(true)},
                                 std::move(env));
  }

  void TearDown() override {
    if (service_) {
      for (const auto& id : made_) {
        fs::remove(bin_ + "/fail-delete");
        gen::ContainerStopRequest stop;
        stop.set_id(id);
        stop.set_signal(9);
        gen::ContainerIDResponse reply;
        (void)service_->ContainerStop(ctx_, stop, reply);
        gen::ContainerIDRequest del;
        del.set_id(id);
        (void)service_->ContainerDelete(ctx_, del, reply);
      }
      (void)service_->Stop();
      service_.reset();
    }
  }

  // A busybox image whose exec action runs the command it is given.
  Result<> MakeImage() {
    namespace t = ocibundle::testing;
    const std::string tree = dir_ / "work/tree", sqfs = dir_ / "work/root.sqfs";
    if (auto r = t::MakeTree(tree, {}); !r) return r;
    fs::create_directories(tree + "/.singularity.d/actions");
    for (const char* action : {"exec", "run"}) {
      std::string path = tree + "/.singularity.d/actions/" + action;
      std::ofstream(path) << "#!/bin/sh\nexec \"$@\"\n";
      ::chmod(path.c_str(), 0755);
    }
    if (auto r = t::Run({t::kMksquashfs, tree, sqfs, "-noappend", "-quiet", "-no-progress"}); !r) {
      return r;
    }
    lib::sif::CreateOptions c;
    lib::sif::ObjectInput part;
    part.type = lib::sif::DataType::kPartition;
    part.name = "rootfs";
    part.file = sqfs;
    part.partition =
        lib::sif::PartitionInfo{lib::sif::FsType(1), lib::sif::PartType::kPrimSys, "02"};
    c.objects.push_back(part);
    auto r = lib::sif::Create(dir_ / "busybox.sif", c);
    fs::remove_all(dir_ / "work");
    return r;
  }

  gen::ContainerCreateRequest Request(const std::string& id) {
    gen::ContainerCreateRequest r;
    r.set_lease_id(id);
    r.mutable_image()->set_path(dir_ / "busybox.sif");
    auto* p = r.mutable_spec()->mutable_process();
    for (const char* a : {"/bin/busybox", "sleep", "100"}) p->add_args(a);
    r.add_network_interfaces()->set_name("eth0");
    r.set_vm(true);
    made_.push_back(id);
    return r;
  }

  Result<void> Call(const char* what, const std::string& id) {
    gen::ContainerIDRequest r;
    r.set_id(id);
    gen::ContainerIDResponse reply;
    if (std::string_view(what) == "start") return service_->ContainerStart(ctx_, r, reply);
    return service_->ContainerDelete(ctx_, r, reply);
  }

  Result<void> Stop(const std::string& id) {
    gen::ContainerStopRequest r;
    r.set_id(id);
    r.set_timeout(20);
    gen::ContainerIDResponse reply;
    return service_->ContainerStop(ctx_, r, reply);
  }

  ow::testing::TempDir dir_;
  std::string bin_;
  std::shared_ptr<RecordingNetworks::Shared> shared_;
  std::unique_ptr<Service> service_;
  ContextPtr ctx_ = Context::Background();
  std::vector<std::string> made_;
  // Told of every creation step.
  std::function<void(std::string_view)> on_step_;
};

TEST_F(VMService, LifeOfAMachineAndItsTeardownOrder) {
  const std::string id = "vm-api-" + std::to_string(::getpid());
  gen::ContainerIDResponse reply;
  auto created = service_->ContainerCreate(ctx_, Request(id), reply);
  ASSERT_TRUE(created) << created.error().Text();
  gen::ContainerStateRequest state_request;
  state_request.set_id(id);
  gen::ContainerStateResponse state;
  ASSERT_TRUE(service_->ContainerState(ctx_, state_request, state));
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_CREATED);
  EXPECT_EQ(state.network().interfaces(0).name(), "eth0");
  EXPECT_EQ(state.annotations().at("io.katacontainers.config.hypervisor.shared_fs"), "virtio-9p");
  ASSERT_TRUE(Call("start", id));
  ASSERT_TRUE(service_->ContainerState(ctx_, state_request, state));
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_RUNNING) << state.DebugString();

  gen::ContainerIDRequest stat_request;
  stat_request.set_id(id);
  gen::ContainerStatResponse stats;
  auto stat = service_->ContainerStat(ctx_, stat_request, stats);
  ASSERT_TRUE(stat) << stat.error().Text();
  EXPECT_EQ(stats.cpu_stats().cpu_usage().usage_user_mode(), 700u);
  EXPECT_EQ(stats.pids_stats().limit(), 100u);

  gen::ContainerUpdateRequest update;
  update.set_id(id);
  update.set_resource_spec(R"({"memory":{"limit":1048576}})");
  auto updated = service_->ContainerUpdate(ctx_, update, reply);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Text(), "not kata container resource update support yet");

  ASSERT_TRUE(Stop(id));
  auto deleted = Call("delete", id);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_FALSE(service_->ContainerState(ctx_, state_request, state));

  // Stop, then the runtime's delete, then the bundle, then the networks, then the record.
  const auto& runtime = Calls(bin_);
  ASSERT_GE(runtime.size(), 2u);
  EXPECT_EQ(runtime[runtime.size() - 2], (Args{"kill", "--all", id, "SIGTERM"}));
  EXPECT_EQ(runtime.back(), (Args{"delete", id}));
  std::lock_guard lock(shared_->mu);
  ASSERT_EQ(shared_->cleanups[id].size(), 1u);
  const CleanupSeen& seen = shared_->cleanups[id][0];
  EXPECT_EQ(seen.runtime_calls, runtime);
  EXPECT_FALSE(seen.bundle_there);
  EXPECT_TRUE(seen.record_there);
  EXPECT_TRUE(shared_->namespaces.empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "compute/bundle"));
  EXPECT_TRUE(fs::is_empty(bin_ + "/state")) << "the runtime still keeps the machine";
}

// Every edit of a container's specification is made before its config.json is written, once:
// for a container of crun and for a virtual machine alike.
TEST_F(VMService, ConfigJsonIsWrittenOnce) {
  ConfigWrites writes;
  ASSERT_TRUE(writes.Valid()) << std::strerror(errno);
  std::string bundle;
  // The first step of the bundle's assembly finds its directory made and nothing written yet.
  on_step_ = [&](std::string_view step) {
    if (step != "loop") return;
    // The earlier container's bundle is still there: the new one is the other.
    const std::string earlier = bundle;
    for (const auto& e : fs::directory_iterator(dir_ / "compute/bundle")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("orbweave-") && e.path().string() != earlier) bundle = e.path().string();
    }
    writes.Watch(bundle);
  };
  gen::ContainerCreateRequest plain = Request("crun-once-" + std::to_string(::getpid()));
  plain.clear_network_interfaces();
  plain.set_vm(false);
  gen::ContainerCreateRequest machine = Request("vm-once-" + std::to_string(::getpid()));
  for (const auto* request : {&plain, &machine}) {
    SCOPED_TRACE(request->lease_id());
    const std::string before = bundle;
    gen::ContainerIDResponse reply;
    auto created = service_->ContainerCreate(ctx_, *request, reply);
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_NE(bundle, before) << "no bundle directory was watched";
    EXPECT_EQ(writes.Take(), 1);
    ASSERT_TRUE(writes.Ok());
    // What was written is the final specification: its placement and the runtime's own part.
    auto config = nlohmann::json::parse(ow::testing::ReadFile(bundle + "/config.json"));
    EXPECT_NE(config["linux"]["cgroupsPath"].get<std::string>().find(request->lease_id()),
              std::string::npos)
        << config["linux"].dump();
    EXPECT_EQ(config["annotations"].contains("io.katacontainers.config.hypervisor.shared_fs"),
              request->vm());
  }
  on_step_ = nullptr;
}

// A machine an agent left when it ended without its stop is found again at the next start by
// its record, and deleted through its own runtime with everything else of it.
TEST_F(VMService, ARestartRemovesAMachineOfTheEarlierRun) {
  const std::string id = "vm-left-" + std::to_string(::getpid());
  gen::ContainerIDResponse reply;
  auto created = service_->ContainerCreate(ctx_, Request(id), reply);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(Call("start", id));
  ASSERT_FALSE(fs::is_empty(bin_ + "/state"));
  // Gone without its stop: the runtime still keeps the machine, and its record stays.
  service_.reset();
  ASSERT_FALSE(fs::is_empty(bin_ + "/state"));
  ASSERT_TRUE(fs::exists(dir_ / ("compute/state/" + id)));
  const std::size_t calls_before = Calls(bin_).size();

  auto built = Build();
  ASSERT_TRUE(built) << built.error().Text();
  service_ = std::move(*built);
  const auto calls = Calls(bin_);
  ASSERT_GT(calls.size(), calls_before);
  EXPECT_EQ(calls.back(), (Args{"delete", id}));
  EXPECT_TRUE(fs::is_empty(bin_ + "/state")) << "the runtime still keeps the machine";
  EXPECT_FALSE(fs::exists(dir_ / ("compute/state/" + id)));
  EXPECT_TRUE(fs::is_empty(dir_ / "compute/bundle"));
  gen::ContainerStateRequest state_request;
  state_request.set_id(id);
  gen::ContainerStateResponse state;
  EXPECT_FALSE(service_->ContainerState(ctx_, state_request, state));
}

TEST_F(VMService, AFailedRuntimeDeleteFailsTheCall) {
  const std::string id = "vm-del-" + std::to_string(::getpid());
  gen::ContainerIDResponse reply;
  auto created = service_->ContainerCreate(ctx_, Request(id), reply);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(Call("start", id));
  ASSERT_TRUE(Stop(id));
  std::ofstream(bin_ + "/fail-delete") << "machine still up";
  auto deleted = Call("delete", id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Text(), "could not delete container " + id +
                                        ": exit status 1\ncommand output: machine still up\n");
  // The container is still known, so a later delete can finish the work.
  gen::ContainerStateRequest state_request;
  state_request.set_id(id);
  gen::ContainerStateResponse state;
  EXPECT_TRUE(service_->ContainerState(ctx_, state_request, state));
  fs::remove(bin_ + "/fail-delete");
  ASSERT_TRUE(Call("delete", id));
  EXPECT_FALSE(service_->ContainerState(ctx_, state_request, state));
}

}  // namespace
}  // namespace ow::vuzuvivoz
