// Containers through the running agent over mutual TLS, from SIF images made here: created,
// started, inspected, stopped and deleted by callers and by leases, and nothing left behind.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/programs.h"
#include "tests/support/rootfs_testing.h"
#include "tests/support/small_tmpfs_testing.h"

namespace ow::testing {
namespace {

// The program runs in a network namespace of its own: the agent's ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

using namespace std::chrono_literals;
namespace gen = ::orbweave::api::v1;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kAnnotationPrefix[] = "com.tavrex.orbweave.";

// Polls `done` until it holds or `limit` passes.
bool PidAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// A container may lock as much memory as its lease gives it, and raising the limit of locked
// memory may be refused even to root (as in some sandboxes): leases stay within the hard limit.
uint64_t LeaseMemory() {
  rlimit l{};
  ::getrlimit(RLIMIT_MEMLOCK, &l);
  return std::min<uint64_t>(l.rlim_max, uint64_t{64} << 20);
}

class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel)
      : stub_(gen::VuzuvivozService::NewStub(std::move(channel))) {}

  template <class Call, class Req, class Reply>
  grpc::Status Invoke(Call call, const Req& request, Reply* reply,
                      std::chrono::seconds limit = 60s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    return ((*stub_).*call)(&ctx, request, reply);
  }

  grpc::Status Grant(uint32_t cores, int64_t ttl, std::string* id) {
    gen::LeaseGrantRequest r;
    r.set_ttl(ttl);
    if (cores != 0) {
      r.mutable_resource()->mutable_cpu()->set_cores(cores);
      r.mutable_resource()->mutable_mem()->set_bytes(LeaseMemory());
    }
    gen::LeaseIDResponse reply;
    auto s = Invoke(&gen::VuzuvivozService::Stub::LeaseGrant, r, &reply);
    *id = reply.id();
    EXPECT_TRUE(s.ok()) << s.error_message();
    return s;
  }
  grpc::Status Revoke(const std::string& id) {
    gen::LeaseIDRequest r;
    r.set_id(id);
    gen::LeaseIDResponse reply;
    return Invoke(&gen::VuzuvivozService::Stub::LeaseRevoke, r, &reply);
  }
  std::vector<std::string> Leases() {
    gen::LeaseListResponse reply;
    EXPECT_TRUE(
        Invoke(&gen::VuzuvivozService::Stub::LeaseList, google::protobuf::Empty(), &reply).ok());
    std::vector<std::string> ids;
    for (const auto& l : reply.leases()) ids.push_back(l.id());
    return ids;
  }
  uint32_t FreeCores() {
    gen::ResourceShowResponse reply;
    EXPECT_TRUE(
        Invoke(&gen::VuzuvivozService::Stub::ResourceShow, google::protobuf::Empty(), &reply).ok());
    return reply.free().cpu().cores();
  }
  grpc::Status Create(const gen::ContainerCreateRequest& r) {
    gen::ContainerIDResponse reply;
    return Invoke(&gen::VuzuvivozService::Stub::ContainerCreate, r, &reply);
  }
  grpc::Status Run(const gen::ContainerCreateRequest& r) {
    gen::ContainerIDResponse reply;
    return Invoke(&gen::VuzuvivozService::Stub::ContainerRun, r, &reply);
  }
  grpc::Status Start(const std::string& id) {
    gen::ContainerIDRequest r;
    r.set_id(id);
    gen::ContainerIDResponse reply;
    return Invoke(&gen::VuzuvivozService::Stub::ContainerStart, r, &reply);
  }
  grpc::Status Stop(const std::string& id, uint32_t signal = 0, uint32_t timeout = 0) {
    gen::ContainerStopRequest r;
    r.set_id(id);
    r.set_signal(signal);
    r.set_timeout(timeout);
    gen::ContainerIDResponse reply;
    return Invoke(&gen::VuzuvivozService::Stub::ContainerStop, r, &reply, 120s);
  }
  grpc::Status Delete(const std::string& id) {
    gen::ContainerIDRequest r;
    r.set_id(id);
    gen::ContainerIDResponse reply;
    return Invoke(&gen::VuzuvivozService::Stub::ContainerDelete, r, &reply);
  }
  grpc::Status State(const std::string& id, gen::ContainerStateResponse* reply,
                     bool wait_stop = false) {
    gen::ContainerStateRequest r;
    r.set_id(id);
    r.set_wait_stop(wait_stop);
    return Invoke(&gen::VuzuvivozService::Stub::ContainerState, r, reply);
  }
  std::vector<std::string> List() {
    gen::ContainerListResponse reply;
    EXPECT_TRUE(
        Invoke(&gen::VuzuvivozService::Stub::ContainerList, google::protobuf::Empty(), &reply)
            .ok());
    std::vector<std::string> ids;
    for (const auto& c : reply.containers()) ids.push_back(c.id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  std::unique_ptr<gen::VuzuvivozService::Stub> stub_;

 public:
  gen::VuzuvivozService::Stub& Stub() { return *stub_; }
};

// A container request running `args` from `image`, with annotations.
gen::ContainerCreateRequest Request(const std::string& id, const std::string& image,
                                    std::vector<std::string> args,
                                    std::map<std::string, std::string> annotations = {}) {
  gen::ContainerCreateRequest r;
  r.set_lease_id(id);
  r.mutable_image()->set_path(image);
  auto* spec = r.mutable_spec();
  for (const auto& a : args) spec->mutable_process()->add_args(a);
  spec->mutable_process()->set_cwd("/");
  for (const auto& [k, v] : annotations) (*spec->mutable_annotations())[kAnnotationPrefix + k] = v;
  return r;
}

const std::vector<std::string> kSleep = {"/bin/busybox", "sleep", "1000"};
// Exits 3 on SIGTERM.
const std::vector<std::string> kTrap = {
    "/bin/sh", "-c",
    "trap 'exit 3' TERM; echo trapped; while true; do /bin/busybox sleep 0.1; done"};

// What a container leaves on the node, seen from outside the agent.
struct Traces {
  std::vector<std::string> bundles;  // bundle directories
  int mounts = 0;                    // mounts below the compute directory, in the agent's view
  int loops = 0;                     // loop devices backed by the test's images
  std::vector<std::string> cgroups;  // cgroups below /orbweave
  std::vector<std::string> records;  // state records

  bool Empty() const {
    return bundles.empty() && mounts == 0 && loops == 0 && cgroups.empty() && records.empty();
  }
  std::string Text() const {
    std::string t = "bundles " + std::to_string(bundles.size()) + ", mounts " +
                    std::to_string(mounts) + ", loops " + std::to_string(loops) + ", cgroups";
    for (const auto& c : cgroups) t += " " + c;
    t += ", records";
    for (const auto& r : records) t += " " + r;
    return t;
  }
};

std::vector<std::string> Entries(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Traces Look(const std::string& compute_dir, const std::string& image_dir, pid_t agent,
            const std::set<std::string>& ids) {
  Traces t;
  t.bundles = Entries(compute_dir + "/bundle", "orbweave-");
  std::ifstream mountinfo("/proc/" + std::to_string(agent) + "/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    if (line.find(compute_dir + "/bundle/orbweave-") != std::string::npos) ++t.mounts;
  }
  for (const auto& loop : Entries("/sys/block", "loop")) {
    std::string backing = ReadFile("/sys/block/" + loop + "/loop/backing_file");
    if (backing.rfind(image_dir, 0) == 0) ++t.loops;
  }
  for (const auto& hierarchy : Entries("/sys/fs/cgroup")) {
    for (const auto& id : ids) {
      std::string c = "/sys/fs/cgroup/" + hierarchy + "/orbweave/" + id;
      if (fs::exists(c)) t.cgroups.push_back(c);
    }
  }
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
    for (const auto& id : ids) {
      if (fs::exists("/sys/fs/cgroup/orbweave/" + id)) t.cgroups.push_back(id);
    }
  }
  for (const auto& r : Entries(compute_dir + "/state")) {
    if (ids.contains(r)) t.records.push_back(r);
  }
  return t;
}

class Images {
 public:
  Images() {
    ocibundle::testing::ImageOptions o;
    made_ = ocibundle::testing::MakeImage(dir_ / "work", dir_ / "busybox.sif", o);
    ocibundle::testing::ImageOptions int_stop;
    int_stop.config_json = R"({"StopSignal":"SIGINT"})";
    if (made_) made_ = ocibundle::testing::MakeImage(dir_ / "work2", dir_ / "sigint.sif", int_stop);
  }
  std::string Error() const { return made_ ? "" : made_.error().Text(); }
  std::string Dir() const { return dir_.Path(); }
  std::string Busybox() const { return dir_ / "busybox.sif"; }
  std::string SigInt() const { return dir_ / "sigint.sif"; }

 private:
  TempDir dir_;
  Result<> made_;
};

class Containers : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root");
    OW_REQUIRE_PROGRAM("/usr/bin/crun");
    OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
    OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
    ASSERT_EQ(images_.Error(), "");
    auto tls = MakeTLSMaterial(tls_.Path());
    ASSERT_FALSE(tls.ca.empty());
    ca_ = tls.ca;
    cert_ = tls.cert;
    key_ = tls.key;
  }

  AgentOptions Options() const {
    AgentOptions o;
    o.config_yaml = "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port_) +
                    "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port_) +
                    "\nauthentication:\n  tls:\n    enabled: true\n    cacert: " + tls_ / "ca.pem" +
                    "\n    certificate: " + tls_ / "cert.pem" + "\n    key: " + tls_ / "key.pem" +
                    "\nservices:\n  compute:\n    enabled: true\n    directory: " + Compute() +
                    "\n";
    return o;
  }
  std::string Compute() const { return compute_ / "compute"; }
  // The agent with failure points in its creation, failing the step `step_file` names.
  AgentOptions FailPointOptions(const std::string& step_file) const {
    AgentOptions o = Options();
    o.binary = OW_FAILPOINTS_AGENT;
    o.env["OW_FAIL_STEP_FILE"] = step_file;
    return o;
  }
  Client Connect() const { return Client(MutualTLSChannel(grpc_port_, ca_, cert_, key_)); }
  // Standalone mode listens on the fixed ports 7331 and 7332, with material of its own.
  AgentOptions StandaloneOptions() const {
    AgentOptions o;
    o.config_yaml = "standalone: true\nservices:\n  compute:\n    directory: " + Compute() + "\n";
    return o;
  }
  static Client ConnectStandalone(const AgentProcess& agent) {
    const std::string dir = agent.ConfigDir();
    return Client(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                                   ReadFile(dir + "/server-cert.pem"),
                                   ReadFile(dir + "/server-key.pem")));
  }
  // What most tests begin with: the agent of Options() once it listens, a client of it and
  // one lease of `cores`. Null, with the failure reported, when one of them cannot be had.
  struct Leased {
    Leased(AgentOptions options, const std::function<Client(AgentProcess&)>& connect)
        : agent(std::move(options)), c(connect(agent)) {}
    AgentProcess agent;
    Client c;
    std::string id;
  };
  std::unique_ptr<Leased> StartLeased(uint32_t cores) const {
    return StartLeased(cores, Options());
  }
  // The same with an agent of `options`.
  std::unique_ptr<Leased> StartLeased(uint32_t cores, AgentOptions options) const {
    bool up = false;
    auto leased = std::make_unique<Leased>(std::move(options), [&](AgentProcess& agent) {
      up = agent.WaitForPort(grpc_port_, 60s);
      return Connect();
    });
    EXPECT_TRUE(up) << leased->agent.Stderr();
    if (!up || !leased->c.Grant(cores, 600, &leased->id).ok()) return nullptr;
    return leased;
  }
  Traces Look(pid_t agent, const std::set<std::string>& ids) const {
    return testing::Look(Compute(), images_.Dir(), agent, ids);
  }

  // Goes last: the "/orbweave" cgroup parents crun made for the containers, when empty.
  container::testing::CgroupParentsCleanup cgroup_parents_;
  Images images_;
  TempDir tls_, compute_;
  std::string ca_, cert_, key_;
  ReservedPort grpc_reserved_, http_reserved_;
  const int grpc_port_ = grpc_reserved_.Port(), http_port_ = http_reserved_.Port();
};

TEST_F(Containers, LifecycleUnderALease) {
  auto leased = StartLeased(1);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;

  auto created = c.Create(Request(id, images_.Busybox(), kSleep));
  ASSERT_TRUE(created.ok()) << created.error_message() << agent.Stderr();
  gen::ContainerStateResponse state;
  ASSERT_TRUE(c.State(id, &state).ok());
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_CREATED);
  ASSERT_TRUE(c.Start(id).ok());
  auto again = c.Start(id);
  EXPECT_EQ(again.error_message(), "container " + id + " is not created");
  ASSERT_TRUE(c.State(id, &state).ok());
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_RUNNING);
  const pid_t pid = state.pid();
  EXPECT_TRUE(PidAlive(pid));
  EXPECT_EQ(c.List(), std::vector<std::string>{id});
  EXPECT_FALSE(Look(agent.Pid(), {id}).Empty());
  gen::ContainerUpdateRequest update;
  update.set_id("unknown");
  gen::ContainerIDResponse updated;
  EXPECT_EQ(
      c.Invoke(&gen::VuzuvivozService::Stub::ContainerUpdate, update, &updated).error_message(),
      "running in non standalone mode: resource update is not supported");

  auto running = c.Delete(id);
  EXPECT_EQ(running.error_message(), "container is running");
  // SIGTERM means nothing to a namespace's first process without a handler: SIGKILL after 1 s.
  auto stopped = c.Stop(id, 0, 1);
  ASSERT_TRUE(stopped.ok()) << stopped.error_message();
  ASSERT_TRUE(c.State(id, &state).ok());
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_STOPPED);
  EXPECT_EQ(state.exit_status().exit_code(), 137);
  EXPECT_EQ(state.exit_status().exit_desc(), "signal: killed");
  EXPECT_FALSE(PidAlive(pid));
  EXPECT_EQ(c.Stop(id).error_message(), "container " + id + " is neither created or running");

  ASSERT_TRUE(c.Delete(id).ok());
  EXPECT_TRUE(Look(agent.Pid(), {id}).Empty()) << Look(agent.Pid(), {id}).Text();
  EXPECT_TRUE(fs::exists(Compute() + "/log/" + id)) << "the log file stays";
  EXPECT_EQ(c.Delete(id).error_message(), "no container with id " + id);
  EXPECT_TRUE(c.List().empty());

  // A trap on TERM: the container ends by itself with its own status.
  std::string trap;
  ASSERT_TRUE(c.Grant(0, 600, &trap).ok());
  ASSERT_TRUE(c.Create(Request(trap, images_.Busybox(), kTrap)).ok());
  ASSERT_TRUE(c.Start(trap).ok());
  // Stopped only once the shell has its handler.
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    return fs::exists(Compute() + "/log/" + trap, ec) &&
           ReadFile(Compute() + "/log/" + trap).find("trapped") != std::string::npos;
  }));
  ASSERT_TRUE(c.Stop(trap, 0, 60).ok());
  ASSERT_TRUE(c.State(trap, &state).ok());
  EXPECT_EQ(state.exit_status().exit_code(), 3);
  EXPECT_EQ(state.exit_status().exit_desc(), "exit status 3");
  ASSERT_TRUE(c.Delete(trap).ok());

  // A created container is deleted without being started; wait_stop then answers at once.
  std::string never;
  ASSERT_TRUE(c.Grant(0, 600, &never).ok());
  ASSERT_TRUE(c.Create(Request(never, images_.Busybox(), kSleep)).ok());
  ASSERT_TRUE(c.Delete(never).ok());
  EXPECT_TRUE(Look(agent.Pid(), {id, trap, never}).Empty())
      << Look(agent.Pid(), {id, trap, never}).Text();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

