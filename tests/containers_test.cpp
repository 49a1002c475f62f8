// Containers through the running agent over mutual TLS, from SIF images made here: created,
// started, inspected, stopped and deleted by callers and by leases, and nothing left behind.
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "internal/pkg/container/test_rootfs.h"
#include "internal/pkg/ocibundle/testing.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/programs.h"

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
  Client Connect() const { return Client(MutualTLSChannel(grpc_port_, ca_, cert_, key_)); }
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
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  std::string id;
  ASSERT_TRUE(c.Grant(1, 600, &id).ok());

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
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  std::string id;
  ASSERT_TRUE(c.Grant(0, 600, &id).ok());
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
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  std::string id;
  ASSERT_TRUE(c.Grant(0, 600, &id).ok());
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
  const Traces left = Look(agent.Pid(), old);
  EXPECT_TRUE(left.bundles.empty() && left.mounts == 0 && left.loops == 0 && left.cgroups.empty())
      << left.Text();
  for (const auto& id : ids) {
    gen::ContainerStateResponse state;
    ASSERT_TRUE(c.State(id, &state).ok());
    EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_STOPPED);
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
  AgentProcess agent(Options());
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  Client c = Connect();
  std::string id;
  ASSERT_TRUE(c.Grant(1, 600, &id).ok());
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
  for (const char* step : {"request", "generate", "loop", "mount", "overlay-dir", "overlay-layer",
                           "overlay-mount", "save", "bundle", "container", "log", "process"}) {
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

int OpenDescriptors(pid_t pid) {
  return static_cast<int>(Entries("/proc/" + std::to_string(pid) + "/fd").size());
}

// 20 containers made, started, stopped and deleted at once by 8 clients.
TEST_F(Containers, TwentyContainersByEightClients) {
  AgentProcess agent(Options());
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
          std::lock_guard lock(mu);
          failures.push_back(id + " " + step + ": " + s.error_message());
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

// Standalone mode listens on the fixed ports 7331 and 7332; containers are named by the caller.
TEST_F(Containers, StandaloneRunByNameAndAgentStopDeletesEverything) {
  ASSERT_TRUE(Eventually([] { return PortFree(7331) && PortFree(7332); }, 120s));
  AgentOptions o;
  o.config_yaml = "standalone: true\nservices:\n  compute:\n    directory: " + Compute() + "\n";
  AgentProcess agent(o);
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  const std::string dir = agent.ConfigDir();
  Client c(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                            ReadFile(dir + "/server-cert.pem"), ReadFile(dir + "/server-key.pem")));
  const std::string name = "web-" + std::to_string(::getpid());
  auto ran = c.Run(Request(name, images_.Busybox(), kSleep, {{"stop.timeout", "1"}}));
  ASSERT_TRUE(ran.ok()) << ran.error_message() << agent.Stderr();
  auto twice = c.Run(Request(name, images_.Busybox(), kSleep));
  EXPECT_EQ(twice.error_message(), "container ID " + name + " already exist");
  auto bad = c.Run(Request("a/b", images_.Busybox(), kSleep));
  EXPECT_EQ(bad.error_message(), "invalid id format: a/b");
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
    AgentProcess agent(Options());
    ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
    Client c = Connect();
    std::string id;
    ASSERT_TRUE(c.Grant(0, 600, &id).ok());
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

}  // namespace
}  // namespace ow::testing