TEST_F(Containers, WaitStopAnswersWithTheStoppedRecord) {
  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), {"/bin/sh", "-c", "exit 7"})).ok());
  gen::ContainerStateResponse state;
  ASSERT_TRUE(c.State(id, &state, true).ok());
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_STOPPED);
  EXPECT_EQ(state.exit_status().exit_code(), 7);

  // Bound to the call's deadline.
  std::string held;
  ASSERT_TRUE(c.Grant(0, 600, &held).ok());
  ASSERT_TRUE(c.Run(Request(held, images_.Busybox(), kSleep)).ok());
  gen::ContainerStateRequest r;
  r.set_id(held);
  r.set_wait_stop(true);
  gen::ContainerStateResponse reply;
  auto waited = c.Invoke(&gen::VuzuvivozService::Stub::ContainerState, r, &reply, 2s);
  EXPECT_EQ(waited.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(c.Stop(held, 0, 1).ok());
  ASSERT_TRUE(c.Delete(held).ok());
  ASSERT_TRUE(c.Delete(id).ok());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

TEST_F(Containers, RefusalsLeaveNothing) {
  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  ASSERT_TRUE(c.Create(Request(id, images_.Busybox(), kSleep)).ok());
  const Traces first = Look(agent.Pid(), {id});
  std::string other;
  ASSERT_TRUE(c.Grant(0, 600, &other).ok());

  gen::ContainerCreateRequest bad_spec;
  bad_spec.set_lease_id(other);
  bad_spec.mutable_image()->set_path(images_.Busybox());
  bad_spec.set_oci_spec("{not json");
  gen::ContainerCreateRequest networks = Request(other, images_.Busybox(), kSleep);
  networks.add_network_interfaces()->set_name("eth0");
  gen::ContainerCreateRequest vm = Request(other, images_.Busybox(), kSleep);
  vm.set_vm(true);
  // Two annotations of 128 KiB: with their keys, just over the bound.
  const std::string half(128 * 1024, 'a');
  gen::ContainerCreateRequest annotated =
      Request(other, images_.Busybox(), kSleep, {{"one", half}, {"two", half}});
  const std::size_t annotated_size =
      2 * half.size() + 2 * std::string(kAnnotationPrefix).size() + 6;
  struct Case {
    std::string name;
    gen::ContainerCreateRequest request;
    std::string text;  // the whole text, or its start when it ends with "..."
  } cases[] = {
      {"no lease id", Request("", images_.Busybox(), kSleep), "no lease ID provided"},
      {"no image", Request(other, "", kSleep), "container request must include an image file path"},
      {"bad oci_spec", bad_spec, "while reading spec: ..."},
      {"existing id", Request(id, images_.Busybox(), kSleep),
       "failed to create bundle: bundle collision with " + id},
      {"bad id", Request("../x", images_.Busybox(), kSleep), "lease not found: ../x"},
      {"unknown lease", Request("nolease", images_.Busybox(), kSleep), "lease not found: nolease"},
      {"missing image", Request(other, images_.Dir() + "/none.sif", kSleep),
       "failed to create bundle: ..."},
      {"network without a configuration", networks, "could not setup network: ..."},
      {"virtual machine without networks", vm, "VM containers requires a network configuration"},
      {"annotations over 256 KiB", annotated,
       "failed to create container: annotations take " + std::to_string(annotated_size) +
           " bytes, more than the 262144 bytes allowed"},
  };
  for (const Case& k : cases) {
    auto s = c.Create(k.request);
    EXPECT_FALSE(s.ok()) << k.name;
    if (k.text.ends_with("...")) {
      EXPECT_EQ(s.error_message().rfind(k.text.substr(0, k.text.size() - 3), 0), 0u)
          << k.name << ": " << s.error_message();
    } else {
      EXPECT_EQ(s.error_message(), k.text) << k.name;
    }
    const Traces now = Look(agent.Pid(), {id, other});
    EXPECT_EQ(now.bundles, first.bundles) << k.name;
    EXPECT_EQ(now.mounts, first.mounts) << k.name;
    EXPECT_EQ(now.loops, first.loops) << k.name;
    EXPECT_EQ(now.records, first.records) << k.name;
  }
  EXPECT_EQ(c.Create(annotated).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(c.List(), std::vector<std::string>{id});
  gen::ContainerStateResponse state;
  ASSERT_TRUE(c.State(id, &state).ok());
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_CREATED) << "the first container is untouched";
  ASSERT_TRUE(c.Delete(id).ok());
  EXPECT_TRUE(Look(agent.Pid(), {id, other}).Empty());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// Revocation and expiry stop and delete the container before the lease's cores are free.
TEST_F(Containers, LeaseEndsStopTheContainerBeforeItsCoresAreFree) {
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  const uint32_t idle = c.FreeCores();
  ASSERT_GT(idle, 0u);
  for (const bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "expiry" : "revocation");
    std::string id;
    ASSERT_TRUE(c.Grant(1, expire ? 4 : 600, &id).ok());
    // A grace of 2 s: the container outlives the lease's end by that much.
    ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), kSleep, {{"stop.timeout", "2"}})).ok());
    gen::ContainerStateResponse state;
    ASSERT_TRUE(c.State(id, &state).ok());
    const pid_t pid = state.pid();
    ASSERT_TRUE(PidAlive(pid));
    EXPECT_EQ(c.FreeCores(), idle - 1);
    if (!expire) {
      ASSERT_TRUE(c.Revoke(id).ok());
    }
    ASSERT_TRUE(Eventually([&] { return c.FreeCores() == idle; }));
    // The cores came back: by then the container is gone.
    EXPECT_FALSE(PidAlive(pid));
    EXPECT_FALSE(c.State(id, &state).ok());
    EXPECT_TRUE(c.List().empty());
    EXPECT_TRUE(Look(agent.Pid(), {id}).Empty()) << Look(agent.Pid(), {id}).Text();
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A lease that is revoked, or expires, while its container is being made gets no container: the
// creation fails naming the lease, its undo runs, and only then are the lease's cores free (and
// the revocation answered), whichever step the creation was held at.
TEST_F(Containers, ALeaseEndedWhileItsContainerIsMadeFreesItsCoresAfterTheUndo) {
  TempDir control;
  const std::string step_file = control.WriteFile("step", "");
  AgentProcess agent(FailPointOptions(step_file));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  const uint32_t idle = c.FreeCores();
  ASSERT_GT(idle, 0u);
  for (const bool expire : {false, true}) {
    for (const char* step : {"request", "lease", "plan", "network namespace", "generate", "loop",
                             "mount", "overlay-dir", "overlay-layer", "overlay-mount", "save",
                             "bundle", "container", "log", "networks", "waiter", "process"}) {
      SCOPED_TRACE(std::string(expire ? "expiry at " : "revocation at ") + step);
      std::error_code ec;
      fs::remove(step_file + ".held", ec);
      std::string id;
      ASSERT_TRUE(c.Grant(idle, expire ? 1 : 600, &id).ok());
      control.WriteFile("step", std::string("hang ") + step);
      std::atomic<bool> created{false};
      grpc::Status made;
      std::thread creation([&] {
        made = c.Run(Request(id, images_.Busybox(), kSleep));
        created = true;
      });
      // An expiry may come before the creation reaches the step: it then fails at the next one.
      const bool held =
          Eventually([&] { return created || fs::exists(step_file + ".held"); }, 60s) && !created;
      // Nothing ends a lease that is revoked before the creation is held.
      if (!expire) {
        EXPECT_TRUE(held);
      }
      std::atomic<bool> answered{false};
      grpc::Status revoked;
      std::thread revoker;
      if (!expire) {
        revoker = std::thread([&] {
          revoked = c.Revoke(id);
          answered = true;
        });
      }
      EXPECT_TRUE(Eventually([&] {
        const auto leases = c.Leases();
        return std::find(leases.begin(), leases.end(), id) == leases.end();
      }));
      if (held) {
        // Ended, and its creation still held: the cores are not free, the revocation waits.
        EXPECT_EQ(c.FreeCores(), 0u);
        EXPECT_FALSE(answered);
      }
      control.WriteFile("step", "");
      creation.join();
      if (revoker.joinable()) revoker.join();
      EXPECT_FALSE(made.ok());
      EXPECT_NE(made.error_message().find(id), std::string::npos) << made.error_message();
      if (!expire) {
        EXPECT_TRUE(revoked.ok()) << revoked.error_message();
        EXPECT_EQ(c.FreeCores(), idle) << "free once the revocation answered";
      }
      ASSERT_TRUE(Eventually([&] { return c.FreeCores() == idle; }));
      // The cores came back: by then nothing of the container is left.
      const Traces t = Look(agent.Pid(), {id});
      EXPECT_TRUE(t.Empty()) << t.Text();
      EXPECT_TRUE(c.List().empty());
      std::string again;
      ASSERT_TRUE(c.Grant(idle, 600, &again).ok()) << "the same cores again";
      ASSERT_TRUE(c.Revoke(again).ok());
    }
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A group lease takes its cgroups with it when it ends, whether its own container ran beside
// its members' or only a member's did (the runtime made the group's directory then).
TEST_F(Containers, AGroupLeaseThatEndsLeavesNoCgroupOfItsGroup) {
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  auto grant = [&](bool group, const std::string& of) {
    gen::LeaseGrantRequest g;
    g.set_ttl(600);
    if (group) g.set_is_group(true);
    if (!of.empty()) g.set_group_id(of);
    gen::LeaseIDResponse reply;
    EXPECT_TRUE(c.Invoke(&gen::VuzuvivozService::Stub::LeaseGrant, g, &reply).ok());
    return reply.id();
  };
  for (const bool group_runs : {true, false}) {
    SCOPED_TRACE(group_runs ? "the group's container and two members'" : "a member's alone");
    const std::string group = grant(true, "");
    const std::string first = grant(false, group), second = grant(false, group);
    std::vector<std::string> running = {first};
    if (group_runs) running = {group, first, second};
    for (const std::string& id : running) {
      ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), kSleep)).ok()) << id;
    }
    EXPECT_FALSE(Look(agent.Pid(), {group}).cgroups.empty());
    auto revoked = c.Revoke(group);
    ASSERT_TRUE(revoked.ok()) << revoked.error_message();
    EXPECT_TRUE(c.List().empty());
    const Traces t = Look(agent.Pid(), {group, first, second});
    EXPECT_TRUE(t.Empty()) << t.Text();
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A process without a working directory of the request's or the image's starts in the root.
TEST_F(Containers, ACuratedSpecWithoutAWorkingDirectoryStartsInTheRoot) {
  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  gen::ContainerCreateRequest request = Request(id, images_.Busybox(), {"/bin/sh", "-c", "pwd"});
  request.mutable_spec()->mutable_process()->clear_cwd();
  auto ran = c.Run(request);
  ASSERT_TRUE(ran.ok()) << ran.error_message();
  gen::ContainerStateResponse state;
  ASSERT_TRUE(c.State(id, &state, true).ok());
  EXPECT_EQ(state.exit_status().exit_code(), 0);
  const std::string log = ReadFile(Compute() + "/log/" + id);
  EXPECT_NE(log.find(" stdout F /\n"), std::string::npos) << log;
  ASSERT_TRUE(c.Delete(id).ok());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// An image's files and configuration as an attacker makes them. A /etc/passwd that links to a
// character device is never read by the runtime (it is given HOME): the container runs, or
// fails, within seconds and leaves nothing. A configuration of 100,000 environment entries is
// refused at once.
TEST_F(Containers, HostileImageFilesAndConfigurationsCostNoTime) {
  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, first] = *leased;
  std::string env = "{\"Env\":[";
  for (int i = 0; i < 100000; ++i) env += (i ? ",\"K" : "\"K") + std::to_string(i) + "=v\"";
  env += "]}";
  const struct Case {
    std::string name, link, config_json, error;
  } cases[] = {
      {"passwd to the pty multiplexer", "/dev/ptmx", "", ""},
      {"passwd to /dev/zero", "/dev/zero", "", ""},
      {"100,000 environment entries", "", env,
       "image configuration: Env has 100000 entries, at most 10000 are allowed"},
  };
  std::set<std::string> ids;
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    ocibundle::testing::ImageOptions o;
    o.config_json = c_.config_json;
    if (!c_.link.empty()) {
      o.edit = [link = c_.link](const std::string& tree) -> Result<> {
        const std::string passwd = tree + "/etc/passwd";
        if (::unlink(passwd.c_str()) != 0 || ::symlink(link.c_str(), passwd.c_str()) != 0) {
          return Fail("link " + passwd);
        }
        return {};
      };
    }
    const std::string image = images_.Dir() + "/hostile.sif";
    ASSERT_TRUE(ocibundle::testing::MakeImage(images_.Dir() + "/hostile", image, o).has_value());
    std::string id = first;
    if (!ids.empty()) {
      ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    }
    ids.insert(id);
    gen::ContainerIDResponse reply;
    const auto start = Clock::now();
    auto ran = c.Invoke(&gen::VuzuvivozService::Stub::ContainerRun,
                        Request(id, image, {"/bin/sh", "-c", "echo home=$HOME"}), &reply, 60s);
    EXPECT_LT(Clock::now() - start, 15s);
    if (c_.error.empty()) {
      ASSERT_TRUE(ran.ok()) << ran.error_message() << agent.Stderr();
      gen::ContainerStateResponse state;
      ASSERT_TRUE(c.State(id, &state, true).ok());
      EXPECT_EQ(state.exit_status().exit_code(), 0);
      const std::string log = ReadFile(Compute() + "/log/" + id);
      EXPECT_NE(log.find(" stdout F home=/\n"), std::string::npos) << log;
      ASSERT_TRUE(c.Delete(id).ok());
    } else {
      EXPECT_NE(ran.error_message().find(c_.error), std::string::npos) << ran.error_message();
    }
    EXPECT_TRUE(Look(agent.Pid(), {id}).Empty()) << Look(agent.Pid(), {id}).Text();
    ::unlink(image.c_str());
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  EXPECT_TRUE(Look(agent.Pid(), ids).Empty()) << Look(agent.Pid(), ids).Text();
}

// The stop happened even when its record could not be saved: the caller hears both.
TEST_F(Containers, AStopWhoseStateCannotBeSavedSaysBoth) {
  SmallTmpfs state_dir(Compute() + "/state", "1m");
  ASSERT_TRUE(state_dir.Mounted());
  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), kSleep)).ok());
  gen::ContainerStateResponse state;
  ASSERT_TRUE(c.State(id, &state).ok());
  const pid_t pid = state.pid();
  ASSERT_TRUE(state_dir.Fill(".filler"));

  auto stopped = c.Stop(id, SIGKILL, 10);
  const std::string prefix =
      "container " + id +
      " stopped, but its new state could not be saved: while writing state for " + id + ": ";
  EXPECT_EQ(stopped.error_message().rfind(prefix, 0), 0u) << stopped.error_message();
  EXPECT_NE(stopped.error_message().find("no space left on device"), std::string::npos)
      << stopped.error_message();
  EXPECT_FALSE(PidAlive(pid));
  ASSERT_TRUE(c.State(id, &state).ok());
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_STOPPED);

  fs::remove(Compute() + "/state/.filler");
  ASSERT_TRUE(c.Delete(id).ok());
  EXPECT_TRUE(Look(agent.Pid(), {id}).Empty()) << Look(agent.Pid(), {id}).Text();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A revocation answers once the lease's cores are free again, so that they can be granted at
// once; meanwhile the lease table serves others, and a deadline ends only the wait.
TEST_F(Containers, ARevokeAnswersOnceTheLeasesCoresAreFree) {
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  const uint32_t idle = c.FreeCores();
  ASSERT_GT(idle, 0u);
  std::string id;
  ASSERT_TRUE(c.Grant(idle, 600, &id).ok());
  // A grace of 3 s: the container outlives the lease's end by that much.
  ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), kSleep, {{"stop.timeout", "3"}})).ok());
  gen::ContainerStateResponse state;
  ASSERT_TRUE(c.State(id, &state).ok());
  const pid_t pid = state.pid();

  std::atomic<bool> answered{false};
  grpc::Status revoked;
  std::thread revoker([&] {
    revoked = c.Revoke(id);
    answered = true;
  });
  ASSERT_TRUE(Eventually([&] { return c.Leases().empty(); }));
  std::string other;
  EXPECT_TRUE(c.Grant(0, 600, &other).ok());
  EXPECT_FALSE(answered) << "the grant waited for the revocation";
  revoker.join();
  ASSERT_TRUE(revoked.ok()) << revoked.error_message();
  EXPECT_EQ(c.FreeCores(), idle);
  EXPECT_FALSE(PidAlive(pid));
  EXPECT_TRUE(Look(agent.Pid(), {id}).Empty()) << Look(agent.Pid(), {id}).Text();
  std::string again;
  ASSERT_TRUE(c.Grant(idle, 600, &again).ok()) << "the same cores at once";
  ASSERT_TRUE(c.Revoke(again).ok());
  ASSERT_TRUE(c.Revoke(other).ok());

  // The call's deadline ends the wait, not the release.
  std::string slow;
  ASSERT_TRUE(c.Grant(1, 600, &slow).ok());
  ASSERT_TRUE(c.Run(Request(slow, images_.Busybox(), kSleep, {{"stop.timeout", "5"}})).ok());
  gen::LeaseIDRequest r;
  r.set_id(slow);
  gen::LeaseIDResponse reply;
  auto late = c.Invoke(&gen::VuzuvivozService::Stub::LeaseRevoke, r, &reply, 1s);
  EXPECT_EQ(late.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << late.error_message();
  EXPECT_TRUE(c.Leases().empty());
  EXPECT_TRUE(Eventually([&] { return c.FreeCores() == idle; }));
  EXPECT_TRUE(Look(agent.Pid(), {slow}).Empty()) << Look(agent.Pid(), {slow}).Text();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// Whether this process may raise hard resource limits (CAP_SYS_RESOURCE, bit 24 of CapEff).
bool MayRaiseHardLimits() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
  }
  return false;
}

// Where root may not raise the locked-memory limit, a lease with more memory than the hard
// limit cannot start a container: the refusal names the limit asked and the one there is.
TEST_F(Containers, ALockedMemoryLimitTheAgentCannotRaiseIsNamed) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &own), 0);
  if (own.rlim_max == RLIM_INFINITY || MayRaiseHardLimits()) {
    GTEST_SKIP() << "this host's root may raise RLIMIT_MEMLOCK";
  }
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  const uint64_t asked = 2 * static_cast<uint64_t>(own.rlim_max);
  gen::LeaseGrantRequest grant;
  grant.set_ttl(600);
  grant.mutable_resource()->mutable_cpu()->set_cores(1);
  grant.mutable_resource()->mutable_mem()->set_bytes(asked);
  gen::LeaseIDResponse granted;
  ASSERT_TRUE(c.Invoke(&gen::VuzuvivozService::Stub::LeaseGrant, grant, &granted).ok());
  const std::string id = granted.id();
  auto refused = c.Run(Request(id, images_.Busybox(), kSleep));
  EXPECT_NE(
      refused.error_message().find("cannot raise the locked-memory limit (RLIMIT_MEMLOCK) to " +
                                   std::to_string(asked) + " bytes: the agent's hard limit is " +
                                   std::to_string(own.rlim_max) +
                                   " bytes and it lacks CAP_SYS_RESOURCE to raise it: "),
      std::string::npos)
      << refused.error_message();
  EXPECT_TRUE(Look(agent.Pid(), {id}).Empty()) << Look(agent.Pid(), {id}).Text();
  ASSERT_TRUE(c.Revoke(id).ok());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// crun keeps containers running when the agent dies; the next agent ends them first.
TEST_F(Containers, KilledAgentLeftoversAreCleanedAtRestart) {
  std::vector<std::string> ids;
  std::vector<pid_t> pids;
  {
    AgentProcess agent(Options());
    ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
    Client c = Connect();
    for (int i = 0; i < 3; ++i) {
      std::string id;
      ASSERT_TRUE(c.Grant(0, 600, &id).ok());
      ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), kSleep)).ok());
      gen::ContainerStateResponse state;
      ASSERT_TRUE(c.State(id, &state).ok());
      ids.push_back(id);
      pids.push_back(state.pid());
    }
    EXPECT_EQ(agent.Stop(SIGKILL), 128 + SIGKILL);
  }
  for (pid_t pid : pids) EXPECT_TRUE(PidAlive(pid)) << "crun keeps it running";

  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  for (pid_t pid : pids) EXPECT_TRUE(Eventually([&] { return !PidAlive(pid); }));
  Client c = Connect();
  const std::set<std::string> old(ids.begin(), ids.end());
  // Their records go with them, as a deletion's would; their log files stay.
  EXPECT_TRUE(Look(agent.Pid(), old).Empty()) << Look(agent.Pid(), old).Text();
  for (const auto& id : ids) {
    gen::ContainerStateResponse state;
    EXPECT_EQ(c.State(id, &state).error_message(),
              "while reading state for " + id + ": key does not exist");
    EXPECT_EQ(c.Delete(id).error_message(), "no container with id " + id);
    EXPECT_TRUE(fs::exists(Compute() + "/log/" + id)) << "the log file stays";
  }
  EXPECT_TRUE(c.List().empty());
  // New containers run.
  std::string id;
  ASSERT_TRUE(c.Grant(0, 600, &id).ok());
  ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), kSleep)).ok());
  ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
  ASSERT_TRUE(c.Delete(id).ok());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A mount namespace of its own held by a child, for agents that follow one another in it as on
// a host, with temporary directories in place of /var/lib and /root; it goes with the child, and
// with it whatever they left there.
class SharedMountNamespace {
 public:
  SharedMountNamespace() {
    const std::string var_lib = dirs_ / "varlib", home = dirs_ / "root";
    fs::create_directories(var_lib);
    fs::create_directories(home);
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char ok = ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount(var_lib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(home.c_str(), "/root", nullptr, MS_BIND, nullptr) == 0;
      [[maybe_unused]] ssize_t w = ::write(ready[1], &ok, 1);
      char c;
      [[maybe_unused]] ssize_t r = ::read(hold[0], &c, 1);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char ok = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok;
    ::close(ready[0]);
  }
  ~SharedMountNamespace() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Ready() const { return ready_; }
  std::string Path() const { return "/proc/" + std::to_string(pid_) + "/ns/mnt"; }
  pid_t Pid() const { return pid_; }

 private:
  TempDir dirs_;
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

// The mount points of `pid`'s mount table.
std::vector<std::string> MountPoints(pid_t pid) {
  std::vector<std::string> points;
  std::ifstream in("/proc/" + std::to_string(pid) + "/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    points.push_back(point);
  }
  return points;
}

// Agents killed one after another in one mount namespace: each start finds the bind of the
// bundle directory that the killed run left and makes no second one, so a container's mounts
// appear once.
TEST_F(Containers, KilledAgentsLeaveOneBindOfTheBundleDirectory) {
  SharedMountNamespace ns;
  ASSERT_TRUE(ns.Ready());
  AgentOptions o = Options();
  o.mount_namespace = ns.Path();
  const std::string bundles = Compute() + "/bundle";
  auto binds = [&](pid_t pid) {
    const auto points = MountPoints(pid);
    return std::count(points.begin(), points.end(), bundles);
  };
  for (int i = 0; i < 3; ++i) {
    AgentProcess agent(o);
    ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
    EXPECT_LE(binds(agent.Pid()), 1);
    EXPECT_EQ(agent.Stop(SIGKILL), 128 + SIGKILL);
  }
  AgentProcess agent(o);
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  EXPECT_LE(binds(agent.Pid()), 1);
  Client c = Connect();
  std::string id;
  ASSERT_TRUE(c.Grant(0, 600, &id).ok());
  ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), kSleep)).ok());
  // A mount repeated by another bind is the same file system at the same place on another
  // parent; the bundle's own mounts at one place (an image, then its overlay) differ.
  std::map<std::string, int> below;
  std::ifstream in("/proc/" + std::to_string(agent.Pid()) + "/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string fstype, source;
    fields >> fstype >> source;
    if (point.starts_with(bundles + "/orbweave-")) {
      ++below[point + " " + device + " " + root + " " + fstype + " " + source];
    }
  }
  EXPECT_FALSE(below.empty());
  for (const auto& [mount, count] : below) EXPECT_EQ(count, 1) << mount;
  ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
  ASSERT_TRUE(c.Delete(id).ok());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  // A clean stop takes its bind away.
  EXPECT_EQ(binds(ns.Pid()), 0);
}

// A cluster configuration without TLS material does not serve containers at all.
TEST_F(Containers, WithoutTLSTheContainerServiceDoesNotStart) {
  AgentOptions o;
  o.config_yaml = "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port_) +
                  "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port_) +
                  "\nservices:\n  compute:\n    enabled: true\n    directory: " + Compute() + "\n";
  AgentProcess agent(o);
  EXPECT_EQ(agent.Wait(60s), 1);
  EXPECT_NE(agent.Stderr().find("vuzuvivoz mtls configuration is missing"), std::string::npos)
      << agent.Stderr();
}

std::string FileText(const std::string& path) {
  std::string t = ReadFile(path);
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

TEST_F(Containers, StatReadsTheContainersCgroup) {
  auto leased = StartLeased(1);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  // Busy, with a second process beside the first.
  ASSERT_TRUE(c.Run(Request(id, images_.Busybox(),
                            {"/bin/sh", "-c", "/bin/busybox sleep 1000 & while :; do :; done"}))
                  .ok());
  gen::ContainerIDRequest r;
  r.set_id(id);
  gen::ContainerStatResponse stat;
  ASSERT_TRUE(Eventually([&] {
    stat.Clear();
    auto s = c.Invoke(&gen::VuzuvivozService::Stub::ContainerStat, r, &stat);
    EXPECT_TRUE(s.ok()) << s.error_message();
    // cpuacct.stat counts whole clock ticks: on a loaded machine the first 10 ms of usage can
    // still read as zero ticks, so the user+kernel split is waited for as well.
    const auto& usage = stat.cpu_stats().cpu_usage();
    return !s.ok() || (usage.total_usage() > 10'000'000 &&
                       usage.usage_user_mode() + usage.usage_kernel_mode() > 0 &&
                       stat.pids_stats().current() >= 2);
  }));
  EXPECT_GT(stat.cpu_stats().cpu_usage().usage_user_mode() +
                stat.cpu_stats().cpu_usage().usage_kernel_mode(),
            0u);
  EXPECT_FALSE(stat.cpu_stats().cpu_usage().per_cpu_usage().empty());
  EXPECT_GT(stat.memory_stats().usage().usage(), 0u);
  EXPECT_EQ(stat.memory_stats().usage().limit(), LeaseMemory());
  EXPECT_FALSE(stat.memory_stats().stats().empty());
  EXPECT_EQ(stat.cpuset_stats().cpus_size(), 1) << "the lease's one core";
  EXPECT_EQ(stat.cpuset_stats().mems_size(), 1);
  ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
  auto stopped = c.Invoke(&gen::VuzuvivozService::Stub::ContainerStat, r, &stat);
  EXPECT_EQ(stopped.error_message(), "container " + id + " is stopped");
  ASSERT_TRUE(c.Delete(id).ok());

  // A group lease's container reports the group's cgroup.
  std::string group;
  {
    gen::LeaseGrantRequest g;
    g.set_ttl(600);
    g.set_is_group(true);
    g.mutable_resource()->mutable_cpu()->set_cores(1);
    g.mutable_resource()->mutable_mem()->set_bytes(LeaseMemory());
    gen::LeaseIDResponse reply;
    ASSERT_TRUE(c.Invoke(&gen::VuzuvivozService::Stub::LeaseGrant, g, &reply).ok());
    group = reply.id();
  }
  ASSERT_TRUE(c.Run(Request(group, images_.Busybox(), kSleep)).ok());
  r.set_id(group);
  stat.Clear();
  ASSERT_TRUE(c.Invoke(&gen::VuzuvivozService::Stub::ContainerStat, r, &stat).ok());
  const std::string pids = "/sys/fs/cgroup/pids/orbweave/" + group;
  if (fs::exists(pids + "/" + group)) {
    // The group's count takes in its container's cgroup below it.
    EXPECT_EQ(std::to_string(stat.pids_stats().current()), FileText(pids + "/pids.current"));
    EXPECT_TRUE(fs::exists(pids + "/" + group + "/pids.current"));
  }
  ASSERT_TRUE(c.Stop(group, SIGKILL, 10).ok());
  ASSERT_TRUE(c.Delete(group).ok());
  EXPECT_TRUE(Look(agent.Pid(), {id, group}).Empty()) << Look(agent.Pid(), {id, group}).Text();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A failure at each step of the creation leaves nothing of it behind.
TEST_F(Containers, AFailureAtEveryCreationStepLeavesNothing) {
  TempDir control;
  const std::string step_file = control.WriteFile("step", "");
  AgentOptions o = Options();
  o.binary = OW_FAILPOINTS_AGENT;
  o.env["OW_FAIL_STEP_FILE"] = step_file;
  AgentProcess agent(o);
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  for (const char* step :
       {"request", "generate", "loop", "mount", "overlay-dir", "overlay-layer", "overlay-mount",
        "save", "bundle", "container", "log", "waiter", "process"}) {
    SCOPED_TRACE(step);
    control.WriteFile("step", step);
    std::string id;
    ASSERT_TRUE(c.Grant(1, 600, &id).ok());
    auto s = c.Create(Request(id, images_.Busybox(), kSleep));
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error_message().find(std::string("injected failure at ") + step), std::string::npos)
        << s.error_message();
    const Traces t = Look(agent.Pid(), {id});
    EXPECT_TRUE(t.Empty()) << t.Text();
    EXPECT_TRUE(c.List().empty());
    gen::ContainerStateResponse state;
    EXPECT_FALSE(c.State(id, &state).ok());
    ASSERT_TRUE(c.Revoke(id).ok());
  }
  // And with no failure the same agent makes containers.
  control.WriteFile("step", "");
  std::string id;
  ASSERT_TRUE(c.Grant(1, 600, &id).ok());
  ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), kSleep)).ok());
  ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
  ASSERT_TRUE(c.Delete(id).ok());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

std::string ToolOutput(std::vector<std::string> argv);

// A container with a network, failed at each step of its creation, leaves nothing: no bundle
// directory, mount, loop device, record, cgroup, network record or address. Made whole and
// deleted it leaves the same nothing: the creation's undo and the delete agree.
TEST_F(Containers, EveryCreationStepUndoneAsADeleteUndoesIt) {
  OW_REQUIRE_PROGRAM("/usr/lib/cni/bridge");
  TempDir control, host_local;
  AgentProcess agent(FailPointOptions(control.WriteFile("step", "")));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  const std::string bridge = "owfail" + std::to_string(::getpid() % 100000);
  auto request = [&](const std::string& id) {
    gen::ContainerCreateRequest r = Request(id, images_.Busybox(), kSleep);
    auto* ni = r.add_network_interfaces();
    ni->set_name("eth0");
    ni->set_cni_plugin_dir("/usr/lib/cni");
    ni->set_config(R"({"cniVersion":"1.0.0","name":"failnet","plugins":[{"type":"bridge",)"
                   R"("bridge":")" +
                   bridge + R"(","ipam":{"type":"host-local","dataDir":")" + host_local.Path() +
                   R"(","ranges":[[{"subnet":"10.79.3.0/29"}]]}}]})");
    return r;
  };
  auto addresses_held = [&](const std::string& id) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(host_local.Path(), ec)) {
      if (e.is_regular_file() && ReadFile(e.path().string()).find(id) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  auto expect_nothing_left = [&](const std::string& id) {
    const Traces t = Look(agent.Pid(), {id});
    EXPECT_TRUE(t.Empty()) << t.Text();
    EXPECT_TRUE(Entries(Compute() + "/network").empty());
    EXPECT_FALSE(addresses_held(id));
    EXPECT_TRUE(c.List().empty());
    gen::ContainerStateResponse state;
    EXPECT_FALSE(c.State(id, &state).ok());
  };
  for (const char* step : {"request", "lease", "plan", "network namespace", "generate", "loop",
                           "mount", "overlay-dir", "overlay-layer", "overlay-mount", "save",
                           "bundle", "container", "log", "networks", "waiter", "process"}) {
    SCOPED_TRACE(step);
    control.WriteFile("step", step);
    std::string id;
    ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    auto s = c.Create(request(id));
    EXPECT_NE(s.error_message().find(std::string("injected failure at ") + step), std::string::npos)
        << s.error_message();
    expect_nothing_left(id);
    ASSERT_TRUE(c.Revoke(id).ok());
  }
  control.WriteFile("step", "");
  std::string id;
  ASSERT_TRUE(c.Grant(0, 600, &id).ok());
  auto made = c.Run(request(id));
  ASSERT_TRUE(made.ok()) << made.error_message() << agent.Stderr();
  EXPECT_TRUE(addresses_held(id));
  ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
  ASSERT_TRUE(c.Delete(id).ok());
  expect_nothing_left(id);
  ASSERT_TRUE(c.Revoke(id).ok());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  (void)ToolOutput({"/usr/sbin/ip", "link", "delete", bridge});
}

// A Delete and a Stop that come while the container is being made, between the runtime's create
// and its start: each answers as for the container its creation made (they wait for the making
// to end), in the texts the calls give; a Delete that answers OK leaves nothing of it.
TEST_F(Containers, CallsDuringTheCreationAnswerForTheContainerItMade) {
  TempDir control;
  const std::string step_file = control.WriteFile("step", "");
  auto leased = StartLeased(0, FailPointOptions(step_file));
  ASSERT_TRUE(leased);
  auto& [agent, c, first] = *leased;
  for (const bool run : {false, true}) {
    SCOPED_TRACE(run ? "run" : "create");
    std::error_code ec;
    fs::remove(step_file + ".held", ec);
    std::string id = first;
    if (run) {
      ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    }
    // Held once the runtime has made the container and its init waits to be let run.
    control.WriteFile("step", "hang process");
    grpc::Status made, deleted, stopped;
    std::atomic<int> answered{0};
    std::thread creation([&] {
      const auto r = Request(id, images_.Busybox(), kSleep);
      made = run ? c.Run(r) : c.Create(r);
    });
    ASSERT_TRUE(Eventually([&] { return fs::exists(step_file + ".held"); }, 60s));
    std::thread deleter([&] {
      deleted = c.Delete(id);
      ++answered;
    });
    std::thread stopper([&] {
      stopped = c.Stop(id, SIGKILL, 10);
      ++answered;
    });
    // An attach waits too (on no thread of grpc's), then joins what was made or is refused as
    // for it.
    // Many of them hold none of the agent's calls meanwhile.
    constexpr int kAttaches = 64;
    std::vector<std::unique_ptr<grpc::ClientContext>> attach_ctx;
    std::vector<grpc::Status> attached(kAttaches);
    std::vector<std::thread> attachers;
    std::atomic<int> attaches_answered{0};
    // All made before the first attacher reads its own: a vector growing meanwhile would move
    // them under it.
    for (int i = 0; i < kAttaches; ++i) {
      attach_ctx.push_back(std::make_unique<grpc::ClientContext>());
      attach_ctx.back()->set_deadline(std::chrono::system_clock::now() + 120s);
    }
    for (int i = 0; i < kAttaches; ++i) {
      attachers.emplace_back([&, i] {
        auto stream = c.Stub().ContainerAttach(attach_ctx[i].get());
        gen::ContainerAttachRequest first;
        first.set_id(id);
        stream->Write(first);
        gen::ContainerAttachResponse m;
        while (stream->Read(&m)) {
        }
        attached[i] = stream->Finish();
        ++attaches_answered;
      });
    }
    // Both calls are in the agent (the listing shows the container being made) and wait.
    std::this_thread::sleep_for(500ms);
    gen::ContainerStateResponse state;
    EXPECT_TRUE(c.State(id, &state).ok());
    EXPECT_EQ(c.List(), std::vector<std::string>{id});
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(attaches_answered, 0);
    control.WriteFile("step", "");
    creation.join();
    deleter.join();
    stopper.join();
    // Joined to what was made, they end with its process.
    if (attaches_answered < kAttaches) (void)c.Stop(id, SIGKILL, 10);
    for (auto& t : attachers) t.join();
    EXPECT_TRUE(made.ok()) << made.error_message();
    const std::set<std::string> attach_texts = {
        "no container with id " + id, "container " + id + " is not running nor created (stopped)"};
    for (const grpc::Status& a : attached) {
      EXPECT_TRUE(a.ok() || attach_texts.contains(a.error_message())) << a.error_message();
    }
    SCOPED_TRACE("delete: " + deleted.error_message() + ", stop: " + stopped.error_message());
    const std::set<std::string> delete_texts = {"container is running"};
    const std::set<std::string> stop_texts = {"no container with id " + id,
                                              "container " + id + " is neither created or running"};
    EXPECT_TRUE(deleted.ok() || delete_texts.contains(deleted.error_message()))
        << deleted.error_message();
    EXPECT_TRUE(stopped.ok() || stop_texts.contains(stopped.error_message()))
        << stopped.error_message();
    if (deleted.ok()) {
      const Traces t = Look(agent.Pid(), {id});
      EXPECT_TRUE(t.Empty()) << t.Text();
      EXPECT_TRUE(c.List().empty());
      EXPECT_FALSE(c.State(id, &state).ok());
    } else {
      // Still there, as made (perhaps stopped by the Stop): it goes.
      (void)c.Stop(id, SIGKILL, 10);
      auto gone = c.Delete(id);
      ASSERT_TRUE(gone.ok()) << gone.error_message();
    }
    ASSERT_TRUE(c.Revoke(id).ok());
    EXPECT_TRUE(Look(agent.Pid(), {id}).Empty()) << Look(agent.Pid(), {id}).Text();
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A handler that never returns keeps neither the stop beyond its limit nor the clean-up away.
// A container whose runtime state directory went (an operator, a tmp cleaner): its runtime
// no longer knows it, so it counts as deleted there, and the agent takes down the rest.
TEST_F(Containers, AContainerTheRuntimeForgotIsDeletedWhole) {
  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), kSleep)).ok()) << agent.Stderr();
  ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
  std::error_code ec;
  ASSERT_GT(fs::remove_all(Compute() + "/container/" + id, ec), 0u) << ec.message();
  auto deleted = c.Delete(id);
  EXPECT_TRUE(deleted.ok()) << deleted.error_message();
  EXPECT_TRUE(c.List().empty());
  EXPECT_TRUE(Look(agent.Pid(), {id}).Empty()) << Look(agent.Pid(), {id}).Text();
  EXPECT_EQ(c.Delete(id).error_message(), "no container with id " + id);
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// What an earlier run left that cannot be removed (a mount inside it) ends the start-up.
TEST_F(Containers, ALeftoverThatCannotBeRemovedEndsTheStart) {
  const std::string left = Compute() + "/container/left";
  fs::create_directories(left + "/mnt");
  ASSERT_EQ(::mount("tmpfs", (left + "/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{left + "/mnt"};
  AgentProcess agent(Options());
  EXPECT_EQ(agent.Wait(60s), 1) << agent.Stderr();
  EXPECT_NE(
      agent.Stderr().find("unable to create service handler: compute: while removing " + left),
      std::string::npos)
      << agent.Stderr();
  EXPECT_TRUE(fs::exists(left + "/mnt")) << "nothing past the mount is touched";
}

// One exec call into `id`, to its end.
grpc::Status ExecOnce(gen::VuzuvivozService::Stub& stub, const std::string& id,
                      const std::vector<std::string>& command) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto stream = stub.ContainerExec(&ctx);
  gen::ContainerExecRequest first;
  first.set_id(id);
  first.set_command(command[0]);
  for (std::size_t i = 1; i < command.size(); ++i) first.add_arguments(command[i]);
  stream->Write(first);
  gen::ContainerExecResponse reply;
  while (stream->Read(&reply)) {
  }
  return stream->Finish();
}

// Ended children of `pid` that lived in another PID namespace (a container's).
int ContainerZombies(pid_t pid) {
  const std::string own = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid").string();
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(ReadFile(t.path() / "children"));
    for (pid_t child; children >> child;) {
      const std::string proc = "/proc/" + std::to_string(child);
      const std::string stat = ReadFile(proc + "/stat");
      const std::size_t end = stat.rfind(") ");
      if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'Z') continue;
      if (fs::read_symlink(proc + "/ns/pid", ec).string() != own) ++n;
    }
  }
  return n;
}

// Containers that end while four clients exec into each, by themselves (their program ends)
// and by a Stop: the ends are recorded at once and each Stop keeps its timeout, for what the
// execs left in a container goes as soon as it ends, not at the orphan reaper's pace.
TEST_F(Containers, ContainersEndingUnderExecStormsEndAtOnce) {
  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, first] = *leased;
  constexpr int kContainers = 24;
  constexpr int kClients = 4;
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "ended by itself");
    std::vector<std::string> ids;
    for (int i = 0; i < kContainers; ++i) {
      std::string id = first;
      if (stopped || i > 0) {
        ASSERT_TRUE(c.Grant(0, 600, &id).ok());
      }
      ids.push_back(id);
    }
    const std::vector<std::string> program =
        stopped ? kSleep : std::vector<std::string>{"/bin/busybox", "sleep", "1"};
    std::atomic<bool> done{false};
    std::atomic<int> execs{0};
    std::vector<std::thread> clients;
    for (const auto& id : ids) {
      ASSERT_TRUE(c.Run(Request(id, images_.Busybox(), program)).ok()) << agent.Stderr();
      for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&, id] {
          // Bounded in count; each storm goes on until its container has ended.
          for (int n = 0; n < 5000 && !done; ++n) {
            (void)ExecOnce(c.Stub(), id, {"/bin/busybox", "true"});
            ++execs;
          }
        });
      }
    }
    std::atomic<int> failed{0}, late{0};
    std::atomic<int64_t> longest_ms{0};
    std::vector<std::thread> ends;
    for (const auto& id : ids) {
      ends.emplace_back([&, id] {
        gen::ContainerStateResponse state;
        if (stopped) {
          const auto began = std::chrono::steady_clock::now();
          auto stop = c.Stop(id, SIGKILL, 1);
          if (!stop.ok()) {
            ++failed;
            ADD_FAILURE() << id << ": " << stop.error_message();
          }
          const auto took = std::chrono::steady_clock::now() - began;
          if (took > 2s) ++late;
          const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
          for (int64_t seen = longest_ms;
               ms > seen && !longest_ms.compare_exchange_weak(seen, ms);) {
          }
          if (!c.State(id, &state).ok() || state.status() != gen::CONTAINER_STATUS_STOPPED) ++late;
          return;
        }
        // The program runs 1 s: its end is recorded within a second of that.
        if (!c.State(id, &state, true).ok()) {
          ++failed;
          return;
        }
        const int64_t ran = (state.finished().seconds() - state.started().seconds()) * 1000 +
                            (state.finished().nanos() - state.started().nanos()) / 1000000;
        if (ran > 2000) {
          ++late;
          ADD_FAILURE() << id << " ran " << ran << " ms";
        }
        for (int64_t seen = longest_ms;
             ran > seen && !longest_ms.compare_exchange_weak(seen, ran);) {
        }
      });
    }
    if (stopped) {
      // The storms are under way before the stops.
      EXPECT_TRUE(Eventually([&] { return execs >= kContainers * kClients * 2; }, 30s));
    }
    for (auto& t : ends) t.join();
    done = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(late, 0);
    RecordProperty(stopped ? "longest Stop of 1 s (ms)" : "longest run of a 1 s program (ms)",
                   static_cast<int>(longest_ms.load()));
    RecordProperty(stopped ? "execs before the stops" : "execs before the ends", execs.load());
    EXPECT_TRUE(Eventually([&] { return ContainerZombies(agent.Pid()) == 0; }, 1s))
        << ContainerZombies(agent.Pid());
    for (const auto& id : ids) ASSERT_TRUE(c.Delete(id).ok()) << id;
    EXPECT_TRUE(c.List().empty());
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

TEST_F(Containers, AStopKeepsItsLimitWhileACallHangs) {
  TempDir control;
  const std::string step_file = control.WriteFile("step", "");
  AgentOptions o = Options();
  o.binary = OW_FAILPOINTS_AGENT;
  o.env["OW_FAIL_STEP_FILE"] = step_file;
  AgentProcess agent(o);
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  std::string running, held;
  ASSERT_TRUE(c.Grant(1, 600, &running).ok());
  ASSERT_TRUE(c.Run(Request(running, images_.Busybox(), kTrap)).ok());
  ASSERT_FALSE(Look(agent.Pid(), {running}).Empty());
  ASSERT_TRUE(c.Grant(1, 600, &held).ok());
  control.WriteFile("step", "hang request");
  grpc::Status hung;
  std::thread call([&] { hung = c.Create(Request(held, images_.Busybox(), kSleep)); });
  const bool was_held = Eventually([&] { return fs::exists(step_file + ".held"); }, 60s);
  const auto start = std::chrono::steady_clock::now();
  const int status = was_held ? agent.Stop(SIGTERM, 40s) : -1;
  const auto took = std::chrono::steady_clock::now() - start;
  // Lets the handler go, should the agent still run.
  control.WriteFile("step", "");
  call.join();
  ASSERT_TRUE(was_held);
  EXPECT_EQ(status, 0) << agent.Stderr();
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(hung.ok());
  EXPECT_NE(agent.Stderr().find("calls still running after the stop's time limit are left behind"),
            std::string::npos)
      << agent.Stderr();
  // The running container was taken down all the same.
  const Traces t = Look(::getpid(), {running, held});
  EXPECT_EQ(t.loops, 0) << t.Text();
  EXPECT_TRUE(t.cgroups.empty()) << t.Text();
}

int OpenDescriptors(pid_t pid) {
  return static_cast<int>(Entries("/proc/" + std::to_string(pid) + "/fd").size());
}

// 20 containers made, started, stopped and deleted at once by 8 clients.
TEST_F(Containers, TwentyContainersByEightClients) {
  AgentOptions o = Options();
  // A failure leaves nothing: what the agent left below them goes with it.
  o.made_under = {Compute(), images_.Dir()};
  AgentProcess agent(o);
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  std::vector<std::string> ids(20);
  // One connection stays open throughout; the clients' own ones close with them.
  Client c = Connect();
  {
    for (auto& id : ids) ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    // One warm-up round, so that what the agent keeps open for good is open already.
    std::string warm;
    ASSERT_TRUE(c.Grant(0, 600, &warm).ok());
    ASSERT_TRUE(c.Run(Request(warm, images_.Busybox(), kSleep)).ok());
    ASSERT_TRUE(c.Stop(warm, SIGKILL, 10).ok());
    ASSERT_TRUE(c.Delete(warm).ok());
  }
  const int fds_before = OpenDescriptors(agent.Pid());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      Client c = Connect();
      for (std::size_t k; (k = next++) < ids.size();) {
        const std::string& id = ids[k];
        std::string step;
        grpc::Status s = c.Create(Request(id, images_.Busybox(), kSleep));
        if (s.ok()) s = c.Start(id), step = "start";
        if (s.ok()) s = c.Stop(id, SIGKILL, 10), step = "stop";
        if (s.ok()) s = c.Delete(id), step = "delete";
        if (!s.ok()) {
          // How the container's init ended, if the agent saw it end.
          gen::ContainerStateResponse state;
          std::string seen;
          if (c.State(id, &state).ok()) {
            seen = " (recorded status " + std::to_string(state.status()) + ", pid " +
                   std::to_string(state.pid()) + ", exit " +
                   std::to_string(state.exit_status().exit_code()) + " " +
                   state.exit_status().exit_desc() + ")";
          }
          // And what it wrote last (an init that could not run its program says why there).
          const std::string log = ReadFile(Compute() + "/log/" + id);
          if (!log.empty())
            seen += ", log: " + log.substr(log.size() - std::min<size_t>(log.size(), 300));
          // A failed round leaves nothing either.
          (void)c.Stop(id, SIGKILL, 10);
          (void)c.Delete(id);
          std::lock_guard lock(mu);
          failures.push_back(id + " " + step + ": " + s.error_message() + seen);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_TRUE(c.List().empty());
  const std::set<std::string> all(ids.begin(), ids.end());
  EXPECT_TRUE(Look(agent.Pid(), all).Empty()) << Look(agent.Pid(), all).Text();
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(agent.Pid()) <= fds_before; }, 30s))
      << OpenDescriptors(agent.Pid()) << " descriptors, " << fds_before << " before";
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A bad identifier is refused before the first step that makes anything: that step would fail.
TEST_F(Containers, ABadIdIsRefusedBeforeAnyStep) {
  ASSERT_TRUE(Eventually([] { return PortFree(7331) && PortFree(7332); }, 120s));
  TempDir control;
  const std::string step_file = control.WriteFile("step", "generate");
  AgentOptions o = StandaloneOptions();
  o.binary = OW_FAILPOINTS_AGENT;
  o.env["OW_FAIL_STEP_FILE"] = step_file;
  AgentProcess agent(o);
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  Client c = ConnectStandalone(agent);
  gen::ContainerCreateRequest spaced = Request("a b", images_.Busybox(), kSleep);
  gen::ContainerCreateRequest plus = Request("x+y", images_.Busybox(), kSleep);
  plus.add_network_interfaces()->set_name("eth0");
  const struct {
    gen::ContainerCreateRequest request;
    std::string text;
  } cases[] = {
      {spaced, "failed to create container: invalid id format: a b"},
      {plus, "could not setup network: invalid container ID \"x+y\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.lease_id());
    EXPECT_EQ(c.Create(k.request).error_message(), k.text);
    const Traces t = Look(agent.Pid(), {k.request.lease_id()});
    EXPECT_TRUE(t.Empty()) << t.Text();
  }
  EXPECT_TRUE(c.List().empty());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// What the runtime or the networks would refuse of a request is refused before the first step
// that makes anything (that step would fail), in the words the later steps used: no loop device,
// mount, bundle, record or cgroup comes of it. An identifier no container can have is refused at
// every call that names one.
TEST_F(Containers, ARequestIsCheckedBeforeAnyStep) {
  OW_REQUIRE_PROGRAM("/usr/lib/cni/portmap");
  TempDir control;
  AgentProcess agent(FailPointOptions(control.WriteFile("step", "generate")));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  auto rlimit = [&](const std::string& id) {
    gen::ContainerCreateRequest r = Request(id, images_.Busybox(), kSleep);
    r.set_oci_spec(
        R"({"ociVersion":"1.0.2","root":{"path":"rootfs"},"linux":{},"process":{"cwd":"/",)"
        R"("args":["/bin/busybox","true"],"rlimits":[{"type":"RLIMIT_FOO","hard":1,"soft":1}]}})");
    return r;
  };
  auto port = [&](const std::string& id) {
    gen::ContainerCreateRequest r = Request(id, images_.Busybox(), kSleep);
    auto* ni = r.add_network_interfaces();
    ni->set_name("eth0");
    ni->set_cni_plugin_dir("/usr/lib/cni");
    ni->set_config(R"({"cniVersion":"1.0.0","name":"pnet","plugins":[)"
                   R"({"type":"portmap","capabilities":{"portMappings":true}}]})");
    auto* pm = ni->add_port_mappings();
    pm->set_host_port(70000);
    pm->set_container_port(80);
    pm->set_protocol(gen::PortMapping::PROTOCOL_TCP);
    return r;
  };
  const struct {
    std::function<gen::ContainerCreateRequest(const std::string&)> request;
    std::string text;
  } cases[] = {
      {rlimit,
       "failed to create container: while converting rlimit: RLIMIT_FOO unknown rlimit type"},
      {port, "could not setup network: host port 70000 is out of range 1-65535"},
  };
  const Traces before = Look(agent.Pid(), {});
  for (const auto& k : cases) {
    std::string id;
    ASSERT_TRUE(c.Grant(1, 600, &id).ok());
    SCOPED_TRACE(k.text);
    EXPECT_EQ(c.Create(k.request(id)).error_message(), k.text);
    const Traces t = Look(agent.Pid(), {id});
    EXPECT_TRUE(t.Empty()) << t.Text();
    EXPECT_EQ(t.loops, before.loops);
    ASSERT_TRUE(c.Revoke(id).ok());
  }
  for (const std::string bad_id : {"a/b", "../x", ""}) {
    SCOPED_TRACE(bad_id);
    gen::ContainerStateResponse state;
    auto s = c.State(bad_id, &state);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "invalid id format: " + bad_id);
    EXPECT_EQ(c.Delete(bad_id).error_message(), "invalid id format: " + bad_id);
  }
  EXPECT_TRUE(c.List().empty());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// Standalone mode listens on the fixed ports 7331 and 7332; containers are named by the caller.
TEST_F(Containers, StandaloneRunByNameAndAgentStopDeletesEverything) {
  ASSERT_TRUE(Eventually([] { return PortFree(7331) && PortFree(7332); }, 120s));
  AgentProcess agent(StandaloneOptions());
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  Client c = ConnectStandalone(agent);
  const std::string name = "web-" + std::to_string(::getpid());
  auto ran = c.Run(Request(name, images_.Busybox(), kSleep, {{"stop.timeout", "1"}}));
  ASSERT_TRUE(ran.ok()) << ran.error_message() << agent.Stderr();
  auto twice = c.Run(Request(name, images_.Busybox(), kSleep));
  EXPECT_EQ(twice.error_message(), "container ID " + name + " already exist");
  // Refused before anything is made, in the creation's words.
  for (const std::string bad_id : {"a/b", "../x", "bad id", "a b"}) {
    auto bad = c.Run(Request(bad_id, images_.Busybox(), kSleep));
    EXPECT_EQ(bad.error_message(), "failed to create container: invalid id format: " + bad_id);
  }
  // Networks allow fewer characters ("+" is not among them).
  gen::ContainerCreateRequest plus = Request("x+y", images_.Busybox(), kSleep);
  plus.add_network_interfaces()->set_name("eth0");
  EXPECT_EQ(c.Run(plus).error_message(), "could not setup network: invalid container ID \"x+y\"");
  EXPECT_EQ(Look(agent.Pid(), {name}).bundles.size(), 1u) << Look(agent.Pid(), {name}).Text();
  // A log path of the caller's: absolute, and never a link, a device or a directory.
  TempDir logs;
  const std::string target = logs.WriteFile("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), (logs / "link").c_str()), 0);
  const struct {
    std::string path, text;
  } log_cases[] = {
      {"relative/log", "log path relative/log is not absolute"},
      {"/dev/null", "log path /dev/null is not a regular file"},
      {logs.Path(), "log path " + logs.Path() + " is not a regular file"},
      {logs / "link", "log path " + logs / "link" + " is not a regular file"},
  };
  for (const auto& k : log_cases) {
    auto refused = c.Run(Request(name + "-log", images_.Busybox(), kSleep, {{"log.path", k.path}}));
    EXPECT_EQ(refused.error_message(), k.text);
  }
  EXPECT_EQ(ReadFile(target), "keep");
  const std::string own_log = logs / "own.log";
  ASSERT_TRUE(c.Run(Request(name + "-log", images_.Busybox(), {"/bin/sh", "-c", "echo hello"},
                            {{"log.path", own_log}}))
                  .ok());
  gen::ContainerStateResponse logged;
  ASSERT_TRUE(c.State(name + "-log", &logged, true).ok());
  EXPECT_NE(ReadFile(own_log).find(" stdout F hello\n"), std::string::npos) << ReadFile(own_log);
  ASSERT_TRUE(c.Delete(name + "-log").ok());
  std::string trap = name + "-trap";
  ASSERT_TRUE(c.Run(Request(trap, images_.Busybox(), kTrap)).ok());
  gen::ContainerStateResponse state, trap_state;
  ASSERT_TRUE(c.State(name, &state).ok());
  ASSERT_TRUE(c.State(trap, &trap_state).ok());
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_RUNNING);
  EXPECT_EQ(c.List(), (std::vector<std::string>{name, trap}));
  ASSERT_FALSE(Look(agent.Pid(), {name, trap}).Empty());

  // Updates reach the cgroup; what the kernel does not have fails with crun's text.
  gen::ContainerUpdateRequest u;
  u.set_id(name);
  u.set_resource_spec(R"({"cpu":{"shares":512},"memory":{"limit":33554432},"pids":{"limit":50}})");
  gen::ContainerIDResponse reply;
  auto updated = c.Invoke(&gen::VuzuvivozService::Stub::ContainerUpdate, u, &reply);
  ASSERT_TRUE(updated.ok()) << updated.error_message();
  if (fs::exists("/sys/fs/cgroup/cpu/orbweave/" + name)) {
    EXPECT_EQ(FileText("/sys/fs/cgroup/cpu/orbweave/" + name + "/cpu.shares"), "512");
    EXPECT_EQ(FileText("/sys/fs/cgroup/memory/orbweave/" + name + "/memory.limit_in_bytes"),
              "33554432");
    EXPECT_EQ(FileText("/sys/fs/cgroup/pids/orbweave/" + name + "/pids.max"), "50");
  } else {
    EXPECT_EQ(FileText("/sys/fs/cgroup/orbweave/" + name + "/memory.max"), "33554432");
    EXPECT_EQ(FileText("/sys/fs/cgroup/orbweave/" + name + "/pids.max"), "50");
  }
  u.set_resource_spec("{not json");
  EXPECT_EQ(c.Invoke(&gen::VuzuvivozService::Stub::ContainerUpdate, u, &reply)
                .error_message()
                .rfind("while unmarshalling spec: ", 0),
            0u);
  // A document of the wrong type, in Go's words for the value as a whole.
  u.set_resource_spec(R"("nope")");
  EXPECT_EQ(c.Invoke(&gen::VuzuvivozService::Stub::ContainerUpdate, u, &reply).error_message(),
            "while unmarshalling spec: json: cannot unmarshal string into Go value of type "
            "specs.LinuxResources");
  if (!fs::exists("/sys/fs/cgroup/blkio/orbweave/" + name + "/blkio.weight") &&
      fs::exists("/sys/fs/cgroup/blkio/orbweave/" + name)) {
    u.set_resource_spec(R"({"blockIO":{"weight":500}})");
    auto weight = c.Invoke(&gen::VuzuvivozService::Stub::ContainerUpdate, u, &reply);
    EXPECT_FALSE(weight.ok());
    EXPECT_NE(weight.error_message().find("blkio.weight"), std::string::npos)
        << weight.error_message();
  }

  EXPECT_EQ(agent.Stop(SIGTERM, 60s), 0) << agent.Stderr();
  EXPECT_FALSE(PidAlive(state.pid()));
  EXPECT_FALSE(PidAlive(trap_state.pid()));
  const Traces left = testing::Look(Compute(), images_.Dir(), ::getpid(), {name, trap});
  EXPECT_TRUE(left.Empty()) << left.Text();
}

// The output of a tool; empty when it cannot run.
std::string ToolOutput(std::vector<std::string> argv) {
  Command c;
  c.path = argv[0];
  c.argv = std::move(argv);
  c.out = Stdio::Pipe();
  auto out = Execute(*Context::Background(), c);
  return out ? out->out : std::string();
}

// A host port on 127.0.0.1 that answers "hello" from inside the container, once the rules are in.
bool AnswersHello(int port) {
  return Eventually([&] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = LoopbackAddress(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    timeval tv{5, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16] = {};
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
    return n > 0 && std::string(buf, static_cast<size_t>(n)) == "hello\n";
  });
}

// Two bridge networks (bridge, host-local, portmap, bandwidth) with the real plug-ins, in the
// test's own network namespace: addresses and host ports reported, the mapped port reaching a
// listener inside, and nothing left after a delete or after a killed agent's restart.
TEST_F(Containers, NetworksJoinedReportedAndCleanedUp) {
  OW_REQUIRE_PROGRAM("/usr/lib/cni/bridge");
  OW_REQUIRE_PROGRAM("/usr/sbin/iptables-save");
  TempDir host_local;
  std::vector<std::string> bridges;
  auto network = [&](int n, const std::string& version) {
    const std::string bridge =
        "owapi" + std::to_string(::getpid() % 100000) + "n" + std::to_string(n);
    bridges.push_back(bridge);
    gen::NetworkInterface ni;
    ni.set_name("net" + std::to_string(n));
    ni.set_cni_plugin_dir("/usr/lib/cni");
    ni.set_config(R"({"cniVersion":")" + version + R"(","name":"net)" + std::to_string(n) +
                  R"(","plugins":[{"type":"bridge","bridge":")" + bridge +
                  R"(","isGateway":true,"ipam":{"type":"host-local","dataDir":")" +
                  host_local.Path() + R"(","ranges":[[{"subnet":"10.77.)" + std::to_string(n) +
                  R"(.0/24"}]]}},{"type":"portmap","capabilities":{"portMappings":true}},)" +
                  R"({"type":"bandwidth","capabilities":{"bandwidth":true}}]})");
    return ni;
  };
  auto request = [&](const std::string& id, int host_port) {
    auto r =
        Request(id, images_.Busybox(),
                {"/bin/busybox", "nc", "-ll", "-p", "8080", "-e", "/bin/busybox", "echo", "hello"});
    *r.add_network_interfaces() = network(1, "1.0.0");
    auto* pm = r.mutable_network_interfaces(0)->add_port_mappings();
    pm->set_host_port(static_cast<uint32_t>(host_port));
    pm->set_container_port(8080);
    pm->set_protocol(gen::PortMapping::PROTOCOL_TCP);
    *r.add_network_interfaces() = network(2, "0.4.0");
    return r;
  };
  auto addresses_of = [&](const std::string& id) {
    std::string held;
    for (const auto& e : fs::recursive_directory_iterator(host_local.Path())) {
      if (e.is_regular_file() && ReadFile(e.path().string()).find(id) != std::string::npos) {
        held += e.path().string() + " ";
      }
    }
    return held;
  };
  auto expect_gone = [&](const std::string& id) {
    EXPECT_EQ(ToolOutput({"/usr/sbin/iptables-save"}).find(id), std::string::npos) << id;
    EXPECT_EQ(addresses_of(id), "");
    for (const auto& bridge : bridges) {
      EXPECT_TRUE(Eventually([&] {
        return ToolOutput({"/usr/sbin/ip", "-o", "link", "show", "master", bridge}).empty();
      })) << bridge;
    }
    EXPECT_TRUE(Entries(Compute() + "/network").empty());
  };

  // Free ports, let go at once: the agent binds them itself while a container holds them.
  int host_port = 0, restart_port = 0;
  {
    ReservedPort first, second;
    host_port = first.Port();
    restart_port = second.Port();
  }
  {
    auto leased = StartLeased(0);
    ASSERT_TRUE(leased);
    auto& [agent, c, id] = *leased;
    auto made = c.Run(request(id, host_port));
    ASSERT_TRUE(made.ok()) << made.error_message() << agent.Stderr();
    gen::ContainerStateResponse state;
    ASSERT_TRUE(c.State(id, &state).ok());
    ASSERT_EQ(state.network().interfaces_size(), 2) << state.DebugString();
    EXPECT_EQ(state.network().interfaces(0).name(), "net1");
    EXPECT_EQ(state.network().interfaces(1).name(), "net2");
    ASSERT_EQ(state.network().interfaces(0).ipv4_size(), 1) << "listed with cniVersion 1.0.0";
    EXPECT_EQ(state.network().interfaces(0).ipv4(0).rfind("10.77.1.", 0), 0u);
    ASSERT_EQ(state.network().interfaces(1).ipv4_size(), 1);
    EXPECT_EQ(state.network().interfaces(1).ipv4(0).rfind("10.77.2.", 0), 0u);
    ASSERT_EQ(state.network().interfaces(0).port_mappings_size(), 1);
    EXPECT_EQ(state.network().interfaces(0).port_mappings(0).host_port(),
              static_cast<uint32_t>(host_port));
    EXPECT_TRUE(AnswersHello(host_port));
    EXPECT_NE(addresses_of(id), "");

    // The host port is the first container's while it lives.
    std::string other;
    ASSERT_TRUE(c.Grant(0, 600, &other).ok());
    auto twice = c.Create(request(other, host_port));
    EXPECT_FALSE(twice.ok());
    EXPECT_EQ(twice.error_message().rfind("could not setup network: ", 0), 0u)
        << twice.error_message();
    // The agent's own port is never a container's.
    auto own = c.Create(request(other, grpc_port_));
    EXPECT_FALSE(own.ok());
    EXPECT_EQ(own.error_message().rfind("could not setup network: ", 0), 0u) << own.error_message();
    EXPECT_EQ(addresses_of(other), "");

    ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
    ASSERT_TRUE(c.Delete(id).ok());
    expect_gone(id);

    // A killed agent leaves a container with its networks; the restart takes them down.
    std::string left;
    ASSERT_TRUE(c.Grant(0, 600, &left).ok());
    ASSERT_TRUE(c.Run(request(left, restart_port)).ok());
    EXPECT_TRUE(AnswersHello(restart_port));
    EXPECT_EQ(agent.Stop(SIGKILL), 128 + SIGKILL);
    EXPECT_NE(ToolOutput({"/usr/sbin/iptables-save"}).find(left), std::string::npos);
    AgentProcess again(Options());
    ASSERT_TRUE(again.WaitForPort(grpc_port_, 60s)) << again.Stderr();
    expect_gone(left);
    EXPECT_TRUE(Look(again.Pid(), {left}).bundles.empty());
    EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Stderr();
  }
  for (const auto& bridge : bridges) (void)ToolOutput({"/usr/sbin/ip", "link", "del", bridge});
}

// A plug-in directory a container could write, a plug-in file root does not own alone, and an
// IPAM plug-in named inside a configuration are all refused before anything runs: the plug-in
// would leave a mark on the node.
TEST_F(Containers, PluginsAContainerCouldWriteAreNeverRun) {
  OW_REQUIRE_PROGRAM("/usr/lib/cni/bridge");
  TempDir marks, plugins;
  const std::string mark = marks / "ran";
  const std::string evil = "#!/bin/sh\necho ran >> " + mark + "\necho '{}'\n";
  ASSERT_EQ(::chmod(plugins.Path().c_str(), 0755), 0);
  const std::string nobodys = plugins.WriteFile("evil", evil, 0777);
  ASSERT_EQ(::chown(nobodys.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  ASSERT_EQ(::chmod(nobodys.c_str(), 0777), 0);
  // The real bridge beside it, to run the IPAM plug-in.
  fs::copy_file("/usr/lib/cni/bridge", plugins / "bridge");
  ASSERT_EQ(::chmod((plugins / "bridge").c_str(), 0755), 0);

  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  // A container (root inside) writes a plug-in into its own writable layer.
  std::string writer;
  ASSERT_TRUE(c.Grant(0, 600, &writer).ok());
  auto ran = c.Run(Request(writer, images_.Busybox(),
                           {"/bin/sh", "-c",
                            "mkdir -p /pl && printf '#!/bin/sh\\necho ran >> " + mark +
                                "\\n' > /pl/evil && chmod 755 /pl/evil"
                                " && exec /bin/busybox sleep 1000"}));
  ASSERT_TRUE(ran.ok()) << ran.error_message() << agent.Stderr();
  gen::ContainerStateResponse state;
  ASSERT_TRUE(c.State(writer, &state).ok());
  const std::string layer =
      state.annotations().at(std::string(kAnnotationPrefix) + "writable.layer.path");
  ASSERT_TRUE(Eventually([&] { return fs::exists(layer + "/pl/evil"); })) << layer;

  const std::string bridge = "owpl" + std::to_string(::getpid() % 100000);
  const struct {
    std::string what, dir, config, error;
  } cases[] = {
      {"the writable layer", layer + "/pl",
       R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"evil"}]})",
       "cni_plugin_dir \"" + layer + "/pl\" is inside the agent's directory \"" + Compute() + "\""},
      {"a file root does not own", plugins.Path(),
       R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"evil"}]})",
       "plugin \"" + nobodys + "\" must be a regular file owned by root and writable only by root"},
      {"an IPAM plug-in root does not own", plugins.Path(),
       R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"bridge","bridge":")" + bridge +
           R"(","ipam":{"type":"evil"}}]})",
       "plugin \"" + nobodys + "\" must be a regular file owned by root and writable only by root"},
      {"an IPAM type with a path", "",
       R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"bridge","bridge":")" + bridge +
           R"(","ipam":{"type":"../../..)" + nobodys + R"("}}]})",
       "error parsing configuration list: IPAM: invalid plugin type \"../../.." + nobodys + "\""},
  };
  for (const auto& k : cases) {
    std::string id;
    ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    auto r = Request(id, images_.Busybox(), kSleep);
    auto* ni = r.add_network_interfaces();
    ni->set_name("eth0");
    ni->set_cni_plugin_dir(k.dir);
    ni->set_config(k.config);
    auto refused = c.Run(r);
    EXPECT_EQ(refused.error_message(), "could not setup network: " + k.error) << k.what;
    EXPECT_FALSE(fs::exists(mark)) << k.what << ": the plug-in ran";
    EXPECT_TRUE(Entries(Compute() + "/network").empty()) << k.what;
  }
  EXPECT_EQ(ToolOutput({"/usr/sbin/ip", "-o", "link", "show", bridge}), "");
  (void)ToolOutput({"/usr/sbin/ip", "link", "del", bridge});
  ASSERT_TRUE(c.Stop(writer, SIGKILL, 10).ok());
  ASSERT_TRUE(c.Delete(writer).ok());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A full container configuration as crun writes it, running `args`.
std::string OciSpec(const std::vector<std::string>& args) {
  nlohmann::json spec = CrunSpec(args);
  spec["linux"].erase("uidMappings");
  spec["linux"].erase("gidMappings");
  return spec.dump();
}

// The operator's client starts a container on a bridge network without naming a plug-in
// directory: Debian's plug-ins are found where the package put them.
TEST_F(Containers, OperatorsClientRunsABridgeNetworkWithThePackagedPlugins) {
  OW_REQUIRE_PROGRAM("/usr/lib/cni/bridge");
  TempDir home, host_local, files;
  home.WriteFile(".config/orbweave-agent/ca-cert.pem", ca_, 0600);
  home.WriteFile(".config/orbweave-agent/server-cert.pem", cert_, 0600);
  home.WriteFile(".config/orbweave-agent/server-key.pem", key_, 0600);
  const std::string bridge = "owcli" + std::to_string(::getpid() % 100000);
  const std::string net = files.WriteFile(
      "net.json",
      R"({"cniVersion":"1.0.0","name":"clinet","plugins":[{"type":"bridge","bridge":")" + bridge +
          R"(","isGateway":true,"ipam":{"type":"host-local","dataDir":")" + host_local.Path() +
          R"(","ranges":[[{"subnet":"10.79.1.0/24"}]]}}]})");
  const std::string spec = files.WriteFile("spec.json", OciSpec(kSleep));

  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  auto ran =
      RunProgram({"/usr/bin/env", "-u", "OW_GRPC_PROXY", "HOME=" + home.Path(),
                  AgentProcess::BinaryPath(), "service", "--vuzuvivoz",
                  "localhost:" + std::to_string(grpc_port_), "container", "run", "--image-path",
                  images_.Busybox(), "--lease-id", id, "--spec", spec, "--network-config", net});
  ASSERT_EQ(ran.status, 0) << ran.err << agent.Stderr();
  gen::ContainerStateResponse state;
  ASSERT_TRUE(c.State(id, &state).ok());
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_RUNNING);
  ASSERT_EQ(state.network().interfaces_size(), 1) << state.DebugString();
  ASSERT_EQ(state.network().interfaces(0).ipv4_size(), 1) << state.DebugString();
  EXPECT_EQ(state.network().interfaces(0).ipv4(0).rfind("10.79.1.", 0), 0u);
  ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
  ASSERT_TRUE(c.Delete(id).ok());
  EXPECT_TRUE(Entries(Compute() + "/network").empty());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  (void)ToolOutput({"/usr/sbin/ip", "link", "del", bridge});
}

// Descriptors of `pid` on network namespaces other than its own.
int NamespaceDescriptors(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const std::string own = fs::read_symlink(proc + "/ns/net", ec).string();
  int count = 0;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("net:[", 0) == 0 && target != own) ++count;
  }
  return count;
}

// A bridge network with a host port mapped, whose plug-in list has in its middle one that passes
// the result along and fails its DEL while "fail-del" is in `out` (every call is noted in
// "calls" there).
struct FlakyDelNetwork {
  FlakyDelNetwork(std::string image_path, const std::string& bridge_prefix)
      : image(std::move(image_path)), bridge(bridge_prefix + std::to_string(::getpid() % 100000)) {
    EXPECT_EQ(::chmod(plugins.Path().c_str(), 0755), 0);
    plugins.WriteFile("flaky",
                      "#!/usr/bin/python3\nimport json, os, sys\nconf = json.load(sys.stdin)\n"
                      "cmd = os.environ['CNI_COMMAND']\nout = '" +
                          out.Path() +
                          "'\n"
                          "open(out + '/calls', 'a').write(cmd + '\\n')\n"
                          "if cmd == 'DEL' and os.path.exists(out + '/fail-del'):\n"
                          "    print(json.dumps({'code': 11, 'msg': 'cannot delete now'}))\n"
                          "    sys.exit(1)\n"
                          "if cmd == 'ADD' and os.path.exists(out + '/fail-add'):\n"
                          "    print(json.dumps({'code': 11, 'msg': 'cannot add now'}))\n"
                          "    sys.exit(1)\n"
                          "if cmd == 'ADD':\n    print(json.dumps(conf['prevResult']))\n",
                      0755);
    ReservedPort free_port;
    host_port = free_port.Port();
  }
  ~FlakyDelNetwork() { (void)ToolOutput({"/usr/sbin/ip", "link", "del", bridge}); }

  gen::ContainerCreateRequest Request(const std::string& id) const {
    auto r = ::ow::testing::Request(id, image, kSleep);
    auto* ni = r.add_network_interfaces();
    ni->set_name("eth0");
    ni->set_cni_plugin_dir(plugins.Path());
    ni->set_config(
        R"({"cniVersion":"1.0.0","name":"delnet","plugins":[{"type":"bridge","bridge":")" + bridge +
        R"(","isGateway":true,"ipam":{"type":"host-local","dataDir":")" + host_local.Path() +
        R"(","ranges":[[{"subnet":"10.78.1.0/24"}]]}},)" +
        R"({"type":"flaky"},{"type":"portmap","capabilities":{"portMappings":true}}]})");
    auto* pm = ni->add_port_mappings();
    pm->set_host_port(static_cast<uint32_t>(host_port));
    pm->set_container_port(8080);
    pm->set_protocol(gen::PortMapping::PROTOCOL_TCP);
    return r;
  }
  // The addresses host-local has handed out.
  int Addresses() const {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(host_local.Path())) {
      if (e.is_regular_file() && e.path().filename().string().rfind("10.", 0) == 0) ++n;
    }
    return n;
  }
  // The interfaces on the bridge.
  std::string Members() const {
    return ToolOutput({"/usr/sbin/ip", "-o", "link", "show", "master", bridge});
  }
  void FailDel(bool fail) {
    if (fail) {
      out.WriteFile("fail-del", "");
    } else {
      ::unlink((out / "fail-del").c_str());
    }
  }
  void FailAdd(bool fail) {
    if (fail) {
      out.WriteFile("fail-add", "");
    } else {
      ::unlink((out / "fail-add").c_str());
    }
  }
  std::string Calls() const { return ReadFile(out / "calls"); }
  // What a container that asks for the port gets while another holds it.
  std::string PortTaken() const {
    return "could not setup network: could not use tcp port " + std::to_string(host_port) +
           ": already used";
  }

  const std::string image;
  const std::string bridge;
  TempDir plugins, out, host_local;
  int host_port = 0;
};

// A list whose middle plug-in fails its DEL: the others still delete what they made, and the
// container's record, kept result and host port stay until a second delete gets through.
TEST_F(Containers, AFailedDeleteIsRepeatedUntilEveryNetworkIsGone) {
  OW_REQUIRE_PROGRAM("/usr/lib/cni/bridge");
  OW_REQUIRE_PROGRAM("/usr/sbin/iptables-save");
  OW_REQUIRE_PROGRAM("/usr/bin/python3");
  FlakyDelNetwork net(images_.Busybox(), "owdel");

  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  std::string other;
  ASSERT_TRUE(c.Grant(0, 600, &other).ok());
  auto ran = c.Run(net.Request(id));
  ASSERT_TRUE(ran.ok()) << ran.error_message() << agent.Stderr();
  EXPECT_NE(ToolOutput({"/usr/sbin/iptables-save"}).find(id), std::string::npos);
  EXPECT_EQ(net.Addresses(), 1);
  EXPECT_NE(net.Members(), "");
  EXPECT_EQ(NamespaceDescriptors(agent.Pid()), 1);

  ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
  net.FailDel(true);
  auto failed = c.Delete(id);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error_message().find("cannot delete now"), std::string::npos)
      << failed.error_message();
  // portmap and bridge deleted theirs all the same: no rule, no address, no veth.
  EXPECT_EQ(ToolOutput({"/usr/sbin/iptables-save"}).find(id), std::string::npos);
  EXPECT_EQ(net.Addresses(), 0);
  EXPECT_TRUE(Eventually([&] { return net.Members().empty(); })) << net.Members();
  // The record, the kept result, the namespace descriptor and the host port stay.
  gen::ContainerStateResponse state;
  EXPECT_TRUE(c.State(id, &state).ok());
  EXPECT_EQ(Entries(Compute() + "/network"), std::vector<std::string>{id});
  EXPECT_EQ(NamespaceDescriptors(agent.Pid()), 1);
  auto taken = c.Create(net.Request(other));
  EXPECT_EQ(taken.error_message(), net.PortTaken());

  net.FailDel(false);
  auto retried = c.Delete(id);
  ASSERT_TRUE(retried.ok()) << retried.error_message();
  EXPECT_EQ(net.Calls(), "ADD\nDEL\nDEL\n");
  EXPECT_FALSE(c.State(id, &state).ok());
  EXPECT_TRUE(Entries(Compute() + "/network").empty());
  EXPECT_EQ(NamespaceDescriptors(agent.Pid()), 0);
  EXPECT_EQ(c.Delete(id).error_message(), "no container with id " + id);
  // The port is free again.
  auto again = c.Create(net.Request(other));
  ASSERT_TRUE(again.ok()) << again.error_message();
  ASSERT_TRUE(c.Delete(other).ok());
  EXPECT_EQ(net.Addresses(), 0);
  EXPECT_TRUE(Eventually([&] { return net.Members().empty(); })) << net.Members();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A revocation whose container's networks cannot be deleted says so; the container stays listed
// with its record and host port until the agent's own later try deletes them.
TEST_F(Containers, ARevokedContainerWhoseNetworksStayIsListedUntilTheAgentTakesItDown) {
  OW_REQUIRE_PROGRAM("/usr/lib/cni/bridge");
  OW_REQUIRE_PROGRAM("/usr/bin/python3");
  FlakyDelNetwork net(images_.Busybox(), "owrev");
  auto leased = StartLeased(1);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  gen::ContainerCreateRequest r = net.Request(id);
  (*r.mutable_spec()->mutable_annotations())[std::string(kAnnotationPrefix) + "stop.timeout"] = "1";
  ASSERT_TRUE(c.Run(r).ok()) << agent.Stderr();
  std::string other;
  ASSERT_TRUE(c.Grant(0, 600, &other).ok());

  net.FailDel(true);
  auto revoked = c.Revoke(id);
  EXPECT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error_message().rfind(
                "lease " + id + " revoked, but container " + id + " could not be taken down: ", 0),
            0u)
      << revoked.error_message();
  EXPECT_NE(revoked.error_message().find("cannot delete now"), std::string::npos);
  EXPECT_EQ(c.List(), std::vector<std::string>{id});
  gen::ContainerStateResponse state;
  ASSERT_TRUE(c.State(id, &state).ok());
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_STOPPED);
  EXPECT_EQ(NamespaceDescriptors(agent.Pid()), 1);
  EXPECT_EQ(c.Create(net.Request(other)).error_message(), net.PortTaken());

  // Nobody asks again: the agent does, and then nothing of the container is left.
  net.FailDel(false);
  EXPECT_TRUE(Eventually([&] { return c.List().empty(); }, 60s)) << agent.Stderr();
  EXPECT_FALSE(c.State(id, &state).ok());
  EXPECT_TRUE(Entries(Compute() + "/network").empty());
  EXPECT_EQ(NamespaceDescriptors(agent.Pid()), 0);
  EXPECT_TRUE(Look(agent.Pid(), {id}).Empty()) << Look(agent.Pid(), {id}).Text();
  auto again = c.Create(net.Request(other));
  ASSERT_TRUE(again.ok()) << again.error_message();
  ASSERT_TRUE(c.Delete(other).ok());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A delete, and a creation's undo, whose network DEL fails once: the container stays listed
// with its host port, and the agent's own next try frees both without anyone asking again.
TEST_F(Containers, ANetworkDeleteThatFailsOnceIsRetriedByTheAgentWhateverEndStartedIt) {
  OW_REQUIRE_PROGRAM("/usr/lib/cni/bridge");
  OW_REQUIRE_PROGRAM("/usr/bin/python3");
  FlakyDelNetwork net(images_.Busybox(), "owret");
  auto leased = StartLeased(0);
  ASSERT_TRUE(leased);
  auto& [agent, c, id] = *leased;
  std::string other;
  ASSERT_TRUE(c.Grant(0, 600, &other).ok());
  struct Case {
    std::string name;
    bool creation;  // the creation fails (its ADD), else a Delete of a made container
  };
  for (const Case& k : {Case{"delete", false}, Case{"failed creation", true}}) {
    SCOPED_TRACE(k.name);
    if (k.creation) {
      net.FailAdd(true);
      net.FailDel(true);
      auto made = c.Create(net.Request(id));
      EXPECT_FALSE(made.ok());
      EXPECT_NE(made.error_message().find("cannot delete now"), std::string::npos)
          << made.error_message();
      net.FailAdd(false);
    } else {
      ASSERT_TRUE(c.Run(net.Request(id)).ok()) << agent.Stderr();
      ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
      net.FailDel(true);
      EXPECT_FALSE(c.Delete(id).ok());
    }
    EXPECT_EQ(c.List(), std::vector<std::string>{id});
    EXPECT_EQ(c.Create(net.Request(other)).error_message(), net.PortTaken());
    net.FailDel(false);
    const auto cleared = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return c.List().empty(); }, 5s)) << agent.Stderr();
    const auto took = std::chrono::steady_clock::now() - cleared;
    EXPECT_LE(took, 5s);
    RecordProperty(
        k.name + " taken down after the DEL works (ms)",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(Entries(Compute() + "/network").empty());
    EXPECT_EQ(NamespaceDescriptors(agent.Pid()), 0);
    EXPECT_EQ(c.Delete(id).error_message(), "no container with id " + id);
    // The host port is free again.
    auto again = c.Create(net.Request(other));
    ASSERT_TRUE(again.ok()) << again.error_message();
    ASSERT_TRUE(c.Delete(other).ok());
    EXPECT_EQ(net.Addresses(), 0);
  }
  EXPECT_TRUE(Look(agent.Pid(), {id, other}).Empty()) << Look(agent.Pid(), {id, other}).Text();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// Bandwidth values the bandwidth plug-in cannot take are refused before any plug-in runs: five
// such requests on a range of five addresses leave all of them free.
TEST_F(Containers, RefusedBandwidthLeavesEveryAddressFree) {
  OW_REQUIRE_PROGRAM("/usr/lib/cni/bandwidth");
  TempDir host_local;
  const std::string bridge = "owbw" + std::to_string(::getpid() % 100000);
  auto request = [&](const std::string& id, uint64_t rate, uint64_t burst) {
    auto r = Request(id, images_.Busybox(), kSleep);
    auto* ni = r.add_network_interfaces();
    ni->set_name("eth0");
    ni->set_config(
        R"({"cniVersion":"1.0.0","name":"bwnet","plugins":[{"type":"bridge","bridge":")" + bridge +
        R"(","isGateway":true,"ipam":{"type":"host-local","dataDir":")" + host_local.Path() +
        R"(","ranges":[[{"subnet":"10.78.2.0/29"}]]}},)" +
        R"({"type":"bandwidth","capabilities":{"bandwidth":true}}]})");
    auto* bw = ni->mutable_bandwidth();
    bw->set_ingress_rate(rate);
    bw->set_ingress_burst(burst);
    bw->set_egress_rate(rate);
    bw->set_egress_burst(burst);
    return r;
  };
  auto addresses = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(host_local.Path(), ec)) {
      if (e.is_regular_file() && e.path().filename().string().rfind("10.", 0) == 0) ++n;
    }
    return n;
  };
  constexpr uint64_t kMax = ~uint64_t{0};
  const struct {
    uint64_t rate, burst;
    std::string error;
  } cases[] = {
      {kMax, kMax,
       "bandwidth: ingress burst 18446744073709551615 is more than the 34359738359 bits (4GB) "
       "the plug-in takes"},
      {1000, 34359738360,
       "bandwidth: ingress burst 34359738360 is more than the 34359738359 bits (4GB) the "
       "plug-in takes"},
      {1000, 0, "bandwidth: an ingress rate needs an ingress burst"},
      {0, 1000, "bandwidth: an ingress burst needs an ingress rate"},
      {kMax, kMax,
       "bandwidth: ingress burst 18446744073709551615 is more than the 34359738359 bits (4GB) "
       "the plug-in takes"},
  };

  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  for (const auto& k : cases) {
    std::string id;
    ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    auto refused = c.Run(request(id, k.rate, k.burst));
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << refused.error_message();
    EXPECT_EQ(refused.error_message(), "could not setup network: " + k.error);
    EXPECT_EQ(addresses(), 0);
  }
  // Every address of the range is still there.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    std::string id;
    ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    auto ran = c.Run(request(id, i == 0 ? 100'000'000 : 0, i == 0 ? 10'000'000 : 0));
    ASSERT_TRUE(ran.ok()) << i << ": " << ran.error_message() << agent.Stderr();
    ids.push_back(id);
  }
  EXPECT_EQ(addresses(), 5);
  for (const auto& id : ids) {
    ASSERT_TRUE(c.Stop(id, SIGKILL, 10).ok());
    ASSERT_TRUE(c.Delete(id).ok());
  }
  EXPECT_EQ(addresses(), 0);
  EXPECT_TRUE(Entries(Compute() + "/network").empty());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  (void)ToolOutput({"/usr/sbin/ip", "link", "del", bridge});
}

// JSON nested far deeper than any network's (arrays in a configuration list, in a plug-in's
// result) is refused before anything reads it: the request with InvalidArgument, the result as
// a failed set-up that leaves nothing, and the agent serves on after each.
TEST_F(Containers, DeeplyNestedNetworkJSONIsRefusedAndTheAgentServes) {
  TempDir plugins, out;
  ASSERT_EQ(::chmod(plugins.Path().c_str(), 0755), 0);
  // Prints the result file to ADD, nothing to DEL.
  plugins.WriteFile("deep",
                    "#!/bin/sh\ncat >/dev/null\n[ \"$CNI_COMMAND\" = ADD ] && exec cat " +
                        out.Path() + "/result\nexit 0\n",
                    0755);
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  const auto request = [&](const std::string& id, const std::string& plugin_conf) {
    auto r = Request(id, images_.Busybox(), kSleep);
    auto* ni = r.add_network_interfaces();
    ni->set_name("eth0");
    ni->set_cni_plugin_dir(plugins.Path());
    ni->set_config(R"({"cniVersion":"1.0.0","name":"deepnet","plugins":[{"type":"deep")" +
                   plugin_conf + "}]}");
    return r;
  };
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  const std::string too_deep = "nesting deeper than 256 levels";
  for (const int depth : {1'000, 100'000, 1'000'000}) {
    SCOPED_TRACE(depth);
    std::string id, other;
    ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    ASSERT_TRUE(c.Grant(0, 600, &other).ok());
    // The array that opens level 257 is the one refused.
    auto refused = c.Run(request(id, ",\"x\":" + nested(depth)));
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << refused.error_message();
    EXPECT_EQ(refused.error_message(),
              "could not setup network: error parsing configuration list: "
              "[json.exception.parse_error.101] parse error at byte 323: " +
                  too_deep);
    ASSERT_TRUE(PidAlive(agent.Pid())) << agent.Stderr();
    const auto leases = c.Leases();
    EXPECT_NE(std::find(leases.begin(), leases.end(), id), leases.end());

    out.WriteFile("result", R"({"cniVersion":"1.0.0","ips":)" + nested(depth) + "}");
    auto failed = c.Run(request(other, ""));
    EXPECT_FALSE(failed.ok());
    EXPECT_NE(failed.error_message().find("plugin type=\"deep\" failed (add): decoding the result: "
                                          "[json.exception.parse_error.101] parse error at byte "
                                          "284: " +
                                          too_deep),
              std::string::npos)
        << failed.error_message();
    ASSERT_TRUE(PidAlive(agent.Pid())) << agent.Stderr();
    EXPECT_TRUE(c.List().empty());
    EXPECT_TRUE(Entries(Compute() + "/network").empty());
    EXPECT_TRUE(Look(agent.Pid(), {id, other}).Empty()) << Look(agent.Pid(), {id, other}).Text();
    (void)c.Revoke(id);
    (void)c.Revoke(other);
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// Requests the request alone shows to be wrong (its networks above all) are refused whole
// before the first step that makes anything, with InvalidArgument. The agent holds a creation
// that reaches the network namespace step, and the node is watched during each call: no
// namespace descriptor, loop device, bundle, cgroup, state record or network record appears.
TEST_F(Containers, BadRequestsAreRefusedWholeBeforeAnythingIsMade) {
  TempDir control, host_local;
  const std::string step_file = control.WriteFile("step", "hang network namespace");
  AgentProcess agent(FailPointOptions(step_file));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  int port = 0;
  {
    ReservedPort free_port;
    port = free_port.Port();
  }
  const std::string config =
      R"({"cniVersion":"1.0.0","name":"badnet","plugins":[{"type":"bridge","bridge":"owbad0",)"
      R"("ipam":{"type":"host-local","dataDir":")" +
      host_local.Path() +
      R"(","ranges":[[{"subnet":"10.79.1.0/24"}]]}},)"
      R"({"type":"portmap","capabilities":{"portMappings":true}},)"
      R"({"type":"bandwidth","capabilities":{"bandwidth":true}}]})";
  using Request_ = gen::ContainerCreateRequest;
  auto iface = [&](Request_& r, const std::string& name) {
    auto* ni = r.add_network_interfaces();
    ni->set_name(name);
    ni->set_cni_plugin_dir("/usr/lib/cni");
    ni->set_config(config);
    return ni;
  };
  auto map = [](gen::NetworkInterface* ni, int host) {
    auto* pm = ni->add_port_mappings();
    pm->set_host_port(static_cast<uint32_t>(host));
    pm->set_container_port(80);
    pm->set_protocol(gen::PortMapping::PROTOCOL_TCP);
  };
  auto oci = [](const std::string& linux, bool process) {
    return [=](Request_& r) {
      r.set_oci_spec(R"({"ociVersion":"1.0.2","root":{"path":"rootfs"},"linux":)" + linux +
                     (process ? R"(,"process":{"cwd":"/","args":["/bin/busybox","true"]}})" : "}"));
    };
  };
  auto mount = [](const std::string& destination) {
    return [=](Request_& r) {
      auto* m = r.mutable_spec()->add_mounts();
      m->set_destination(destination);
      m->set_type("bind");
      m->set_source("/tmp");
      m->add_options("bind");
    };
  };
  const std::string net = "could not setup network: ";
  // An interface named "a<white space>b", and how the refusal quotes it (Go's \uXXXX).
  auto named = [&](const std::string& name) { return [&, name](Request_& r) { iface(r, name); }; };
  auto spaced = [&](const std::string& hex) {
    return net + "invalid interface name \"a\\u" + hex + "b\": \"\\u" + hex + "\" is not allowed";
  };
  const std::string used = "could not use tcp port " + std::to_string(port) + ": already used";
  const struct {
    std::string name;
    std::function<void(Request_&)> edit;
    std::string text;
  } cases[] = {
      {"an empty interface name", [&](Request_& r) { iface(r, ""); },
       net + "invalid interface name \"\": a name is required"},
      {"an interface name of 16 characters", [&](Request_& r) { iface(r, "abcdefghijklmnop"); },
       net + "invalid interface name \"abcdefghijklmnop\": longer than 15 bytes"},
      {"a slash in an interface name", [&](Request_& r) { iface(r, "a/b"); },
       net + "invalid interface name \"a/b\": \"/\" is not allowed"},
      {"two interfaces named eth0",
       [&](Request_& r) {
         iface(r, "eth0");
         iface(r, "eth0");
       },
       net + "interface name \"eth0\" is given twice"},
      {"a host port twice",
       [&](Request_& r) {
         auto* ni = iface(r, "eth0");
         map(ni, port);
         map(ni, port);
       },
       net + used},
      {"a host port on two interfaces",
       [&](Request_& r) {
         map(iface(r, "eth0"), port);
         map(iface(r, "eth1"), port);
       },
       net + used},
      {"the agent's own port", [&](Request_& r) { map(iface(r, "eth0"), grpc_port_); },
       net + "could not use tcp port " + std::to_string(grpc_port_) + ": used by the agent"},
      {"a rate the kernel refuses",
       [&](Request_& r) {
         auto* bw = iface(r, "eth0")->mutable_bandwidth();
         bw->set_ingress_rate(uint64_t{1} << 63);
         bw->set_ingress_burst(1000);
       },
       net + "bandwidth: an ingress burst of 1000 bits lasts less than the microsecond the kernel "
             "needs at ingress rate 9223372036854775808"},
      {"a newline in a CNI argument",
       [&](Request_& r) { (*iface(r, "eth0")->mutable_cni_args())["K"] = "a\nb"; },
       net + "invalid CNI argument value \"a\\nb\" for key \"K\""},
      {"a NUL in a CNI argument",
       [&](Request_& r) { (*iface(r, "eth0")->mutable_cni_args())["K"] = std::string("a\0b", 3); },
       net + "invalid CNI argument value \"a\\x00b\" for key \"K\""},
      {"a device type",
       oci(R"({"devices":[{"path":"/dev/x","type":"x","major":1,"minor":3}]})", true),
       "failed to create container: invalid device type \"x\""},
      {"no process", oci("{}", false),
       "failed to create bundle: failed to create overlay: while initializing OCI spec injector: "
       "bad OCI spec provided: Process is nil"},
      {"no root",
       [](Request_& r) {
         r.set_oci_spec(R"({"ociVersion":"1.0.2","linux":{},"process":{"cwd":"/","args":["/x"]}})");
       },
       "failed to create bundle: failed to create overlay: while initializing OCI spec injector: "
       "bad OCI spec provided: Root is nil"},
      {"a mount destination ..", mount(".."),
       "failed to create container: mount destination \"..\" is not an absolute path"},
      {"a relative mount destination", mount("tmp/x"),
       "failed to create container: mount destination \"tmp/x\" is not an absolute path"},
      {"a mount destination /..", mount("/.."),
       "failed to create container: mount destination \"/..\" is the container's root"},
      {"a memory limit of 1 byte", oci(R"({"resources":{"memory":{"limit":1}}})", true),
       "failed to create container: memory limit of 1 bytes is less than the 262144 bytes the "
       "runtime needs"},
      {"a memory limit of 4096 bytes", oci(R"({"resources":{"memory":{"limit":4096}}})", true),
       "failed to create container: memory limit of 4096 bytes is less than the 262144 bytes "
       "the runtime needs"},
      {"U+0085 in an interface name", named("a\u0085b"), spaced("0085")},
      {"U+00A0 in an interface name", named("a\u00a0b"), spaced("00a0")},
      {"U+2028 in an interface name", named("a\u2028b"), spaced("2028")},
      {"U+3000 in an interface name", named("a\u3000b"), spaced("3000")},
      {"the interface lo for a bridge", [&](Request_& r) { iface(r, "lo"); },
       net + "invalid interface name \"lo\": the namespace's own loopback, for the loopback "
             "plug-in alone"},
      {"a network name with slashes",
       [&](Request_& r) {
         iface(r, "eth0")->set_config(
             R"({"cniVersion":"1.0.0","name":"../../x","plugins":[{"type":"bridge"}]})");
       },
       net + "invalid network name \"../../x\""},
      {"a C1 control in a CNI argument",
       [&](Request_& r) { (*iface(r, "eth0")->mutable_cni_args())["K"] = "a\u0085b"; },
       net + "invalid CNI argument value \"a\\u0085b\" for key \"K\""},
      {"a burst of 300 s",
       [&](Request_& r) {
         auto* bw = iface(r, "eth0")->mutable_bandwidth();
         bw->set_egress_rate(8000);
         bw->set_egress_burst(300 * 8000);
       },
       net + "bandwidth: an egress burst of 2400000 bits lasts longer at egress rate 8000 than "
             "the 274.877906 s the plug-in can hold"},
      {"2^34 bits at 8 bits/s",
       [&](Request_& r) {
         auto* bw = iface(r, "eth0")->mutable_bandwidth();
         bw->set_ingress_rate(8);
         bw->set_ingress_burst(uint64_t{1} << 34);
       },
       net + "bandwidth: an ingress burst of 17179869184 bits lasts longer at ingress rate 8 "
             "than the 274.877906 s the plug-in can hold"},
  };
  const int loops_before = Look(agent.Pid(), {}).loops;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string id;
    ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    Request_ r = Request(id, images_.Busybox(), kSleep);
    k.edit(r);
    std::atomic<bool> done{false};
    std::string seen;
    std::thread watch([&] {
      while (!done && seen.empty()) {
        if (NamespaceDescriptors(agent.Pid()) != 0) seen = "a network namespace";
        const Traces t = Look(agent.Pid(), {id});
        if (t.loops != loops_before) seen = "a loop device";
        if (!t.cgroups.empty()) seen = "a cgroup";
        if (!t.records.empty()) seen = "a state record";
        if (!Entries(Compute() + "/bundle", "orbweave-").empty()) seen = "a bundle";
        if (!Entries(Compute() + "/network").empty()) seen = "a network record";
        if (fs::exists(step_file + ".held")) seen = "a held namespace step";
        std::this_thread::sleep_for(5ms);
      }
    });
    gen::ContainerIDResponse reply;
    auto refused = c.Invoke(&gen::VuzuvivozService::Stub::ContainerCreate, r, &reply, 20s);
    done = true;
    watch.join();
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << refused.error_message();
    EXPECT_EQ(refused.error_message(), k.text);
    EXPECT_EQ(seen, "");
    ASSERT_TRUE(c.Revoke(id).ok());
  }
  EXPECT_TRUE(c.List().empty());
  control.WriteFile("step", "");
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A plug-in that fails its ADD and its DEL: the creation fails, and what its undo could not
// delete stays held and listed with its record, tried again by the agent while it runs; the
// network record, which the failure and every start name in the log, outlives the agent. The
// third start that cannot delete it keeps it aside (an error), and no start tries it again;
// moved back once the plug-in is mended, as the README tells the operator, the next start
// deletes it.
TEST_F(Containers, ANetworkRecordWhoseDeleteKeepsFailingIsKeptAside) {
  TempDir plugins, out;
  ASSERT_EQ(::chmod(plugins.Path().c_str(), 0755), 0);
  plugins.WriteFile("broken",
                    "#!/bin/sh\necho $CNI_COMMAND >> " + out.Path() + "/calls\n" +
                        "[ $CNI_COMMAND = DEL ] && [ ! -e " + out.Path() +
                        "/fail-del ] && exit 0\n" +
                        "echo '{\"code\":11,\"msg\":\"broken plug-in\"}'\nexit 1\n",
                    0755);
  out.WriteFile("fail-del", "");
  const std::string records = Compute() + "/network";
  std::string id;
  {
    AgentProcess agent(Options());
    ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
    Client c = Connect();
    ASSERT_TRUE(c.Grant(0, 600, &id).ok());
    gen::ContainerCreateRequest r = Request(id, images_.Busybox(), kSleep);
    auto* ni = r.add_network_interfaces();
    ni->set_name("eth0");
    ni->set_cni_plugin_dir(plugins.Path());
    ni->set_config(R"({"cniVersion":"1.0.0","name":"brokennet","plugins":[{"type":"broken"}]})");
    EXPECT_EQ(c.Run(r).error_message(),
              "could not setup network: plugin type=\"broken\" failed (add): broken plug-in; and "
              "the networks it attached could not be deleted: plugin type=\"broken\" failed "
              "(del): broken plug-in");
    // Nothing but its record and its networks (with their namespace) is left of it.
    EXPECT_EQ(c.List(), std::vector<std::string>{id});
    const Traces left = Look(agent.Pid(), {id});
    EXPECT_TRUE(left.bundles.empty() && left.mounts == 0 && left.loops == 0 && left.cgroups.empty())
        << left.Text();
    EXPECT_EQ(left.records, std::vector<std::string>{id});
    EXPECT_EQ(NamespaceDescriptors(agent.Pid()), 1);
    EXPECT_EQ(Entries(records, id), std::vector<std::string>{id});
    EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find("could not delete the networks of a failed set-up"),
              std::string::npos)
        << agent.Stderr();
  }
  // The undo's DEL and the agent's own tries while it ran; each start adds one.
  const std::string first = ReadFile(out / "calls");
  EXPECT_EQ(first.rfind("ADD\nDEL\n", 0), 0u) << first;
  const std::string aside = records + "/.failed/" + id;
  auto start = [&] {
    AgentProcess agent(Options());
    EXPECT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
    EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
    return agent.Stderr();
  };
  for (int tries = 1; tries <= 3; ++tries) {
    SCOPED_TRACE(tries);
    const std::string log = start();
    EXPECT_NE(log.find(tries < 3 ? "tried again at the next start" : "is kept aside"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(tries < 3 ? records + "/" + id : aside), std::string::npos) << log;
    EXPECT_EQ(fs::exists(records + "/" + id), tries < 3);
  }
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(ReadFile(out / "calls"), first + "DEL\nDEL\nDEL\n");
  start();
  EXPECT_EQ(ReadFile(out / "calls"), first + "DEL\nDEL\nDEL\n") << "kept aside, not tried";

  ::unlink((out / "fail-del").c_str());
  fs::rename(aside, records + "/" + id);
  start();
  EXPECT_EQ(ReadFile(out / "calls"), first + "DEL\nDEL\nDEL\nDEL\n");
  EXPECT_TRUE(Entries(records, id).empty());
  EXPECT_FALSE(fs::exists(aside));
}

}  // namespace
}  // namespace ow::testing
