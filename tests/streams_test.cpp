// The stream calls of a running agent over mutual TLS, with gRPC stream clients: exec, log,
// attach and port forwarding into containers made from SIF images built here, and the
// bootstrap container of standalone mode.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/programs.h"
#include "tests/support/runtime_standin.h"

namespace ow::testing {
namespace {

// The program runs in a network namespace of its own: the fixed standalone ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

using namespace std::chrono_literals;
namespace gen = ::orbweave::api::v1;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Stub = gen::VuzuvivozService::Stub;

std::string Suffix() {
  return std::to_string(::getpid()) + "-" + std::to_string(::random() % 100000);
}

void SetDeadline(grpc::ClientContext& ctx, std::chrono::seconds limit = 120s) {
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
}

// A full runtime specification as crun writes it, with our command, and with a network
// namespace of the container's own when `own_network` is set.
std::string OciSpec(const std::vector<std::string>& args, bool own_network) {
  TempDir dir;
  auto r = RunProgram({"/bin/sh", "-c", "cd " + dir.Path() + " && /usr/bin/crun spec"});
  nlohmann::json spec = nlohmann::json::parse(ReadFile(dir / "config.json"));
  spec["process"]["args"] = args;
  spec["process"]["terminal"] = false;
  spec["process"]["cwd"] = "/";
  spec["root"]["readonly"] = false;
  auto& ns = spec["linux"]["namespaces"];
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& n : ns) {
    if (n["type"] != "network" || own_network) kept.push_back(n);
  }
  ns = kept;
  spec["linux"].erase("uidMappings");
  spec["linux"].erase("gidMappings");
  // A sleeping first process ignores SIGTERM: the agent's stop kills it after a second.
  spec["annotations"]["com.tavrex.orbweave.stop.timeout"] = "1";
  return spec.dump();
}

// Where the container's network namespace comes from.
enum class Network {
  kNode,      // none of its own: the node's
  kOwn,       // one of its own made by the runtime, without networks
  kLoopback,  // one the agent made, joined to a loopback network (CNI's loopback plug-in)
};

gen::ContainerCreateRequest Request(const std::string& id, const std::string& image,
                                    const std::vector<std::string>& args,
                                    Network network = Network::kNode) {
  gen::ContainerCreateRequest r;
  r.set_lease_id(id);
  r.mutable_image()->set_path(image);
  r.set_oci_spec(OciSpec(args, network != Network::kNode));
  if (network == Network::kLoopback) {
    auto* ni = r.add_network_interfaces();
    ni->set_name("lo");
    ni->set_cni_plugin_dir("/usr/lib/cni");
    ni->set_config(R"({"cniVersion":"1.0.0","name":"lo","plugins":[{"type":"loopback"}]})");
  }
  return r;
}

// Answers each line "quit" by ending, "flood" by many lines, and any other by "got <line>".
const std::vector<std::string> kLineServer = {
    "/bin/sh", "-c",
    "for i in 1 2 3 4 5; do echo l$i; done; while read x; do "
    "if [ \"$x\" = quit ]; then exit 0; fi; "
    "if [ \"$x\" = flood ]; then /bin/busybox yes "
    "0123456789012345678901234567890123456789012345678901234567890123456789 | "
    "/bin/busybox head -n 300000; echo flood-done; continue; fi; "
    "echo \"got $x\"; done"};

struct ExecResult {
  std::string out, err;
  std::vector<int> exit_codes;
  bool exit_last = true;  // nothing came after the exit code
  grpc::Status status;
  Clock::duration exit_to_end{};   // from the exit code to the call's end
  Clock::duration first_output{};  // from the call's start to its first output, if any
};

// Runs an exec call: the first message, then `inputs` (messages as given), then reads until
// the end. The client keeps its sending side open until the call has ended, as the operator's
// client does, unless `half_close_at_exit` ends it when the exit code comes.
ExecResult Exec(Stub& stub, const std::string& id, const std::vector<std::string>& command,
                const std::vector<gen::ContainerExecRequest>& inputs = {}, bool terminal = false,
                bool half_close_at_exit = false) {
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  auto stream = stub.ContainerExec(&ctx);
  gen::ContainerExecRequest first;
  first.set_id(id);
  if (!command.empty()) first.set_command(command[0]);
  for (size_t i = 1; i < command.size(); ++i) first.add_arguments(command[i]);
  first.set_terminal(terminal);
  first.mutable_ws()->set_rows(5);  // ignored in the first message
  first.mutable_ws()->set_cols(6);
  ExecResult res;
  const auto started = Clock::now();
  stream->Write(first);
  for (const auto& m : inputs) stream->Write(m);
  gen::ContainerExecResponse reply;
  Clock::time_point exited{};
  while (stream->Read(&reply)) {
    switch (reply.stream_case()) {
      case gen::ContainerExecResponse::kOutput:
        if (!res.exit_codes.empty()) res.exit_last = false;
        if (res.out.empty()) res.first_output = Clock::now() - started;
        res.out += reply.output();
        break;
      case gen::ContainerExecResponse::kError:
        if (!res.exit_codes.empty()) res.exit_last = false;
        res.err += reply.error();
        break;
      case gen::ContainerExecResponse::kExitCode:
        exited = Clock::now();
        res.exit_codes.push_back(reply.exit_code());
        if (half_close_at_exit) stream->WritesDone();
        break;
      default:
        break;
    }
  }
  res.status = stream->Finish();
  if (!res.exit_codes.empty()) res.exit_to_end = Clock::now() - exited;
  return res;
}

gen::ContainerExecRequest Input(const std::string& data) {
  gen::ContainerExecRequest m;
  m.set_input(data);
  return m;
}

class Images {
 public:
  Images() { made_ = ocibundle::testing::MakeImage(dir_ / "work", dir_ / "busybox.sif"); }
  std::string Error() const { return made_ ? "" : made_.error().Text(); }
  std::string Busybox() const { return dir_ / "busybox.sif"; }
  std::string Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  Result<> made_;
};

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root");
    OW_REQUIRE_PROGRAM("/usr/bin/crun");
    OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
    OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
    ASSERT_EQ(images_.Error(), "");
  }
  void TearDown() override {
    // A runtime call a stand-in holds would hold the agent's stop.
    if (runtime_) runtime_->Release();
    const bool stopped = agent_ != nullptr;
    if (agent_) {
      EXPECT_EQ(agent_->Stop(SIGTERM, 120s), 0) << agent_->Stderr();
      // The agent's stop removes every container: nothing stays in the cgroups.
      for (const auto& id : ids_) EXPECT_LE(CgroupProcs(id), 0) << id;
    }
    // Nor do the cgroups themselves; what a failed test left goes with it.
    for (const auto& id : ids_) {
      std::error_code ec;
      for (const auto& h : fs::directory_iterator("/sys/fs/cgroup", ec)) {
        fs::path own = h.path() / "orbweave" / id;
        if (!fs::is_directory(own, ec)) own = h.path() / id;
        if (!fs::is_directory(own, ec)) continue;
        EXPECT_FALSE(stopped) << own << " outlived the agent's stop";
        ::rmdir(own.c_str());
      }
    }
  }

  // A standalone agent over the compute directory of the test (with `o`'s other settings).
  void StartAgent(AgentOptions o = {}) {
    o.config_yaml = "standalone: true\nservices:\n  compute:\n    directory: " + Compute() + "\n";
    o.made_under = {compute_.Path(), images_.Dir()};
    agent_ = std::make_unique<AgentProcess>(o);
    ASSERT_TRUE(agent_->WaitForPort(7331, 60s)) << agent_->Stderr();
    const std::string dir = agent_->ConfigDir();
    stub_ = gen::VuzuvivozService::NewStub(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                                                            ReadFile(dir + "/server-cert.pem"),
                                                            ReadFile(dir + "/server-key.pem")));
  }
  std::string Compute() const { return compute_ / "compute"; }

  // Runs a container; its identifier is unique to this run.
  std::string RunContainer(const std::string& name, const std::vector<std::string>& args,
                           Network network = Network::kNode, bool start = true) {
    std::string id = name + "-" + Suffix();
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerIDResponse reply;
    auto req = Request(id, images_.Busybox(), args, network);
    auto s =
        start ? stub_->ContainerRun(&ctx, req, &reply) : stub_->ContainerCreate(&ctx, req, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message() << agent_->Stderr();
    ids_.push_back(id);
    return id;
  }
  gen::ContainerStatus Status(const std::string& id) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerStateRequest r;
    r.set_id(id);
    gen::ContainerStateResponse reply;
    stub_->ContainerState(&ctx, r, &reply);
    return reply.status();
  }
  void StopContainer(const std::string& id) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerStopRequest r;
    r.set_id(id);
    r.set_signal(SIGKILL);
    gen::ContainerIDResponse reply;
    auto s = stub_->ContainerStop(&ctx, r, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
  }

  // An agent over `runtime` with two running containers: `held`, whose execs the runtime
  // holds from now on, and `other` beside it.
  void StartHeldAndOther(SlowExecRuntime& runtime, std::string& held, std::string& other) {
    ASSERT_NO_FATAL_FAILURE(StartAgent(runtime.Options()));
    held = RunContainer("held", {"/bin/busybox", "sleep", "1000"});
    other = RunContainer("other", {"/bin/busybox", "sleep", "1000"});
    for (const auto& id : {held, other}) {
      ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
    }
    runtime.Hold(held);
  }

  Images images_;
  TempDir compute_;
  // A stand-in for crun, when the agent runs over one: it outlives the agent's stop, whose
  // runtime calls go through it too.
  std::optional<SlowExecRuntime> runtime_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<Stub> stub_;
  std::vector<std::string> ids_;
};

TEST_F(Streams, ExecRelaysOutputErrorAndExitCode) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string id = RunContainer("exec", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));

  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::vector<gen::ContainerExecRequest> inputs;
    std::string out, err;
    std::vector<int> codes;
    std::string failure;  // the call's message when it fails
  };
  const std::string big(10000, 'z');
  const std::vector<Case> cases = {
      {"exit 3",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
       {},
       "out\n",
       "err\n",
       {3},
       ""},
      {"exit 0", {"/bin/busybox", "true"}, {}, "", "", {0}, ""},
      {"killed by a signal",
       {"/bin/sh", "-c", "echo before; /bin/busybox kill -9 $$"},
       {},
       "before\n",
       "",
       {},
       "signal: killed"},
      {"10000 bytes of input",
       {"/bin/busybox", "head", "-c", "10000"},
       {Input(big)},
       big,
       "",
       {0},
       ""},
      {"input over several messages",
       {"/bin/busybox", "head", "-c", "6"},
       {Input("ab"), Input(""), Input("cdef")},
       "abcdef",
       "",
       {0},
       ""},
      {"empty id", {}, {}, "", "", {}, "id parameter is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecResult r = Exec(*stub_, c.command.empty() ? "" : id, c.command, c.inputs);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_codes, c.codes);
    EXPECT_TRUE(r.exit_last);
    // The call ends with the exit code, while the client still has its sending side open.
    EXPECT_LT(r.exit_to_end, 1s);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    } else {
      EXPECT_EQ(r.status.error_code(), grpc::UNKNOWN);
      EXPECT_EQ(r.status.error_message(), c.failure);
    }
  }
  // A client that ends its side when the exit code comes sees the same end.
  ExecResult closing = Exec(*stub_, id, {"/bin/sh", "-c", "exit 4"}, {}, false, true);
  EXPECT_EQ(closing.exit_codes, std::vector<int>{4});
  EXPECT_TRUE(closing.status.ok()) << closing.status.error_message();
  // Refusals.
  EXPECT_EQ(Exec(*stub_, id, {""}).status.error_message(), "command parameter is required");
  EXPECT_EQ(Exec(*stub_, "nope", {"/bin/busybox", "true"}).status.error_message(),
            "no container with id nope");
  const std::string created =
      RunContainer("created", {"/bin/busybox", "sleep", "1000"}, Network::kNode, false);
  EXPECT_EQ(Exec(*stub_, created, {"/bin/busybox", "true"}).status.error_message(),
            "container " + created + " is not running (created)");
}

// Short execs beside lifecycles of other containers, on a machine kept busy: each ends with
// its own exit code (or its signal), never with a lost one.
TEST_F(Streams, ShortExecsBesideLifecyclesEndWithTheirOwnExits) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string id = RunContainer("short", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));

  struct Case {
    std::string script;
    std::string out;
    std::vector<int> codes;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"echo x; exit 3", "x\n", {3}, ""},
      {"exit 0", "", {0}, ""},
      {"/bin/busybox head -c 65536 /dev/zero | /bin/busybox tr '\\0' a; exit 7",
       std::string(65536, 'a'),
       {7},
       ""},
      {"echo y; /bin/busybox kill -9 $$", "y\n", {}, "signal: killed"},
  };
  // The load: spinning threads, ended with the test (and after two minutes in any case).
  std::atomic<bool> done{false};
  const auto load_until = Clock::now() + 120s;
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!done && Clock::now() < load_until) {
        for (int k = 0; k < 100000; ++k) x = x + 1;
      }
    });
  }
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  constexpr int kLifecycleClients = 4, kLifecycles = 3, kExecClients = 4, kRounds = 5;
  std::vector<std::string> lifecycle_ids;
  for (int i = 0; i < kLifecycleClients * kLifecycles; ++i) {
    lifecycle_ids.push_back("cycle" + std::to_string(i) + "-" + Suffix());
  }
  std::vector<std::thread> clients;
  for (int t = 0; t < kLifecycleClients; ++t) {
    clients.emplace_back([&, t] {
      for (int k = 0; k < kLifecycles; ++k) {
        const std::string& cid = lifecycle_ids[t * kLifecycles + k];
        gen::ContainerIDResponse reply;
        grpc::ClientContext run;
        SetDeadline(run);
        auto s = stub_->ContainerRun(
            &run, Request(cid, images_.Busybox(), {"/bin/busybox", "true"}), &reply);
        if (!s.ok()) return fail(cid + " run: " + s.error_message());
        grpc::ClientContext wait;
        SetDeadline(wait);
        gen::ContainerStateRequest q;
        q.set_id(cid);
        q.set_wait_stop(true);
        gen::ContainerStateResponse state;
        s = stub_->ContainerState(&wait, q, &state);
        if (!s.ok()) return fail(cid + " wait: " + s.error_message());
        if (state.exit_status().exit_code() != 0) {
          fail(cid + " ended " + state.exit_status().exit_desc());
        }
        grpc::ClientContext del;
        SetDeadline(del);
        gen::ContainerIDRequest d;
        d.set_id(cid);
        s = stub_->ContainerDelete(&del, d, &reply);
        if (!s.ok()) return fail(cid + " delete: " + s.error_message());
      }
    });
  }
  for (int t = 0; t < kExecClients; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
          // Each client begins at another case, so that all kinds overlap.
          const Case& c = cases[(k + t) % cases.size()];
          ExecResult r = Exec(*stub_, id, {"/bin/sh", "-c", c.script});
          const std::string got = r.status.ok() ? "" : r.status.error_message();
          if (r.exit_codes != c.codes || got != c.failure || r.out != c.out) {
            std::string codes;
            for (int code : r.exit_codes) codes += " " + std::to_string(code);
            fail("exec '" + c.script + "': exit codes" + codes + ", status '" + got + "', " +
                 std::to_string(r.out.size()) + " bytes out");
          }
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  for (auto& l : load) l.join();
  ids_.insert(ids_.end(), lifecycle_ids.begin(), lifecycle_ids.end());
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
  // Nothing of the execs stays in the container.
  EXPECT_TRUE(Eventually([&] { return CgroupProcs(id) == 1; }, 30s)) << CgroupProcs(id);
}

// The agent killed with execs under way leaves the runtime's temporary files of its calls; the
// next start removes them (and whatever else lies there), and execs work again.
TEST_F(Streams, AKilledRunsRuntimeFilesGoAtRestart) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string id = RunContainer("killed", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  const std::string run_dir = Compute() + "/container/.run";
  auto entries = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run_dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };
  // Execs that keep crun busy until the kill (each client stops after 100 execs in any case).
  std::atomic<bool> killed{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int k = 0; k < 100 && !killed; ++k) (void)Exec(*stub_, id, {"/bin/busybox", "true"});
    });
  }
  // The kill comes while some exec's files are there.
  std::vector<std::string> left;
  Eventually(
      [&] {
        left = entries();
        return !left.empty();
      },
      30s, 1ms);
  EXPECT_EQ(agent_->Stop(SIGKILL), 128 + SIGKILL);
  killed = true;
  for (auto& c : clients) c.join();
  // And what an earlier numbering left, under the name this run would give its first exec.
  std::ofstream(run_dir + "/" + id + ".0.process.json") << "{}";
  for (const auto& name : entries()) {
    if (std::find(left.begin(), left.end(), name) == left.end()) left.push_back(name);
  }
  EXPECT_FALSE(left.empty());
  agent_.reset();

  ASSERT_NO_FATAL_FAILURE(StartAgent());
  for (const auto& name : entries()) {
    EXPECT_EQ(std::find(left.begin(), left.end(), name), left.end()) << name << " stayed";
  }
  const std::string next = RunContainer("after", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] { return Status(next) == gen::CONTAINER_STATUS_RUNNING; }));
  for (int i = 0; i < 3; ++i) {
    ExecResult r = Exec(*stub_, next, {"/bin/sh", "-c", "echo again; exit 2"});
    EXPECT_EQ(r.out, "again\n");
    EXPECT_EQ(r.exit_codes, std::vector<int>{2});
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  }
}

TEST_F(Streams, ExecTerminalResizesAndCancelKillsTheProcess) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string id = RunContainer("tty", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));

  // The size sent after the first message is the terminal's; output and error are merged.
  gen::ContainerExecRequest ws;
  ws.mutable_ws()->set_rows(33);
  ws.mutable_ws()->set_cols(77);
  ExecResult r =
      Exec(*stub_, id, {"/bin/sh", "-c", "read x; /bin/busybox stty size; echo to-err >&2"},
           {ws, Input("go\n")}, true);
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_NE(r.out.find("33 77"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("to-err"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_codes, std::vector<int>{0});

  // Cancelling the call kills the process: only the init process stays in the cgroup.
  const int before = CgroupProcs(id);
  ASSERT_GE(before, 1);
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled call" : "half-closed sending side");
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    auto stream = stub_->ContainerExec(&ctx);
    gen::ContainerExecRequest first;
    first.set_id(id);
    first.set_command("/bin/busybox");
    first.add_arguments("sleep");
    first.add_arguments("1000");
    ASSERT_TRUE(stream->Write(first));
    ASSERT_TRUE(Eventually([&] { return CgroupProcs(id) == before + 1; }));
    if (cancel) {
      ctx.TryCancel();
    } else {
      stream->WritesDone();
    }
    EXPECT_TRUE(Eventually([&] { return CgroupProcs(id) == before; }));
    gen::ContainerExecResponse reply;
    while (stream->Read(&reply)) EXPECT_FALSE(reply.has_exit_code());
    EXPECT_FALSE(stream->Finish().ok());
  }
}

// The operator's client and a Python grpcio client, both keeping their sending side open as
// they wait for the end: the exit code, then the call's success, as soon as the command ends.
TEST_F(Streams, ExecEndsAtItsExitCodeForOtherClients) {
  OW_REQUIRE_PROGRAM(OW_PYTHON3);
  OW_REQUIRE_PROGRAM(OW_PROTOC);
  OW_REQUIRE_PROGRAM("/usr/bin/nsenter");
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string id = RunContainer("clients", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));

  // The same command run by hand with crun in the agent's mount namespace: what it costs
  // without the agent.
  auto by_hand = [&] {
    const auto t0 = Clock::now();
    auto r = RunProgram({"/usr/bin/nsenter", "-t", std::to_string(agent_->Pid()), "-m", "--",
                         "/usr/bin/crun", "--root", Compute() + "/container", "exec", id, "/bin/sh",
                         "-c", "exit 3"});
    EXPECT_EQ(r.status, 3) << r.err;
    return Clock::now() - t0;
  };
  auto cli = [&](const std::string& script) {
    return RunProgram({"/usr/bin/env", "-u", "OW_GRPC_PROXY", "HOME=" + agent_->Home(),
                       AgentProcess::BinaryPath(), "service", "container", "exec", "--id", id,
                       "/bin/sh", "-c", script});
  };
  (void)by_hand();  // warm-up
  const auto bare = by_hand();
  // The client's own cost: its start, its connection and a unary call.
  auto t0 = Clock::now();
  ProgramResult r = RunProgram({"/usr/bin/env", "-u", "OW_GRPC_PROXY", "HOME=" + agent_->Home(),
                                AgentProcess::BinaryPath(), "service", "container", "list"});
  const auto client_alone = Clock::now() - t0;
  EXPECT_EQ(r.status, 0) << r.err;
  t0 = Clock::now();
  r = cli("echo out; echo err >&2; exit 3");
  const auto through_cli = Clock::now() - t0;
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "out\n");
  // (after the client's own start-up line)
  EXPECT_TRUE(r.err.ends_with("}\nerr\n")) << r.err;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "exec of exit 3: by hand %.0f ms; through the operator's client %.0f ms, of which its "
      "own start and a unary call take %.0f ms\n",
      ms(bare), ms(through_cli), ms(client_alone));
  EXPECT_LT(through_cli, client_alone + bare + 500ms);
  // Killed by a signal: no exit code, the call's failure shown.
  r = cli("kill -9 $$");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("signal: killed"), std::string::npos) << r.err;

  // Python grpcio with message classes made from the schema here.
  TempDir gen_py;
  auto made = RunProgram(
      {OW_PROTOC, "--python_out=" + gen_py.Path(), "-I", OW_API_PROTO_DIR, "vuzuvivoz.proto"});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    std::string script;
    std::string out, err;
    std::vector<int> codes;
    std::string status, details;
  };
  for (const Case& c : std::vector<Case>{
           {"echo out; echo err >&2; exit 3", "out\n", "err\n", {3}, "OK", ""},
           {"echo before; kill -9 $$", "before\n", "", {}, "UNKNOWN", "signal: killed"}}) {
    SCOPED_TRACE(c.script);
    const auto start = Clock::now();
    auto py = RunProgram({OW_PYTHON3, OW_EXEC_CLIENT, gen_py.Path(), "7331", agent_->ConfigDir(),
                          id, "/bin/sh", "-c", c.script});
    const auto took = Clock::now() - start;
    ASSERT_EQ(py.status, 0) << py.err;
    auto got = nlohmann::json::parse(py.out);
    EXPECT_EQ(got["out"], c.out);
    EXPECT_EQ(got["err"], c.err);
    EXPECT_EQ(got["exit_codes"].get<std::vector<int>>(), c.codes);
    EXPECT_EQ(got["status"], c.status);
    EXPECT_EQ(got["details"], c.details);
    // No wait for a half-close that never comes.
    EXPECT_LT(took, 3s);
  }
}

// Log lines as the records carry them.
std::vector<std::string> Lines(const std::string& records) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < records.size()) {
    size_t nl = records.find('\n', pos);
    std::string rec = records.substr(pos, nl - pos);
    pos = nl == std::string::npos ? records.size() : nl + 1;
    size_t f = rec.find(" stdout F ");
    out.push_back(f == std::string::npos ? rec : rec.substr(f + 10));
  }
  return out;
}

struct LogResult {
  std::string output;
  grpc::Status status;
};

LogResult Show(Stub& stub, const std::string& id, int tail, bool follow = false,
               const std::function<void(const std::string&)>& seen = {}) {
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  gen::ContainerLogRequest r;
  r.set_id(id);
  r.mutable_show()->set_tail(tail);
  r.mutable_show()->set_follow(follow);
  auto reader = stub.ContainerLog(&ctx, r);
  LogResult res;
  gen::ContainerLogResponse m;
  while (reader->Read(&m)) {
    res.output += m.output();
    if (seen) seen(res.output);
  }
  res.status = reader->Finish();
  return res;
}

grpc::Status Command(Stub& stub, const std::string& id, int command) {
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  gen::ContainerLogRequest r;
  r.set_id(id);
  r.set_command(static_cast<gen::ContainerLogCommand>(command));
  auto reader = stub.ContainerLog(&ctx, r);
  gen::ContainerLogResponse m;
  while (reader->Read(&m)) {
  }
  return reader->Finish();
}

// An attach client: reads everything into `out` on a thread of its own (unless it is told
// not to read at all).
class Attached {
 public:
  Attached(Stub& stub, const std::string& id, bool with_stdin, bool read = true) {
    SetDeadline(ctx_, 300s);
    stream_ = stub.ContainerAttach(&ctx_);
    gen::ContainerAttachRequest first;
    first.set_id(id);
    first.set_stdin(with_stdin);
    stream_->Write(first);
    if (read) {
      reader_ = std::thread([this] {
        gen::ContainerAttachResponse m;
        while (stream_->Read(&m)) {
          std::lock_guard lock(mu_);
          out_ += m.output();
          err_ += m.error();
        }
        ended_ = true;
      });
    }
  }
  ~Attached() {
    ctx_.TryCancel();
    if (reader_.joinable()) reader_.join();
  }
  bool Send(const std::string& line) {
    gen::ContainerAttachRequest m;
    m.set_input(line);
    return stream_->Write(m);
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool Has(const std::string& text) { return Out().find(text) != std::string::npos; }
  // Detaches: ends the sending side and waits for the call's end.
  grpc::Status Detach() {
    stream_->WritesDone();
    if (reader_.joinable()) reader_.join();
    return stream_->Finish();
  }
  // Waits for the call's end with the sending side still open.
  grpc::Status End() {
    if (reader_.joinable()) reader_.join();
    return stream_->Finish();
  }
  bool Ended() const { return ended_; }
  grpc::ClientContext& Context() { return ctx_; }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<
      grpc::ClientReaderWriter<gen::ContainerAttachRequest, gen::ContainerAttachResponse>>
      stream_;
  std::mutex mu_;
  std::string out_, err_;
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

// Followers that join while the container writes fast get every line once and in order:
// what the file held when each joined and what came after meet without a gap.
TEST_F(Streams, FollowersJoiningDuringOutputMissNothing) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  constexpr int kLines = 300000;
  // The second half waits until every follower has joined: none joins after the output.
  const std::string id = RunContainer(
      "seq", {"/bin/sh", "-c",
              "read x; /bin/busybox seq 1 150000; read x; /bin/busybox seq 150001 300000"});
  const std::string log_file = Compute() + "/log/" + id;
  Attached input(*stub_, id, true);
  input.Send("go\n");
  std::vector<LogResult> followed(8);
  std::vector<std::atomic<bool>> joined(followed.size());
  std::vector<std::thread> followers;
  for (size_t i = 0; i < followed.size(); ++i) {
    // Each joins further into the first half (some 6 MiB of records) as the file grows.
    EXPECT_TRUE(Eventually(
        [&] {
          std::error_code ec;
          return std::filesystem::file_size(log_file, ec) >= i * 512 * 1024 && !ec;
        },
        60s, 1ms))
        << i;
    followers.emplace_back([&, i] {
      followed[i] = Show(*stub_, id, 0, true, [&](const std::string&) { joined[i] = true; });
    });
  }
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(joined.begin(), joined.end(), [](const auto& j) { return j.load(); });
  }));
  input.Send("go\n");
  for (auto& t : followers) t.join();
  for (size_t i = 0; i < followed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(followed[i].status.ok()) << followed[i].status.error_message();
    const std::vector<std::string> lines = Lines(followed[i].output);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int n = 0; n < kLines; ++n) {
      ASSERT_EQ(lines[static_cast<size_t>(n)], std::to_string(n + 1)) << "line " << n;
    }
  }
}

TEST_F(Streams, LogShowsTailsFollowsAndActsOnTheFile) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string id = RunContainer("log", kLineServer);
  const std::string log_file = Compute() + "/log/" + id;
  ASSERT_TRUE(Eventually([&] {
    return Lines(ReadFile(log_file)) == std::vector<std::string>{"l1", "l2", "l3", "l4", "l5"};
  })) << ReadFile(log_file);

  struct Case {
    int tail;
    std::vector<std::string> lines;
  };
  for (const Case& c : std::vector<Case>{{2, {"l4", "l5"}},
                                         {10, {"l1", "l2", "l3", "l4", "l5"}},
                                         {0, {"l1", "l2", "l3", "l4", "l5"}}}) {
    SCOPED_TRACE(c.tail);
    LogResult r = Show(*stub_, id, c.tail);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(Lines(r.output), c.lines);
  }
  // Records have their time, stream and flag.
  EXPECT_NE(Show(*stub_, id, 1).output.find(" stdout F l5\n"), std::string::npos);

  // Following: new records arrive until the container stops.
  std::atomic<bool> got{false};
  LogResult followed;
  std::thread follower([&] {
    followed = Show(*stub_, id, 1, true, [&](const std::string& s) {
      if (s.find("got hello") != std::string::npos) got = true;
    });
  });
  {
    Attached input(*stub_, id, true);
    // The follower may register after the first line: send until it sees one.
    ASSERT_TRUE(Eventually([&] {
      input.Send("hello\n");
      return got.load();
    }));
    input.Send("quit\n");
    follower.join();
  }
  EXPECT_TRUE(followed.status.ok()) << followed.status.error_message();
  // The last record before the container ended came through the follow.
  ASSERT_FALSE(Lines(followed.output).empty());
  EXPECT_EQ(Lines(followed.output).back(), "got hello");
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_STOPPED; }));
  // A stopped container's log is shown and the call ends at once.
  EXPECT_TRUE(Show(*stub_, id, 0, true).status.ok());

  // Commands.
  EXPECT_EQ(Command(*stub_, id, 0).error_message(), "unknown log command requested");
  EXPECT_TRUE(Command(*stub_, id, 3).ok());
  EXPECT_TRUE(fs::exists(log_file));
  EXPECT_EQ(Command(*stub_, id, 1).error_message(),
            "no I/O stream handler attached to this container process");
  EXPECT_TRUE(Command(*stub_, id, 2).ok());
  EXPECT_FALSE(fs::exists(log_file));
  auto again = Command(*stub_, id, 2);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error_message(), "remove " + log_file + ": no such file or directory");
  EXPECT_EQ(Show(*stub_, id, 0).status.error_message(), "no container log found for " + id);
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerLogRequest r;
    r.set_id(id);
    auto reader = stub_->ContainerLog(&ctx, r);
    EXPECT_EQ(reader->Finish().error_message(), "unknown log request");
  }

  // Reopen empties the file of a running container.
  const std::string live = RunContainer("reopen", kLineServer);
  ASSERT_TRUE(Eventually([&] { return Lines(ReadFile(Compute() + "/log/" + live)).size() == 5; }));
  EXPECT_TRUE(Command(*stub_, live, 1).ok());
  EXPECT_EQ(ReadFile(Compute() + "/log/" + live), "");
  {
    Attached input(*stub_, live, true);
    input.Send("after\n");
    EXPECT_TRUE(Eventually([&] {
      return Lines(ReadFile(Compute() + "/log/" + live)) == std::vector<std::string>{"got after"};
    }));
    EXPECT_TRUE(input.Detach().ok());
  }

  // An identifier that climbs out stays inside the log directory.
  std::ofstream(Compute() + "/outside-" + id) << "outside\n";
  std::ofstream(Compute() + "/log/outside-" + id) << "inside\n";
  LogResult climbed = Show(*stub_, "../outside-" + id, 0);
  EXPECT_TRUE(climbed.status.ok()) << climbed.status.error_message();
  EXPECT_EQ(climbed.output, "inside\n");
  EXPECT_EQ(Show(*stub_, "../../outside-none", 0).status.error_message(),
            "no container log found for ../../outside-none");
  fs::remove(Compute() + "/outside-" + id);
  fs::remove(Compute() + "/log/outside-" + id);
}

// A follower of a log that a reopen empties goes on from the new file's start, and the agent's
// log says so: it gets the records from before the reopen, then those after it, then its end.
TEST_F(Streams, AFollowerGoesOnFromTheStartOfAReopenedLog) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string id = RunContainer("refollow", kLineServer);
  ASSERT_TRUE(Eventually([&] { return Lines(ReadFile(Compute() + "/log/" + id)).size() == 5; }));
  std::atomic<bool> before{false}, after{false};
  LogResult followed;
  std::thread follower([&] {
    followed = Show(*stub_, id, 0, true, [&](const std::string& s) {
      if (s.find("got before\n") != std::string::npos) before = true;
      if (s.find("got after\n") != std::string::npos) after = true;
    });
  });
  Attached input(*stub_, id, true);
  // The follower may join after the first line: each line is sent until it has its answer.
  auto send_until = [&](const std::string& line, const std::atomic<bool>& seen) {
    return Eventually([&] {
      input.Send(line);
      return seen.load();
    });
  };
  ASSERT_TRUE(send_until("before\n", before));
  ASSERT_TRUE(Command(*stub_, id, 1).ok());
  ASSERT_TRUE(send_until("after\n", after));
  input.Send("quit\n");
  follower.join();
  EXPECT_TRUE(followed.status.ok()) << followed.status.error_message();
  std::vector<std::string> lines = Lines(followed.output);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "got before"}));
  // Then what the new file holds, whole, and nothing else.
  const std::vector<std::string> file = Lines(ReadFile(Compute() + "/log/" + id));
  ASSERT_FALSE(file.empty());
  ASSERT_LE(file.size(), lines.size() - 6);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(file.size()), lines.end()),
      file);
  EXPECT_NE(agent_->Stderr().find("the container's log was reopened"), std::string::npos);
}

// A line without an end is logged in pieces: the agent holds no more of it than one piece.
TEST_F(Streams, AnEndlessLineIsLoggedInBoundedPieces) {
  AgentOptions o;
  BoundsMemory(o);
  ASSERT_NO_FATAL_FAILURE(StartAgent(o));
  constexpr long kPiece = 16 * 1024;
  constexpr long kBytes = 1L << 30;
  const std::string id =
      RunContainer("endless",
                   {"/bin/sh", "-c",
                    "/bin/busybox yes | /bin/busybox tr -d '\\n' | /bin/busybox head -c " +
                        std::to_string(kBytes)},
                   Network::kNode, false);
  const long before = ResidentKiB(agent_->Pid());
  ASSERT_GT(before, 0);
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerIDRequest r;
    r.set_id(id);
    gen::ContainerIDResponse reply;
    ASSERT_TRUE(stub_->ContainerStart(&ctx, r, &reply).ok());
  }
  constexpr long kBoundKiB = 32 * 1024;
  long most = before;
  const bool ended = Eventually(
      [&] {
        most = std::max(most, ResidentKiB(agent_->Pid()));
        return most - before > kBoundKiB || Status(id) == gen::CONTAINER_STATUS_STOPPED;
      },
      300s);
  EXPECT_LE(most - before, kBoundKiB) << "resident KiB before " << before << ", at most " << most;
  if (Status(id) != gen::CONTAINER_STATUS_STOPPED) StopContainer(id);
  ASSERT_TRUE(ended);
  ASSERT_EQ(Status(id), gen::CONTAINER_STATUS_STOPPED);

  // Every piece but the last is partial, each of 16 KiB of the line.
  std::ifstream log(Compute() + "/log/" + id);
  long partial = 0, full = 0, content = 0, bad = 0;
  std::string first_bad;
  for (std::string record; std::getline(log, record);) {
    const size_t tag = record.find(" stdout ");
    const bool tagged = tag != std::string::npos && record.size() >= tag + 10 &&
                        (record[tag + 8] == 'P' || record[tag + 8] == 'F') &&
                        record[tag + 9] == ' ';
    const std::string_view piece = tagged ? std::string_view(record).substr(tag + 10) : "";
    const bool well_formed = tagged && static_cast<long>(piece.size()) == kPiece &&
                             piece.find_first_not_of('y') == std::string_view::npos;
    if (!well_formed || full > 0) {
      if (bad++ == 0) first_bad = record.substr(0, 80);
      continue;
    }
    (record[tag + 8] == 'P' ? partial : full) += 1;
    content += static_cast<long>(piece.size());
  }
  EXPECT_EQ(bad, 0) << first_bad;
  EXPECT_EQ(partial, kBytes / kPiece - 1);
  EXPECT_EQ(full, 1);
  EXPECT_EQ(content, kBytes);
  // The log call sends the partial records as they are.
  LogResult shown = Show(*stub_, id, 2);
  ASSERT_TRUE(shown.status.ok()) << shown.status.error_message();
  std::vector<std::string> tags;
  std::istringstream records(shown.output);
  for (std::string record; std::getline(records, record);) {
    const size_t tag = record.find(" stdout ");
    if (tag != std::string::npos) tags.push_back(record.substr(tag + 8, 1));
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"P", "F"}));
}

TEST_F(Streams, AttachSharesTheInitProcess) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string id = RunContainer("attach", kLineServer);
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));

  Attached a(*stub_, id, true);
  Attached b(*stub_, id, false);
  // Both are attached once an input of a's reaches both.
  ASSERT_TRUE(Eventually([&] {
    a.Send("ping\n");
    return a.Has("got ping") && b.Has("got ping");
  }));
  // b has no input: what it sends is discarded.
  b.Send("from-b\n");
  a.Send("from-a\n");
  ASSERT_TRUE(Eventually([&] { return a.Has("got from-a") && b.Has("got from-a"); }));
  EXPECT_FALSE(a.Has("got from-b"));

  // A client that stops reading costs the other nothing: a 21 MB flood reaches a whole.
  {
    Attached stalled(*stub_, id, false, false);
    ASSERT_TRUE(Eventually([&] {
      a.Send("ping2\n");
      return a.Has("got ping2");
    }));
    a.Send("flood\n");
    EXPECT_TRUE(Eventually([&] { return a.Has("flood-done"); }, 120s));
    const std::string out = a.Out();
    const size_t lines = std::count(out.begin(), out.end(), '\n');
    EXPECT_GE(lines, 300000u);
  }
  // Detaching ends the call with success; the process goes on.
  EXPECT_TRUE(a.Detach().ok());
  b.Send("still\n");
  EXPECT_EQ(Status(id), gen::CONTAINER_STATUS_RUNNING);

  // A second client with input, attached too.
  Attached c(*stub_, id, true);
  ASSERT_TRUE(Eventually([&] {
    c.Send("ping3\n");
    return c.Has("got ping3") && b.Has("got ping3");
  }));

  StopContainer(id);
  // The relay's end ends both calls with success and no message, their clients still sending.
  EXPECT_TRUE(Eventually([&] { return b.Ended() && c.Ended(); }));
  for (Attached* client : {&b, &c}) {
    const grpc::Status end = client->End();
    EXPECT_TRUE(end.ok()) << end.error_code() << " " << end.error_message();
    EXPECT_EQ(end.error_message(), "");
  }

  Attached late(*stub_, id, true);
  EXPECT_TRUE(Eventually([&] { return late.Ended(); }));
  EXPECT_EQ(late.Detach().error_message(),
            "container " + id + " is not running nor created (stopped)");
  Attached none(*stub_, "", true);
  EXPECT_EQ(none.Detach().error_message(), "id parameter is required");
}

// A forward call: the first message, then data messages; reads what comes back.
class Forward {
 public:
  Forward(Stub& stub, const std::string& id, uint32_t port) {
    SetDeadline(ctx_);
    stream_ = stub.ContainerPortForward(&ctx_);
    gen::ContainerPortForwardRequest first;
    first.set_id(id);
    first.set_port(port);
    first.set_data("not forwarded");
    stream_->Write(first);
  }
  bool Send(const std::string& data) {
    gen::ContainerPortForwardRequest m;
    m.set_data(data);
    return stream_->Write(m);
  }
  // Reads until `n` bytes came or the call ended.
  std::string Receive(size_t n) {
    std::string got;
    gen::ContainerPortForwardResponse m;
    while (got.size() < n && stream_->Read(&m)) got += m.data();
    return got;
  }
  grpc::Status End() {
    stream_->WritesDone();
    gen::ContainerPortForwardResponse m;
    while (stream_->Read(&m)) {
    }
    return stream_->Finish();
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<
      grpc::ClientReaderWriter<gen::ContainerPortForwardRequest, gen::ContainerPortForwardResponse>>
      stream_;
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

std::vector<std::string> TaskNamespaces(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::error_code ec;
    out.push_back(fs::read_symlink(t.path() / "ns/net", ec).string());
  }
  return out;
}

size_t Descriptors(pid_t pid) {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
       it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

// An identifier no container can have is refused by the stream calls that reach a container
// before it names anything, as the unary calls refuse it. (A log's identifier names a file,
// kept inside the log directory: see LogShowsTailsFollowsAndActsOnTheFile.)
TEST_F(Streams, StreamCallsRefuseAnIdNoContainerCanHave) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  for (const std::string id : {"a/b", "../log", "x y"}) {
    // The call's status after its first message and the end of the client's side.
    auto status_after = [&](auto open, auto first) {
      grpc::ClientContext ctx;
      SetDeadline(ctx);
      auto call = open(&ctx);
      first.set_id(id);
      call->Write(first);
      call->WritesDone();
      return call->Finish();
    };
    gen::ContainerExecRequest exec;
    exec.set_command("/bin/true");
    gen::ContainerPortForwardRequest forward;
    forward.set_port(80);
    const std::vector<std::pair<std::string, grpc::Status>> got = {
        {"exec", status_after([&](auto* c) { return stub_->ContainerExec(c); }, exec)},
        {"attach", status_after([&](auto* c) { return stub_->ContainerAttach(c); },
                                gen::ContainerAttachRequest())},
        {"port forward",
         status_after([&](auto* c) { return stub_->ContainerPortForward(c); }, forward)},
    };
    for (const auto& [call, status] : got) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << call << " " << id;
      EXPECT_EQ(status.error_message(), "invalid id format: " + id) << call;
    }
  }
}

TEST_F(Streams, PortForwardReachesTheContainersNamespace) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  constexpr int kPort = 5555;
  // The same port in the agent's own namespace answers differently: a forward that dialled
  // there would read it.
  int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(host, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = LoopbackAddress(kPort);
  ASSERT_EQ(::bind(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(host, 16), 0);

  const std::string id = RunContainer(
      "forward", {"/bin/busybox", "nc", "-ll", "-p", std::to_string(kPort), "-e", "/bin/cat"},
      Network::kLoopback);
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));

  // A 70,000-byte message both ways, on two forwards at once.
  const std::string one_way = Pattern(70000, 1), other = Pattern(70000, 2);
  std::string got1, got2;
  ASSERT_TRUE(Eventually([&] {
    Forward probe(*stub_, id, kPort);
    probe.Send("x");
    bool up = probe.Receive(1) == "x";
    probe.End();
    return up;
  })) << agent_->Stderr();
  {
    Forward f1(*stub_, id, kPort), f2(*stub_, id, kPort);
    std::thread t([&] {
      f2.Send(other);
      got2 = f2.Receive(other.size());
    });
    f1.Send(one_way);
    got1 = f1.Receive(one_way.size());
    t.join();
    EXPECT_TRUE(got1 == one_way) << got1.size();
    EXPECT_TRUE(got2 == other) << got2.size();
    EXPECT_TRUE(f1.End().ok());
    EXPECT_TRUE(f2.End().ok());
  }
  {
    // Several of the agent's reads' worth back from the container, whole and in order.
    const std::string large = Pattern(5'000'000, 3);
    Forward f(*stub_, id, kPort);
    std::thread t([&] {
      for (size_t at = 0; at < large.size(); at += 1'000'000) f.Send(large.substr(at, 1'000'000));
    });
    const std::string got = f.Receive(large.size());
    t.join();
    EXPECT_TRUE(got == large) << got.size();
    EXPECT_TRUE(f.End().ok());
  }

  struct Refusal {
    std::string id;
    uint32_t port;
    grpc::StatusCode code;
    std::string text;
  };
  const std::string created =
      RunContainer("fwd-created", {"/bin/busybox", "sleep", "100"}, Network::kLoopback, false);
  // Without networks a container has no namespace of the agent's to dial from: neither the
  // node's own (where the listener above is) nor one the runtime made is dialled.
  const std::string on_node =
      RunContainer("fwd-node", {"/bin/busybox", "sleep", "1000"}, Network::kNode);
  const std::string own_ns =
      RunContainer("fwd-own", {"/bin/busybox", "sleep", "1000"}, Network::kOwn);
  ASSERT_TRUE(Eventually([&] {
    return Status(on_node) == gen::CONTAINER_STATUS_RUNNING &&
           Status(own_ns) == gen::CONTAINER_STATUS_RUNNING;
  }));
  const std::string no_networks =
      "container dial error: container namespace error: container doesn't have network "
      "interfaces";
  const std::vector<Refusal> refusals = {
      {on_node, kPort, grpc::UNKNOWN, no_networks},
      {own_ns, kPort, grpc::UNKNOWN, no_networks},
      {id, 0, grpc::INVALID_ARGUMENT, "a port to forward to must be provided"},
      {id, 65536, grpc::INVALID_ARGUMENT, "port 65536 is out of range 1-65535"},
      {id, 5556, grpc::UNKNOWN,
       "container dial error: dial tcp 127.0.0.1:5556: connect: connection refused"},
      {created, 0, grpc::UNKNOWN, "container is not running (created)"},
      {"nope", kPort, grpc::UNKNOWN, "no container with id nope"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    Forward f(*stub_, r.id, r.port);
    auto s = f.End();
    EXPECT_EQ(s.error_code(), r.code);
    EXPECT_EQ(s.error_message(), r.text);
  }
  ::close(host);

  // After many dials every thread of the agent is in its own namespace, and no descriptor
  // is left over.
  const pid_t agent = agent_->Pid();
  std::error_code ec;
  const std::string own =
      fs::read_symlink("/proc/" + std::to_string(agent) + "/ns/net", ec).string();
  for (int i = 0; i < 10; ++i) Forward(*stub_, id, 5556).End();
  const size_t fds = Descriptors(agent);
  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    if (i % 100 == 0) {
      Forward f(*stub_, id, kPort);
      f.Send("y");
      EXPECT_EQ(f.Receive(1), "y");
      EXPECT_TRUE(f.End().ok());
    } else {
      EXPECT_EQ(Forward(*stub_, id, 5556).End().error_code(), grpc::UNKNOWN);
    }
  }
  std::printf("1000 namespace dials: %.2f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  for (const auto& ns : TaskNamespaces(agent)) EXPECT_EQ(ns, own);
  EXPECT_TRUE(Eventually([&] { return Descriptors(agent) <= fds; }, 30s))
      << Descriptors(agent) << " > " << fds;
}

TEST_F(Streams, BootstrapContainerOfStandaloneMode) {
  const std::string boot = Compute() + "/bootstrap";
  struct Case {
    std::string name;
    bool image, config;
  };
  for (const Case& c : std::vector<Case>{{"nothing", false, false},
                                         {"image only", true, false},
                                         {"image and configuration", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(boot);
    if (c.image)
      fs::copy_file(images_.Busybox(), boot + "/bootstrap.sif",
                    fs::copy_options::overwrite_existing);
    if (c.config) {
      std::ofstream(boot + "/bootstrap-config.json")
          << OciSpec({"/bin/busybox", "sleep", "1000"}, false);
    }
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::BootstrapInfoResponse info;
    ASSERT_TRUE(stub_->BootstrapInfo(&ctx, google::protobuf::Empty(), &info).ok());
    EXPECT_EQ(info.container_id(), "bootstrap");
    EXPECT_EQ(info.bootstrap_dir(), boot);
    EXPECT_EQ(info.bootstrap_image(), boot + "/bootstrap.sif");
    EXPECT_EQ(info.bootstrap_config(), boot + "/bootstrap-config.json");
    EXPECT_EQ(info.compute_dir(), Compute());
    // The agent sees its temporary home at /root.
    EXPECT_EQ(info.home_config_dir(), "/root/.config/orbweave-agent");
    EXPECT_EQ(info.image_dir(), "/var/lib/orbweave/image");

    grpc::ClientContext lctx;
    SetDeadline(lctx);
    gen::ContainerListResponse list;
    ASSERT_TRUE(stub_->ContainerList(&lctx, google::protobuf::Empty(), &list).ok());
    const bool warned = agent_->Stderr().find("could not load bootstrap container configuration") !=
                        std::string::npos;
    EXPECT_EQ(warned, c.image && !c.config) << agent_->Stderr();
    if (c.config) {
      ASSERT_EQ(list.containers_size(), 1);
      EXPECT_EQ(list.containers(0).id(), "bootstrap");
      EXPECT_EQ(Status("bootstrap"), gen::CONTAINER_STATUS_RUNNING);
      ExecResult r = Exec(*stub_, "bootstrap", {"/bin/busybox", "echo", "inside"});
      EXPECT_EQ(r.out, "inside\n");
      // A second container of that name is a duplicate.
      grpc::ClientContext dctx;
      SetDeadline(dctx);
      gen::ContainerIDResponse reply;
      auto dup = stub_->ContainerRun(
          &dctx, Request("bootstrap", images_.Busybox(), {"/bin/busybox", "true"}), &reply);
      EXPECT_EQ(dup.error_message(), "container ID bootstrap already exist");
      ids_.push_back("bootstrap");
    } else {
      EXPECT_EQ(list.containers_size(), 0);
    }
    EXPECT_EQ(agent_->Stop(SIGTERM, 120s), 0) << agent_->Stderr();
    agent_.reset();
    for (const auto& id : ids_) EXPECT_LE(CgroupProcs(id), 0) << id;
    ids_.clear();
  }
}

// The agent's threads, from its status file.
int Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The agent's resident memory in KiB, from its status file.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A stub on a connection of its own. `silent`: for streams whose client reads nothing, so that
// its transport takes no more than its first window for them either (grpc's window estimate
// would grow it as the bytes come, and take them all).
std::unique_ptr<Stub> OwnConnection(const AgentProcess& agent, bool silent = false) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (silent) TakeOnlyWhatIsRead(args);
  const std::string dir = agent.ConfigDir();
  return gen::VuzuvivozService::NewStub(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                                                         ReadFile(dir + "/server-cert.pem"),
                                                         ReadFile(dir + "/server-key.pem"), args));
}

// Followers on connections of their own, without deadlines: one that never reads, one that
// reads 400 KB and stops. Neither holds the container's output nor its stop; each is cut off,
// and the one that reads again is told why.
TEST_F(Streams, StalledFollowersHoldNeitherOutputNorStop) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // Some 70 MB of records once told to start, then a mark.
  const std::string id = RunContainer(
      "stall", {"/bin/sh", "-c",
                "echo ready; read x; /bin/busybox yes "
                "0123456789012345678901234567890123456789012345678901234567890123456789 | "
                "/bin/busybox head -n 600000; echo all-written; exec /bin/busybox sleep 1000"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  struct Follower {
    std::unique_ptr<Stub> stub;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<gen::ContainerLogResponse>> reader;
    size_t read = 0;
  };
  // Each follows once it has its first record (the file's "ready"): the call joins the log as
  // soon as it has read the file, before it sends anything.
  auto follow = [&] {
    auto f = std::make_unique<Follower>();
    f->stub = OwnConnection(*agent_);
    gen::ContainerLogRequest r;
    r.set_id(id);
    r.mutable_show()->set_follow(true);
    f->reader = f->stub->ContainerLog(&f->ctx, r);
    gen::ContainerLogResponse m;
    if (f->reader->Read(&m)) f->read += m.output().size();
    return f;
  };
  ASSERT_TRUE(Eventually([&] { return !ReadFile(Compute() + "/log/" + id).empty(); }));
  std::vector<std::unique_ptr<Follower>> followers;
  followers.push_back(follow());  // reads nothing more
  followers.push_back(follow());  // reads 400 KB more, then stops
  // A third follower reads all.
  LogResult third;
  std::atomic<bool> third_joined{false};
  std::thread watcher(
      [&] { third = Show(*stub_, id, 0, true, [&](const std::string&) { third_joined = true; }); });
  Attached input(*stub_, id, true);
  input.Send("go\n");
  const auto start = Clock::now();
  {
    Follower& f = *followers[1];
    gen::ContainerLogResponse m;
    while (f.read < 400 * 1024 && f.reader->Read(&m)) f.read += m.output().size();
  }
  auto ends_with_mark = [&] {
    std::ifstream f(Compute() + "/log/" + id, std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    if (size < 64) return false;
    std::string tail(64, '\0');
    f.seekg(size - 64);
    f.read(tail.data(), 64);
    return tail.ends_with(" stdout F all-written\n");
  };
  ASSERT_TRUE(Eventually(ends_with_mark, 60s));
  const auto took = Clock::now() - start;
  std::printf("70 MB of output with two stalled followers: %.2f s\n",
              std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(third_joined);

  // Neither stalled follower is cut off: each reads the file at its own pace, the output going
  // on without them (the attach that sent the start and reads nothing is).
  auto cut_offs = [&] {
    std::istringstream err(agent_->Stderr());
    size_t n = 0;
    for (std::string line; std::getline(err, line);) {
      if (line.find("too slow") != std::string::npos &&
          line.find("\"grpc.method\":\"ContainerLog\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(cut_offs(), 0u);
  // The container stops within its time, the one that never reads still open.
  const auto stop_start = Clock::now();
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerStopRequest r;
    r.set_id(id);
    r.set_timeout(5);
    gen::ContainerIDResponse reply;
    auto s = stub_->ContainerStop(&ctx, r, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
  }
  EXPECT_LT(Clock::now() - stop_start, 15s);
  // The follower that reads again gets every record of the log, then its end.
  {
    Follower& f = *followers[1];
    gen::ContainerLogResponse m;
    while (f.reader->Read(&m)) f.read += m.output().size();
    const grpc::Status status = f.reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(f.read, fs::file_size(Compute() + "/log/" + id));
  }
  watcher.join();
  std::printf("the follower that reads all: %zu bytes, %s\n", third.output.size(),
              third.status.ok() ? "ended with success" : third.status.error_message().c_str());
  EXPECT_TRUE(third.status.ok()) << third.status.error_message();
  EXPECT_EQ(third.output.size(), fs::file_size(Compute() + "/log/" + id));
  // The one that never reads is let go once the log has ended and it still takes nothing.
  EXPECT_TRUE(Eventually([&] { return cut_offs() == 1; }, 30s)) << cut_offs();
  followers[0]->ctx.TryCancel();
  followers[0]->reader->Finish();
}

// An attach call that stays open, on the callback API of the client.
class OpenAttach final
    : public grpc::ClientBidiReactor<gen::ContainerAttachRequest, gen::ContainerAttachResponse> {
 public:
  OpenAttach(Stub& stub, const std::string& id) {
    first_.set_id(id);
    stub.async()->ContainerAttach(&ctx_, this);
    StartWrite(&first_);
    StartRead(&reply_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (ok) StartRead(&reply_);
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard lock(mu_);
    status_ = s;
    done_ = true;
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  grpc::Status Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  void Cancel() { ctx_.TryCancel(); }

 private:
  grpc::ClientContext ctx_;
  gen::ContainerAttachRequest first_;
  gen::ContainerAttachResponse reply_;
  std::mutex mu_;
  grpc::Status status_;
  bool done_ = false;
};

// 2,000 attach streams against a bound of 1,000 open stream calls, the agent in a pids cgroup
// of 300 tasks: those past the bound are refused at once RESOURCE_EXHAUSTED, the open ones
// take no thread, and once they end the agent is as it was.
TEST_F(Streams, OpenStreamsAreBoundedAndRefusedPastTheBound) {
  const std::string pids_root = "/sys/fs/cgroup/pids";
  OW_REQUIRE_OR_SKIP(fs::exists(pids_root + "/cgroup.procs") ? "" : "no pids cgroup hierarchy");
  AgentOptions o;
  o.config_yaml =
      "standalone: true\ngrpc:\n  max-open-streams: 1000\nservices:\n  compute:\n"
      "    directory: " +
      Compute() + "\n";
  o.made_under = {compute_.Path(), images_.Dir()};
  agent_ = std::make_unique<AgentProcess>(o);
  ASSERT_TRUE(agent_->WaitForPort(7331, 60s)) << agent_->Stderr();
  const std::string dir = agent_->ConfigDir();
  stub_ = gen::VuzuvivozService::NewStub(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                                                          ReadFile(dir + "/server-cert.pem"),
                                                          ReadFile(dir + "/server-key.pem")));
  const std::string id = RunContainer("many", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));

  const std::string cgroup = pids_root + "/ow-streams-" + Suffix();
  ASSERT_TRUE(fs::create_directory(cgroup));
  std::ofstream(cgroup + "/pids.max") << "300";
  std::ofstream(cgroup + "/cgroup.procs") << agent_->Pid();
  const int baseline = Threads(agent_->Pid());
  const long baseline_rss = RssKiB(agent_->Pid());
  // What the agent may grow by: grpc's executor grows to two threads a core under a burst of
  // connections and keeps them, so the bound is 32 or that with room for the agent's own, not
  // one a stream.
  const int bound =
      baseline + std::max(32, 2 * static_cast<int>(std::thread::hardware_concurrency()) + 16);

  constexpr int kConnections = 25, kPerConnection = 80;
  std::vector<std::unique_ptr<Stub>> stubs;
  std::vector<std::unique_ptr<OpenAttach>> calls;
  for (int c = 0; c < kConnections; ++c) {
    stubs.push_back(OwnConnection(*agent_));
    for (int i = 0; i < kPerConnection; ++i) {
      calls.push_back(std::make_unique<OpenAttach>(*stubs.back(), id));
    }
  }
  auto refused = [&] {
    int n = 0;
    for (auto& c : calls) n += c->Done() ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return refused() >= 1000; }, 60s));
  const int open_threads = Threads(agent_->Pid());
  const long open_rss = RssKiB(agent_->Pid());
  // Unary calls are still answered at once while they are open.
  std::vector<double> list_ms;
  for (int i = 0; i < 50; ++i) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerListResponse reply;
    const auto t0 = Clock::now();
    EXPECT_TRUE(stub_->ContainerList(&ctx, google::protobuf::Empty(), &reply).ok());
    list_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(list_ms.begin(), list_ms.end());
  std::printf("ContainerList with 1,000 streams open: median %.2f ms, slowest of 50 %.2f ms\n",
              list_ms[25], list_ms.back());
  std::printf("agent RSS: %ld KiB before, %ld KiB with 1,000 streams open (%.1f KiB a stream)\n",
              baseline_rss, open_rss, static_cast<double>(open_rss - baseline_rss) / 1000);
  EXPECT_EQ(Status(id), gen::CONTAINER_STATUS_RUNNING);
  EXPECT_EQ(refused(), 1000);
  for (auto& c : calls) {
    if (!c->Done()) continue;
    EXPECT_EQ(c->Status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_NE(c->Status().error_message().find("too many open stream calls"), std::string::npos)
        << c->Status().error_message();
  }
  std::printf("agent threads: %d before, %d with 1,000 streams open\n", baseline, open_threads);
  EXPECT_LE(open_threads, bound);

  for (auto& c : calls) c->Cancel();
  EXPECT_TRUE(Eventually([&] { return refused() == kConnections * kPerConnection; }, 60s));
  calls.clear();
  stubs.clear();
  // (grpc's own pool may keep a few of the threads it grew meanwhile.)
  EXPECT_TRUE(Eventually([&] { return Threads(agent_->Pid()) <= bound; }, 5s))
      << Threads(agent_->Pid());
  // The freed places serve new calls.
  Attached again(*stub_, id, false);
  EXPECT_FALSE(Eventually([&] { return again.Ended(); }, 1s));

  // Processes exec'd into the container take no thread of the agent either while they run.
  // Over two connections of their own: one connection carries at most 100 streams, and the
  // attach above holds one of them on the first.
  constexpr int kExecs = 100;
  std::vector<std::unique_ptr<Stub>> exec_stubs;
  exec_stubs.push_back(OwnConnection(*agent_));
  exec_stubs.push_back(OwnConnection(*agent_));
  std::vector<std::unique_ptr<grpc::ClientContext>> exec_ctxs;
  std::vector<std::unique_ptr<
      grpc::ClientReaderWriter<gen::ContainerExecRequest, gen::ContainerExecResponse>>>
      execs;
  for (int i = 0; i < kExecs; ++i) {
    exec_ctxs.push_back(std::make_unique<grpc::ClientContext>());
    execs.push_back(exec_stubs[i % 2]->ContainerExec(exec_ctxs.back().get()));
    gen::ContainerExecRequest first;
    first.set_id(id);
    first.set_command("/bin/busybox");
    first.add_arguments("sleep");
    first.add_arguments("1000");
    execs.back()->Write(first);
  }
  EXPECT_TRUE(Eventually([&] { return CgroupProcs(id) >= kExecs + 1; }, 120s)) << CgroupProcs(id);
  const int exec_threads = Threads(agent_->Pid());
  std::printf("agent threads: %d with %d execs running\n", exec_threads, kExecs);
  // A process is in the cgroup a moment before its start's thread (one of up to 32) has
  // finished with it and ended: the running processes hold none.
  EXPECT_TRUE(Eventually([&] { return Threads(agent_->Pid()) <= bound; }, 30s))
      << Threads(agent_->Pid());
  for (auto& c : exec_ctxs) c->TryCancel();
  for (auto& e : execs) e->Finish();
  EXPECT_TRUE(Eventually([&] { return CgroupProcs(id) == 1; }, 60s)) << CgroupProcs(id);

  // Out of the cgroup again before it goes.
  std::ofstream(pids_root + "/cgroup.procs") << agent_->Pid();
  EXPECT_EQ(::rmdir(cgroup.c_str()), 0) << std::strerror(errno);
}

// The lines of each kind a log's records carry, in order ("\r" of a terminal's line ends
// dropped).
std::map<std::string, std::vector<std::string>> KindLines(const std::string& records) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(records);
  for (std::string rec; std::getline(in, rec);) {
    for (const char* kind : {"stdout", "stderr"}) {
      const std::string tag = std::string(" ") + kind + " F ";
      if (size_t f = rec.find(tag); f != std::string::npos) {
        std::string line = rec.substr(f + tag.size());
        if (line.ends_with('\r')) line.pop_back();
        out[kind].push_back(std::move(line));
      }
    }
  }
  return out;
}

// Fifty containers at once, every fifth with a terminal: neither copying their output nor
// waiting for their ends takes a thread of the agent's per container, each log holds every
// line once and in
// order, and a stop right after a burst of output finds the burst and an unterminated last line
// in the log when it returns.
TEST_F(Streams, ManyContainersRelayOnAFewThreadsAndLogWhole) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  constexpr int kContainers = 50, kLines = 200, kBurst = 5000;
  const pid_t agent = agent_->Pid();
  const int baseline = Threads(agent);
  const long baseline_rss = RssKiB(agent);
  // Lines of both kinds, then, told to stop, a burst that the pipe may still hold when the
  // process ends.
  const std::vector<std::string> args = {
      "/bin/sh", "-c",
      "trap '/bin/busybox yes burst | /bin/busybox head -n " + std::to_string(kBurst) +
          "; printf unterminated; exit 0' TERM; i=0; while [ $i -lt " + std::to_string(kLines) +
          " ]; do echo o$i; echo e$i >&2; i=$((i+1)); done; echo ready; "
          "/bin/busybox sleep 1000 & wait"};
  struct Run {
    std::string id;
    bool terminal;
  };
  std::vector<Run> runs;
  for (int i = 0; i < kContainers; ++i) runs.push_back({"many-" + Suffix(), i % 5 == 0});
  ids_.reserve(kContainers);
  for (const Run& r : runs) ids_.push_back(r.id);
  auto in_parallel = [&](const std::function<void(const Run&)>& each) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 5; ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < runs.size();) each(runs[i]);
      });
    }
    for (auto& w : workers) w.join();
  };
  in_parallel([&](const Run& r) {
    auto req = Request(r.id, images_.Busybox(), args);
    nlohmann::json spec = nlohmann::json::parse(req.oci_spec());
    spec["process"]["terminal"] = r.terminal;
    req.set_oci_spec(spec.dump());
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerIDResponse reply;
    auto s = stub_->ContainerRun(&ctx, req, &reply);
    EXPECT_TRUE(s.ok()) << r.id << ": " << s.error_message();
  });
  auto log_of = [&](const Run& r) { return ReadFile(Compute() + "/log/" + r.id); };
  ASSERT_TRUE(Eventually(
      [&] {
        for (const Run& r : runs) {
          if (log_of(r).find(" stdout F ready") == std::string::npos) return false;
        }
        return true;
      },
      120s));
  const int running_threads = Threads(agent);
  const long running_rss = RssKiB(agent);
  std::printf("agent threads: %d before, %d with %d containers running; RSS %ld KiB, %ld KiB\n",
              baseline, running_threads, kContainers, baseline_rss, running_rss);
  EXPECT_LE(running_threads, baseline + 24);

  in_parallel([&](const Run& r) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerStopRequest req;
    req.set_id(r.id);
    req.set_signal(SIGTERM);
    req.set_timeout(30);
    gen::ContainerIDResponse reply;
    auto s = stub_->ContainerStop(&ctx, req, &reply);
    EXPECT_TRUE(s.ok()) << r.id << ": " << s.error_message();
  });
  for (const Run& r : runs) {
    SCOPED_TRACE(r.id + (r.terminal ? " (terminal)" : " (pipes)"));
    auto lines = KindLines(log_of(r));
    std::vector<std::string> out, err;
    for (int i = 0; i < kLines; ++i) {
      out.push_back("o" + std::to_string(i));
      // A terminal carries both kinds as one.
      (r.terminal ? out : err).push_back("e" + std::to_string(i));
    }
    out.push_back("ready");
    out.insert(out.end(), kBurst, "burst");
    out.push_back("unterminated");
    EXPECT_TRUE(lines["stdout"] == out) << lines["stdout"].size() << " stdout lines";
    EXPECT_TRUE(lines["stderr"] == err) << lines["stderr"].size() << " stderr lines";
  }
  EXPECT_TRUE(Eventually([&] { return Threads(agent) <= baseline + 24; }, 30s)) << Threads(agent);
}

// A file system of the test's own on a loop device, frozen on request: writes to it wait until
// it is thawed, as on a disk that stalls.
class FreezableMount {
 public:
  FreezableMount() {
    const std::string image = dir_ / "fs.img";
    std::error_code ec;
    fs::create_directory(Path(), ec);
    ok_ = RunProgram({"/usr/bin/truncate", "-s", "64M", image}).status == 0 &&
          RunProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", image}).status == 0 &&
          RunProgram({"/usr/bin/mount", "-o", "loop", image, Path()}).status == 0;
  }
  ~FreezableMount() {
    Thaw();
    if (ok_) RunProgram({"/usr/bin/umount", Path()});
  }
  bool Ok() const { return ok_; }
  std::string Path() const { return dir_ / "mnt"; }
  bool Freeze() { return frozen_ = RunProgram({"/usr/sbin/fsfreeze", "-f", Path()}).status == 0; }
  void Thaw() {
    if (frozen_) RunProgram({"/usr/sbin/fsfreeze", "-u", Path()});
    frozen_ = false;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
  bool frozen_ = false;
};

size_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// A container whose log write stalls (its log's file system frozen) holds up the output of the
// containers on its relay loop only: the container made next goes on being logged meanwhile,
// and once the file system thaws the stalled log gets every line.
TEST_F(Streams, AStalledLogWriteHoldsNotTheNextContainersOutput) {
  OW_REQUIRE_PROGRAM("/usr/sbin/fsfreeze");
  OW_REQUIRE_PROGRAM("/usr/sbin/mkfs.ext4");
  FreezableMount mount;
  ASSERT_TRUE(mount.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::vector<std::string> ticker = {
      "/bin/sh", "-c",
      "i=0; while true; do echo tick$i; i=$((i+1)); /bin/busybox usleep 20000; done"};
  const std::string stalled = "stalled-" + Suffix();
  const std::string stalled_log = mount.Path() + "/stalled.log";
  {
    auto req = Request(stalled, images_.Busybox(), ticker);
    nlohmann::json spec = nlohmann::json::parse(req.oci_spec());
    spec["annotations"]["com.tavrex.orbweave.log.path"] = stalled_log;
    req.set_oci_spec(spec.dump());
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerIDResponse reply;
    auto s = stub_->ContainerRun(&ctx, req, &reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
    ids_.push_back(stalled);
  }
  const std::string next_log = Compute() + "/log/" + RunContainer("next", ticker);
  ASSERT_TRUE(Eventually([&] { return FileSize(stalled_log) > 0 && FileSize(next_log) > 0; }));

  ASSERT_TRUE(mount.Freeze());
  const size_t stalled_at = FileSize(stalled_log), next_at = FileSize(next_log);
  const size_t stalled_lines = Lines(ReadFile(stalled_log)).size();
  // Fifty more ticks of the next (a second): the stalled one's write has long been waiting.
  const auto start = Clock::now();
  const bool next_went_on =
      Eventually([&] { return FileSize(next_log) >= next_at + 50 * 40; }, 20s, 10ms);
  std::printf("the next container's log with the other's file system frozen: %zu bytes in %.2f s\n",
              FileSize(next_log) - next_at,
              std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_TRUE(next_went_on);
  EXPECT_EQ(FileSize(stalled_log), stalled_at);
  mount.Thaw();

  // Every tick in order, none lost to the stall: also the twenty and more of the second it
  // lasted, which the pipe held.
  ASSERT_TRUE(Eventually([&] { return FileSize(stalled_log) > stalled_at; }));
  StopContainer(stalled);
  const std::vector<std::string> lines = Lines(ReadFile(stalled_log));
  ASSERT_GE(lines.size(), stalled_lines + 20);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], "tick" + std::to_string(i)) << i;
  }
}

// SIGTERM with streams open that read nothing (a follower of a flood, an attach, an exec):
// the agent ends within 15 s and leaves nothing behind.
TEST_F(Streams, StopEndsWithStalledStreamsOpen) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string flood =
      RunContainer("flood", {"/bin/sh", "-c",
                             "/bin/busybox yes y | /bin/busybox head -c 20000000; "
                             "exec /bin/busybox sleep 1000"});
  const std::string quiet = RunContainer("quiet", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] {
    return Status(flood) == gen::CONTAINER_STATUS_RUNNING &&
           Status(quiet) == gen::CONTAINER_STATUS_RUNNING;
  }));
  auto follower_stub = OwnConnection(*agent_);
  grpc::ClientContext follow_ctx;
  gen::ContainerLogRequest r;
  r.set_id(flood);
  r.mutable_show()->set_follow(true);
  auto follower = follower_stub->ContainerLog(&follow_ctx, r);
  auto attach_stub = OwnConnection(*agent_);
  OpenAttach attached(*attach_stub, flood);
  grpc::ClientContext exec_ctx;
  auto exec = stub_->ContainerExec(&exec_ctx);
  gen::ContainerExecRequest first;
  first.set_id(quiet);
  first.set_command("/bin/busybox");
  first.add_arguments("sleep");
  first.add_arguments("1000");
  exec->Write(first);
  // The exec runs once its process is in the container.
  ASSERT_TRUE(Eventually([&] { return CgroupProcs(quiet) >= 2; }));

  const auto start = Clock::now();
  const int code = agent_->Stop(SIGTERM, 60s);
  const auto took = Clock::now() - start;
  EXPECT_EQ(code, 0) << agent_->Stderr();
  std::printf("stop with stalled streams: %.2f s\n", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 15s) << agent_->Stderr();
  for (const auto& id : ids_) EXPECT_LE(CgroupProcs(id), 0) << id;
  // No runtime state, no mount and no loop device of the agent's.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Compute() + "/container", ec)) {
    // (The runtime's own run directory stays, empty.)
    if (e.path().filename() == ".run" && fs::is_empty(e.path())) continue;
    ADD_FAILURE() << "runtime state left: " << e.path();
  }
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find(Compute()), std::string::npos);
  auto loops = RunProgram({"/sbin/losetup", "-a"});
  EXPECT_EQ(loops.out.find(Compute()), std::string::npos) << loops.out;
  agent_.reset();
  follow_ctx.TryCancel();
  follower->Finish();
  attached.Cancel();
  EXPECT_TRUE(Eventually([&] { return attached.Done(); }));
  exec_ctx.TryCancel();
  exec->Finish();
}

TEST(StreamsCluster, BootstrapInfoOnlyInStandaloneMode) {
  OW_REQUIRE_ROOT("needs root");
  TempDir tls_dir, compute;
  auto tls = MakeTLSMaterial(tls_dir.Path());
  ASSERT_FALSE(tls.ca.empty());
  ReservedPort grpc_reserved, http_reserved;
  AgentOptions o;
  o.config_yaml =
      "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_reserved.Port()) +
      "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_reserved.Port()) +
      "\nauthentication:\n  tls:\n    enabled: true\n    cacert: " + tls_dir / "ca.pem" +
      "\n    certificate: " + tls_dir / "cert.pem" + "\n    key: " + tls_dir / "key.pem" +
      "\nservices:\n  compute:\n    enabled: true\n    directory: " + compute / "compute" + "\n";
  AgentProcess agent(o);
  ASSERT_TRUE(agent.WaitForPort(grpc_reserved.Port(), 60s)) << agent.Stderr();
  auto stub = gen::VuzuvivozService::NewStub(
      MutualTLSChannel(grpc_reserved.Port(), tls.ca, tls.cert, tls.key));
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  gen::BootstrapInfoResponse info;
  auto s = stub->BootstrapInfo(&ctx, google::protobuf::Empty(), &info);
  EXPECT_EQ(s.error_message(), "bootstrap is only available in standalone mode");
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Execs whose runtime takes seconds to start them run their starts side by side: 40 at once
// over two containers all end, each with its own exit code, within a few times one alone.
TEST_F(Streams, ExecsOnASlowRuntimeStartTogetherAndEndWithTheirExitCodes) {
  constexpr double kDelay = 4;
  SlowExecRuntime& runtime = runtime_.emplace(kDelay);
  ASSERT_NO_FATAL_FAILURE(StartAgent(runtime.Options()));
  const std::vector<std::string> ids = {RunContainer("slow-a", {"/bin/busybox", "sleep", "1000"}),
                                        RunContainer("slow-b", {"/bin/busybox", "sleep", "1000"})};
  for (const auto& id : ids) {
    ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  }
  auto start = Clock::now();
  ExecResult one = Exec(*stub_, ids[0], {"/bin/sh", "-c", "echo one; exit 7"});
  const auto alone = Clock::now() - start;
  ASSERT_EQ(one.exit_codes, std::vector<int>{7}) << one.status.error_message();
  EXPECT_GE(alone, std::chrono::duration<double>(kDelay));

  constexpr int kExecs = 40;
  std::vector<std::unique_ptr<Stub>> stubs;
  for (int i = 0; i < 4; ++i) stubs.push_back(OwnConnection(*agent_));
  std::vector<ExecResult> results(kExecs);
  std::vector<Clock::duration> took(kExecs);
  std::vector<std::thread> clients;
  start = Clock::now();
  for (int i = 0; i < kExecs; ++i) {
    clients.emplace_back([&, i] {
      results[i] = Exec(
          *stubs[i % stubs.size()], ids[i % ids.size()],
          {"/bin/sh", "-c", "echo " + std::to_string(i) + "; exit " + std::to_string(i % 50 + 1)});
      took[i] = Clock::now() - start;
    });
  }
  for (auto& c : clients) c.join();
  const auto last = *std::max_element(took.begin(), took.end());
  std::printf("one exec %.2f s, %d at once: the last ended after %.2f s (ratio %.2f)\n",
              Seconds(alone), kExecs, Seconds(last), Seconds(last) / Seconds(alone));
  for (int i = 0; i < kExecs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i].status.ok())
        << results[i].status.error_code() << " " << results[i].status.error_message();
    EXPECT_EQ(results[i].out, std::to_string(i) + "\n");
    EXPECT_EQ(results[i].exit_codes, std::vector<int>{i % 50 + 1});
  }
  EXPECT_LE(Seconds(last), 3 * Seconds(alone));
}

// A runtime that never gets an exec going holds that call alone: other execs, into the same
// container and others, go on; the held call's client can leave it.
TEST_F(Streams, AHungExecStartHoldsOnlyItsOwnCall) {
  SlowExecRuntime& runtime = runtime_.emplace(0);
  std::string held, other;
  ASSERT_NO_FATAL_FAILURE(StartHeldAndOther(runtime, held, other));
  grpc::ClientContext held_ctx;
  auto held_call = stub_->ContainerExec(&held_ctx);
  gen::ContainerExecRequest first;
  first.set_id(held);
  first.set_command("/bin/busybox");
  first.add_arguments("true");
  ASSERT_TRUE(held_call->Write(first));
  ASSERT_TRUE(Eventually([&] { return runtime.Held(); }));
  // Execs into the other container while the held one waits, several at once.
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  std::vector<ExecResult> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    clients.emplace_back([&, i] {
      results[i] = Exec(*stub_, other, {"/bin/sh", "-c", "exit " + std::to_string(i + 1)});
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_LT(Clock::now() - start, 20s);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].exit_codes, std::vector<int>{static_cast<int>(i + 1)})
        << results[i].status.error_message();
  }
  EXPECT_TRUE(runtime.Held());
  // The held call's client leaves: its call ends now, not with the runtime.
  const auto cancelled = Clock::now();
  held_ctx.TryCancel();
  gen::ContainerExecResponse reply;
  while (held_call->Read(&reply)) {
  }
  EXPECT_EQ(held_call->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_LT(Clock::now() - cancelled, 5s);
  // Once the runtime comes back, what it started for the call that left is ended.
  runtime.Release();
  EXPECT_TRUE(Eventually([&] { return CgroupProcs(held) == 1; }, 30s));
  ExecResult after = Exec(*stub_, held, {"/bin/sh", "-c", "exit 9"});
  EXPECT_EQ(after.exit_codes, std::vector<int>{9}) << after.status.error_message();
}

// More starts hung in one container than there are start threads: the runtime's waits hold
// none, so another container's exec runs at once, and the hung ones end with their clients.
TEST_F(Streams, HungExecStartsInOneContainerHoldNoOtherContainersExec) {
  SlowExecRuntime& runtime = runtime_.emplace(0);
  std::string held, other;
  ASSERT_NO_FATAL_FAILURE(StartHeldAndOther(runtime, held, other));
  constexpr size_t kHung = 40;
  struct Hung {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<gen::ContainerExecRequest, gen::ContainerExecResponse>>
        call;
  };
  std::vector<Hung> hung(kHung);
  for (auto& h : hung) {
    h.call = stub_->ContainerExec(&h.ctx);
    gen::ContainerExecRequest first;
    first.set_id(held);
    first.set_command("/bin/busybox");
    first.add_arguments("true");
    ASSERT_TRUE(h.call->Write(first));
  }
  ASSERT_TRUE(Eventually([&] { return runtime.HeldRuns() == kHung; }, 60s))
      << runtime.HeldRuns() << " of " << kHung << " held";
  ExecResult beside = Exec(*stub_, other, {"/bin/sh", "-c", "echo first; exit 4"});
  EXPECT_EQ(beside.exit_codes, std::vector<int>{4}) << beside.status.error_message();
  EXPECT_EQ(beside.out, "first\n");
  std::printf("%zu hung exec starts: another container's first output after %.3f s\n", kHung,
              std::chrono::duration<double>(beside.first_output).count());
  EXPECT_LT(beside.first_output, 10s);
  for (auto& h : hung) h.ctx.TryCancel();
  for (auto& h : hung) {
    gen::ContainerExecResponse reply;
    while (h.call->Read(&reply)) {
    }
    EXPECT_EQ(h.call->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // Once the runtime comes back, what it started for the calls that left is ended.
  runtime.Release();
  EXPECT_TRUE(Eventually([&] { return CgroupProcs(held) == 1; }, 60s)) << CgroupProcs(held);
}

// A runtime whose kill hangs holds a stop only for the stop's timeout: then the container's
// processes are killed through its cgroup and the stop answers.
TEST_F(Streams, AHungRuntimeKillHoldsAStopOnlyForItsTimeout) {
  SlowExecRuntime& runtime = runtime_.emplace(0);
  ASSERT_NO_FATAL_FAILURE(StartAgent(runtime.Options()));
  const std::string id = RunContainer("kill", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  ExecResult beside =
      Exec(*stub_, id, {"/bin/sh", "-c", "/bin/busybox sleep 1000 >/dev/null 2>&1 &"});
  ASSERT_EQ(beside.exit_codes, std::vector<int>{0}) << beside.status.error_message();
  ASSERT_EQ(CgroupProcs(id), 2);
  runtime.Hold(id, "kill");
  constexpr auto kTimeout = 3s;
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  gen::ContainerStopRequest r;
  r.set_id(id);
  r.set_timeout(std::chrono::seconds(kTimeout).count());
  gen::ContainerIDResponse reply;
  const auto start = Clock::now();
  auto status = stub_->ContainerStop(&ctx, r, &reply);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(runtime.Held());
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, kTimeout + 20s);
  EXPECT_LE(CgroupProcs(id), 0);
  EXPECT_EQ(Status(id), gen::CONTAINER_STATUS_STOPPED);
  runtime.Release();
}

// Execs racing their container's own end: each either runs (and may be ended with the
// container) or is refused as for a stopped container, never with the runtime's texts.
TEST_F(Streams, ExecsRacingTheirContainersEndAreRefusedAsForAStoppedOne) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  constexpr int kRounds = 4, kClients = 6;
  std::map<std::string, int> outcomes;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = RunContainer("race", {"/bin/busybox", "sleep", "1"});
    std::atomic<bool> stopped{false};
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        // Bounded: the container ends after a second; a few execs more follow its end.
        for (int after = 0, i = 0; after < 3 && i < 400; ++i) {
          ExecResult res = Exec(*stub_, id, {"/bin/busybox", "true"});
          std::string outcome = res.exit_codes.empty() ? res.status.error_message() : "ran";
          if (outcome == "container " + id + " is not running (stopped)") {
            outcome = "not running (stopped)";
            stopped = true;
          }
          if (stopped) ++after;
          std::lock_guard lock(mu);
          ++outcomes[outcome];
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_TRUE(stopped);
  }
  std::string seen;
  for (const auto& [text, count] : outcomes) seen += "\n  " + std::to_string(count) + " " + text;
  for (const auto& [text, count] : outcomes) {
    // An exec that ran may be killed with its container.
    EXPECT_TRUE(text == "ran" || text == "not running (stopped)" || text == "signal: killed")
        << text << seen;
  }
}

// The processes below `pid` (children first found through /proc's parent links).
std::vector<pid_t> Descendants(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string ppid = ProcStatusField(std::stoi(name), "PPid");
    if (!ppid.empty()) children[std::stoi(ppid)].push_back(std::stoi(name));
  }
  std::vector<pid_t> out, next{pid};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      next.push_back(c);
    }
  }
  return out;
}

bool Gone(pid_t pid) {
  const std::string state = ProcStatusField(pid, "State");
  return state.empty() || state[0] == 'Z';
}

// An agent a test starts ends with the test's process, however that ends: here a child of the
// test that started it ends without a word.
TEST_F(Streams, AnAgentEndsWithTheProcessThatStartedIt) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(p[0]);
    AgentOptions o;
    o.config_yaml = "standalone: true\nservices:\n  compute:\n    directory: " + Compute() + "\n";
    auto* agent = new AgentProcess(o);  // never destroyed: the process just ends
    pid_t pid = agent->WaitForPort(7331, 60s) ? agent->Pid() : 0;
    // Its directory too, which this process leaves for the test to remove.
    const std::string root = fs::path(agent->WorkDir()).parent_path().string();
    (void)!::write(p[1], &pid, sizeof pid);
    (void)!::write(p[1], root.data(), root.size());
    _exit(0);
  }
  ::close(p[1]);
  pid_t agent = 0;
  const bool told = ::read(p[0], &agent, sizeof agent) == static_cast<ssize_t>(sizeof agent);
  std::string root;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) root.append(buf, n);
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(told);
  ASSERT_GT(agent, 0) << "the agent did not come up";
  EXPECT_TRUE(Eventually([&] { return Gone(agent); }, 20s)) << ProcStatusField(agent, "State");
  if (root.find("/ow-test-") != std::string::npos && Gone(agent)) fs::remove_all(root);
}

// A fixture that cannot stop its agent removes what the agent made: a started and a created
// container (its init waiting in crun's create), their cgroups and the loop devices of their
// image.
TEST_F(Streams, AFixtureThatKillsItsAgentRemovesItsContainers) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string running = RunContainer("left-running", {"/bin/busybox", "sleep", "1000"});
  const std::string created =
      RunContainer("left-created", {"/bin/busybox", "sleep", "1000"}, Network::kNode, false);
  ASSERT_TRUE(Eventually([&] { return Status(running) == gen::CONTAINER_STATUS_RUNNING; }));
  std::vector<pid_t> made = Descendants(agent_->Pid());
  EXPECT_GE(CgroupProcs(created), 1);
  auto loops = [&] {
    auto listed = RunProgram({"/sbin/losetup", "-a"});
    return listed.out.find(images_.Dir()) != std::string::npos ||
           listed.out.find(compute_.Path()) != std::string::npos;
  };
  EXPECT_TRUE(loops());
  agent_.reset();  // kills the agent
  for (pid_t pid : made) EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 20s)) << pid;
  // (-1: no cgroup of that name in any hierarchy.)
  for (const auto& id : ids_) EXPECT_EQ(CgroupProcs(id), -1) << id;
  EXPECT_TRUE(Eventually([&] { return !loops(); }, 20s)) << RunProgram({"/sbin/losetup", "-a"}).out;
  auto listed = RunProgram({"/usr/bin/crun", "--root", Compute() + "/container", "list", "-q"});
  EXPECT_EQ(listed.out, "");
}

// ---- What the stream calls hold for their clients, and what one connection may open ----

// An attach call that reads nothing until told to drain, on the callback API of the client.
// A hold keeps the call from ending before its drain starts a read: once it has ended, gRPC has
// freed it and a read would use freed memory.
class SilentAttach final
    : public grpc::ClientBidiReactor<gen::ContainerAttachRequest, gen::ContainerAttachResponse> {
 public:
  SilentAttach(Stub& stub, const std::string& id) {
    first_.set_id(id);
    stub.async()->ContainerAttach(&ctx_, this);
    AddHold();
    StartWrite(&first_);
    StartCall();
  }
  ~SilentAttach() {
    ctx_.TryCancel();
    Release();
    Eventually([&] { return Done(); }, 30s);
  }
  // Reads what the client holds, up to the call's end.
  void Drain() {
    if (!held_) return;
    StartRead(&reply_);
    Release();
  }
  void OnReadDone(bool ok) override {
    if (ok) StartRead(&reply_);
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard lock(mu_);
    status_ = s;
    done_ = true;
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  grpc::Status Status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  grpc::ClientContext ctx_;
  gen::ContainerAttachRequest first_;
  gen::ContainerAttachResponse reply_;
  std::mutex mu_;
  grpc::Status status_;
  bool done_ = false;
  bool held_ = true;

  void Release() {
    if (!held_) return;
    held_ = false;
    RemoveHold();
  }
};

// The text of a call cut off for falling behind, with how far.
::testing::AssertionResult CutOff(const grpc::Status& s) {
  if (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      s.error_message().rfind("client too slow: cut off ", 0) == 0 &&
      s.error_message().find(" bytes behind (") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << s.error_code() << " " << s.error_message();
}

// A container that writes 200 MB of 8,000-byte lines once /go exists, then a mark.
std::vector<std::string> FastWriter() {
  return {"/bin/sh", "-c",
          "while [ ! -e /go ]; do /bin/busybox sleep 0.05; done; /bin/busybox yes $(/bin/busybox "
          "head -c 7999 /dev/zero | /bin/busybox tr '\\0' x) | /bin/busybox head -c 200000000; "
          "echo all-written; exec /bin/busybox sleep 1000"};
}

class StreamBudget : public Streams {
 protected:
  void StartWith(const std::string& grpc_settings) {
    AgentOptions o;
    o.config_yaml = "standalone: true\ngrpc:\n" + grpc_settings +
                    "services:\n  compute:\n    directory: " + Compute() + "\n";
    BoundsMemory(o);
    agent_ = std::make_unique<AgentProcess>(o);
    ASSERT_TRUE(agent_->WaitForPort(7331, 60s)) << agent_->Stderr();
    stub_ = OwnConnection(*agent_);
  }
  void Go(const std::string& id) {
    auto r = Exec(*stub_, id, {"/bin/busybox", "touch", "/go"});
    ASSERT_EQ(r.exit_codes, std::vector<int>{0}) << r.status.error_message();
  }
  bool AllWritten(const std::string& id) {
    const std::string log = Compute() + "/log/" + id;
    std::ifstream f(log, std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    if (size < 64) return false;
    std::string tail(64, '\0');
    f.seekg(size - 64);
    f.read(tail.data(), 64);
    return tail.ends_with(" stdout F all-written\n");
  }
};

// 300 attaches that read nothing on a container writing 200 MB fast, with 64 MiB for all streams
// together: the agent holds at most that (and what the open calls cost), every one of them is cut
// off and told so, and the container's output is whole in its log.
TEST_F(StreamBudget, ThreeHundredSilentReadersShareOneBudget) {
  constexpr size_t kBudget = size_t(64) << 20;
  ASSERT_NO_FATAL_FAILURE(StartWith("  max-held-output: " + std::to_string(kBudget) + "\n"));
  const std::string id = RunContainer("budget", FastWriter());
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  constexpr int kConnections = 4, kPerConnection = 75;
  std::vector<std::unique_ptr<Stub>> stubs;
  std::vector<std::unique_ptr<SilentAttach>> calls;
  for (int c = 0; c < kConnections; ++c) {
    stubs.push_back(OwnConnection(*agent_));
    for (int i = 0; i < kPerConnection; ++i) {
      calls.push_back(std::make_unique<SilentAttach>(*stubs.back(), id));
    }
  }
  // Every one is attached once a unary call on its connection is answered after it.
  for (auto& s : stubs) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerListResponse reply;
    ASSERT_TRUE(s->ContainerList(&ctx, google::protobuf::Empty(), &reply).ok());
  }
  // What the open calls cost is not output held.
  const long baseline = RssKiB(agent_->Pid());
  Go(id);
  long peak = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        peak = std::max(peak, RssKiB(agent_->Pid()));
        return AllWritten(id);
      },
      240s, 10ms));
  const long limit = baseline + static_cast<long>((kBudget + (size_t(64) << 20)) >> 10);
  std::printf("agent RSS: %ld KiB with 300 silent attaches open, peak %ld KiB (limit %ld)\n",
              baseline, peak, limit);
  EXPECT_LE(peak, limit);
  for (auto& c : calls) c->Drain();
  ASSERT_TRUE(Eventually(
      [&] { return std::all_of(calls.begin(), calls.end(), [](auto& c) { return c->Done(); }); },
      120s));
  int cut = 0;
  for (auto& c : calls) {
    EXPECT_TRUE(CutOff(c->Status()));
    cut += CutOff(c->Status()) ? 1 : 0;
  }
  EXPECT_EQ(cut, kConnections * kPerConnection);
  // The log has all of it: 200 MB of lines with their records' time and kind.
  EXPECT_GT(fs::file_size(Compute() + "/log/" + id), 200'000'000u);
}

// Readers that keep up get every byte of a container writing 1 MB bursts beside 100 that read
// nothing, on a budget those pass: the silent ones go (they share one backlog, and each holds
// it), the taking ones never, not even in their first burst, when their own transport has not
// yet shown that they take.
TEST_F(StreamBudget, ReadersThatKeepUpGetEveryByteBesideSilentOnes) {
  constexpr size_t kBudget = size_t(16) << 20;
  ASSERT_NO_FATAL_FAILURE(StartWith("  max-held-output: " + std::to_string(kBudget) + "\n"));
  constexpr int kBursts = 12;
  const std::string id = RunContainer(
      "bursts",
      {"/bin/sh", "-c",
       "while [ ! -e /go ]; do /bin/busybox sleep 0.05; done; i=0; while [ $i -lt " +
           std::to_string(kBursts) +
           " ]; do /bin/busybox yes $(/bin/busybox head -c 999 /dev/zero | /bin/busybox tr '\\0' "
           "x) | /bin/busybox head -c 1000000; /bin/busybox sleep 0.3; i=$((i+1)); done; "
           "echo all-written; exec /bin/busybox sleep 1000"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  std::vector<std::unique_ptr<Stub>> stubs;
  std::vector<std::unique_ptr<SilentAttach>> silent;
  for (int c = 0; c < 2; ++c) {
    stubs.push_back(OwnConnection(*agent_, true));
    for (int i = 0; i < 50; ++i) {
      silent.push_back(std::make_unique<SilentAttach>(*stubs.back(), id));
    }
  }
  auto good_stub = OwnConnection(*agent_);
  std::vector<std::unique_ptr<Attached>> good;
  for (int i = 0; i < 2; ++i) good.push_back(std::make_unique<Attached>(*good_stub, id, false));
  // Every one is attached once a unary call on its connection is answered after it.
  stubs.push_back(std::move(good_stub));
  for (auto& st : stubs) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerListResponse reply;
    ASSERT_TRUE(st->ContainerList(&ctx, google::protobuf::Empty(), &reply).ok());
  }
  Go(id);
  const size_t whole = size_t(kBursts) * 1'000'000 + sizeof("all-written\n") - 1;
  EXPECT_TRUE(Eventually(
      [&] {
        return std::all_of(good.begin(), good.end(),
                           [&](auto& g) { return g->Out().size() >= whole || g->Ended(); });
      },
      120s));
  for (auto& g : good) {
    EXPECT_EQ(g->Out().size(), whole);
    EXPECT_FALSE(g->Ended());
  }
  for (auto& c : silent) c->Drain();
  ASSERT_TRUE(Eventually(
      [&] { return std::all_of(silent.begin(), silent.end(), [](auto& c) { return c->Done(); }); },
      120s));
  for (auto& c : silent) EXPECT_TRUE(CutOff(c->Status()));
  EXPECT_EQ(agent_->Stderr().find("client too slow: cut off 0 bytes"), std::string::npos);
}

// A log follower that reads a little and then nothing for longer than an idle connection lasts:
// it is not cut off (it reads the file at its own pace), and what it reads next is every record,
// up to the log's end.
TEST_F(StreamBudget, AFollowerThatStopsReadingGetsEveryRecordOnceItReadsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartWith(""));
  const std::string id = RunContainer("follow", FastWriter());
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  auto follower_stub = OwnConnection(*agent_);
  grpc::ClientContext ctx;
  gen::ContainerLogRequest r;
  r.set_id(id);
  r.mutable_show()->set_follow(true);
  auto reader = follower_stub->ContainerLog(&ctx, r);
  // It has joined once a unary call on its connection is answered after it.
  {
    grpc::ClientContext list_ctx;
    SetDeadline(list_ctx);
    gen::ContainerListResponse reply;
    ASSERT_TRUE(follower_stub->ContainerList(&list_ctx, google::protobuf::Empty(), &reply).ok());
  }
  Go(id);
  size_t read = 0;
  gen::ContainerLogResponse m;
  while (read < (size_t(1) << 20) && reader->Read(&m)) read += m.output().size();
  ASSERT_GE(read, size_t(1) << 20);
  // The whole output is written while it reads nothing, and it is still not cut off ...
  ASSERT_TRUE(Eventually([&] { return AllWritten(id); }, 120s));
  // ... past the time after which an idle connection is closed.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(agent_->Stderr().find("client too slow"), std::string::npos);
  StopContainer(id);
  while (reader->Read(&m)) read += m.output().size();
  const grpc::Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(read, fs::file_size(Compute() + "/log/" + id));
  EXPECT_GT(read, size_t(200'000'000));
}

// HTTP/2 written by hand over mutual TLS: a connection whose client never acknowledges the
// agent's settings, so that grpc holds it to no stream limit.
class UnacknowledgedConnection {
 public:
  static constexpr uint8_t kHeaders = 1, kSettings = 4, kEndStream = 0x1, kEndHeaders = 0x4;

  explicit UnacknowledgedConnection(const std::string& dir) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof(kAlpn));
    if (SSL_CTX_use_certificate_file(ctx_, (dir + "/server-cert.pem").c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/server-key.pem").c_str(), SSL_FILETYPE_PEM) !=
            1) {
      return;
    }
    fd_ = DialLoopback(7331);
    if (fd_ < 0) return;
    timeval step{0, 200'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof(step));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const auto deadline = Clock::now() + 30s;
    while (SSL_connect(ssl_) != 1) {
      if (Clock::now() > deadline) return;
    }
    ready_ = Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(kSettings, 0, 0, ""));
  }
  ~UnacknowledgedConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ready() const { return ready_; }

  // Opens stream `stream` of a call of `path` and sends no message on it.
  bool Open(uint32_t stream, const std::string& path) {
    std::string block;
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                          {":scheme", "https"},
                                                          {":path", path},
                                                          {":authority", "localhost"},
                                                          {"content-type", "application/grpc"},
                                                          {"te", "trailers"}}) {
      // A literal field without indexing, with a new name (every length below 127).
      block += '\0';
      block += static_cast<char>(name.size());
      block += name;
      block += static_cast<char>(value.size());
      block += value;
    }
    return Write(Frame(kHeaders, kEndHeaders, stream, block));
  }

  // Reads what came until `deadline`: the streams the agent ended, and every header block.
  void ReadUntil(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      char buf[16384];
      const int r = SSL_read(ssl_, buf, sizeof(buf));
      if (r > 0) {
        in_.append(buf, r);
        Parse();
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
    }
  }
  const std::set<uint32_t>& Ended() const { return ended_; }
  const std::string& HeaderBlocks() const { return blocks_; }

 private:
  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view body) {
    std::string f;
    const uint32_t n = body.size();
    for (int shift : {16, 8, 0}) f += static_cast<char>((n >> shift) & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
    f.append(body);
    return f;
  }
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }
  void Parse() {
    while (in_.size() >= 9) {
      const size_t n =
          (size_t(uint8_t(in_[0])) << 16) | (size_t(uint8_t(in_[1])) << 8) | uint8_t(in_[2]);
      if (in_.size() < 9 + n) return;
      const uint8_t type = in_[3], flags = in_[4];
      const uint32_t stream =
          ((uint32_t(uint8_t(in_[5])) << 24) | (uint32_t(uint8_t(in_[6])) << 16) |
           (uint32_t(uint8_t(in_[7])) << 8) | uint8_t(in_[8])) &
          0x7fffffff;
      if (type == kHeaders) {
        blocks_.append(in_, 9, n);
        if (flags & kEndStream) ended_.insert(stream);
      }
      in_.erase(0, 9 + n);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ready_ = false;
  std::string in_, blocks_;
  std::set<uint32_t> ended_;
};

// 200 attach streams without a message on one connection that never acknowledges the agent's
// settings, against 150 stream calls for the agent: the connection gets the 100 it was told it
// may open, the rest are refused at once, and another client's attach is served meanwhile.
TEST_F(StreamBudget, OneConnectionTakesNoMoreThanItsShareOfStreamCalls) {
  ASSERT_NO_FATAL_FAILURE(StartWith("  max-open-streams: 150\n"));
  const std::string id = RunContainer(
      "share", {"/bin/sh", "-c", "while true; do echo tick; /bin/busybox sleep 0.1; done"});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  UnacknowledgedConnection raw(agent_->ConfigDir());
  ASSERT_TRUE(raw.Ready());
  for (uint32_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(raw.Open(1 + 2 * i, "/orbweave.api.v1.VuzuvivozService/ContainerAttach"));
  }
  const auto deadline = Clock::now() + 60s;
  while (raw.Ended().size() < 100 && Clock::now() < deadline) {
    raw.ReadUntil(Clock::now() + 200ms);
  }
  EXPECT_EQ(raw.Ended().size(), 100u);
  EXPECT_NE(raw.HeaderBlocks().find("too many open stream calls"), std::string::npos);
  // Another client attaches and is served while the 100 are held.
  {
    Attached other(*stub_, id, false);
    EXPECT_TRUE(Eventually([&] { return other.Has("tick"); }, 30s));
    EXPECT_FALSE(other.Ended());
  }
  raw.ReadUntil(Clock::now() + 500ms);
  EXPECT_EQ(raw.Ended().size(), 100u) << "the held streams are not ended";
}

// A client of an exec or an attach on a connection of its own whose transport takes only what it
// reads (a client behind a slow link), reading the call's output at a rate (0: nothing, until
// it is told to drain); its bytes, exit codes and end are counted on a thread of its own.
template <class Req, class Reply>
class PacedReader {
 public:
  using Open = std::function<std::unique_ptr<grpc::ClientReaderWriter<Req, Reply>>(
      Stub&, grpc::ClientContext*)>;
  PacedReader(const AgentProcess& agent, const Req& first, double bytes_per_second, Open open)
      : stub_(OwnConnection(agent, true)), rate_(bytes_per_second) {
    SetDeadline(ctx_, 300s);
    stream_ = open(*stub_, &ctx_);
    stream_->Write(first);
    thread_ = std::thread([this] { Run(); });
  }
  ~PacedReader() {
    stop_ = true;
    ctx_.TryCancel();
    thread_.join();
  }
  // From now on it reads as fast as it can.
  void Drain() { rate_ = 0, drain_ = true; }
  size_t Bytes() const { return bytes_; }
  bool Ended() const { return ended_; }
  Stub& Connection() { return *stub_; }
  std::vector<int> ExitCodes() {
    std::lock_guard lock(mu_);
    return exit_codes_;
  }
  grpc::Status Status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  void Run() {
    const auto started = Clock::now();
    Reply m;
    for (;;) {
      // (Pacing: the reader's own rate, not a wait for the agent.)
      while (!drain_ && rate_ == 0 && !stop_) std::this_thread::sleep_for(10ms);
      if (!stream_->Read(&m)) break;
      bytes_ += m.output().size() + m.error().size();
      if constexpr (std::is_same_v<Reply, gen::ContainerExecResponse>) {
        if (m.stream_case() == gen::ContainerExecResponse::kExitCode) {
          std::lock_guard lock(mu_);
          exit_codes_.push_back(m.exit_code());
        }
      }
      if (!drain_ && rate_ > 0) {
        std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(
                                                        double(bytes_.load()) / rate_)));
      }
    }
    grpc::Status s = stream_->Finish();
    std::lock_guard lock(mu_);
    status_ = std::move(s);
    ended_ = true;
  }

  std::unique_ptr<Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<Req, Reply>> stream_;
  std::atomic<double> rate_;
  std::atomic<bool> drain_{false}, stop_{false};
  std::atomic<size_t> bytes_{0};
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::vector<int> exit_codes_;
  grpc::Status status_;
  std::thread thread_;
};

using ExecReader = PacedReader<gen::ContainerExecRequest, gen::ContainerExecResponse>;
using AttachReader = PacedReader<gen::ContainerAttachRequest, gen::ContainerAttachResponse>;

std::unique_ptr<ExecReader> PacedExec(const AgentProcess& agent, const std::string& id,
                                      const std::string& script, double rate) {
  gen::ContainerExecRequest first;
  first.set_id(id);
  first.set_command("/bin/sh");
  first.add_arguments("-c");
  first.add_arguments(script);
  return std::make_unique<ExecReader>(agent, first, rate, [](Stub& s, grpc::ClientContext* c) {
    return s.ContainerExec(c);
  });
}

std::unique_ptr<AttachReader> PacedAttach(const AgentProcess& agent, const std::string& id,
                                          double rate) {
  gen::ContainerAttachRequest first;
  first.set_id(id);
  return std::make_unique<AttachReader>(agent, first, rate, [](Stub& s, grpc::ClientContext* c) {
    return s.ContainerAttach(c);
  });
}

// `bytes` of 100-byte lines at full speed.
std::string Burst(size_t bytes) {
  return "/bin/busybox yes " + std::string(99, 'y') + " | /bin/busybox head -c " +
         std::to_string(bytes);
}

// Waits until every call on `stub`'s connections opened before it is taken (a unary call answered
// after them).
void Answered(Stub& stub) {
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  gen::ContainerListResponse reply;
  ASSERT_TRUE(stub.ContainerList(&ctx, google::protobuf::Empty(), &reply).ok());
}

constexpr size_t kDefaultBudget = size_t(256) << 20;
const std::string kDefaultBudgetSetting =
    "  max-held-output: " + std::to_string(kDefaultBudget) + "\n";

// Clients behind slow links read a 20 MB burst at 0.2, 1 and 2 MB/s, of an exec and of an
// attach, all at once: each gets every byte and the end (an exec its exit code); none is cut
// for reading slowly, the exec's process waiting for its client instead.
TEST_F(StreamBudget, SlowReadersOfABurstGetEveryByteAndTheEnd) {
  ASSERT_NO_FATAL_FAILURE(StartWith(kDefaultBudgetSetting));
  constexpr size_t kBytes = 20'000'000;
  const std::string burst = RunContainer(
      "burst", {"/bin/sh", "-c",
                "while [ ! -e /go ]; do /bin/busybox sleep 0.05; done; " + Burst(kBytes)});
  const std::string host = RunContainer("host", {"/bin/busybox", "sleep", "1000"});
  for (const auto& id : {burst, host}) {
    ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  }
  const double rates[] = {0.2e6, 1e6, 2e6};
  std::vector<std::unique_ptr<AttachReader>> attaches;
  std::vector<std::unique_ptr<ExecReader>> execs;
  for (double rate : rates) {
    attaches.push_back(PacedAttach(*agent_, burst, rate));
    execs.push_back(PacedExec(*agent_, host, Burst(kBytes) + "; exit 3", rate));
  }
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(execs.begin(), execs.end(), [](auto& e) { return e->Bytes() > 0; });
  }));
  for (auto& a : attaches) ASSERT_NO_FATAL_FAILURE(Answered(a->Connection()));
  Go(burst);
  auto all_ended = [&] {
    return std::all_of(execs.begin(), execs.end(), [](auto& e) { return e->Ended(); }) &&
           std::all_of(attaches.begin(), attaches.end(), [](auto& a) { return a->Ended(); });
  };
  ASSERT_TRUE(Eventually(all_ended, 200s, 100ms));
  for (size_t i = 0; i < std::size(rates); ++i) {
    SCOPED_TRACE(rates[i]);
    EXPECT_TRUE(execs[i]->Status().ok()) << execs[i]->Status().error_message();
    EXPECT_EQ(execs[i]->Bytes(), kBytes);
    EXPECT_EQ(execs[i]->ExitCodes(), std::vector<int>{3});
    EXPECT_TRUE(attaches[i]->Status().ok()) << attaches[i]->Status().error_message();
    EXPECT_EQ(attaches[i]->Bytes(), kBytes);
  }
}

// 50 attaches reading at 100 kB/s when a container that wrote a 20 MB burst ends: they hold its
// output once, not a copy each, so the agent stays within the budget; none is cut for it.
TEST_F(StreamBudget, SlowAttachesAtTheEndOfTheProcessHoldItsOutputOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWith(kDefaultBudgetSetting));
  const std::string id = RunContainer(
      "ending", {"/bin/sh", "-c",
                 "while [ ! -e /go ]; do /bin/busybox sleep 0.05; done; " + Burst(20'000'000)});
  ASSERT_TRUE(Eventually([&] { return Status(id) == gen::CONTAINER_STATUS_RUNNING; }));
  std::vector<std::unique_ptr<AttachReader>> attaches;
  for (int i = 0; i < 50; ++i) attaches.push_back(PacedAttach(*agent_, id, 100e3));
  for (auto& a : attaches) ASSERT_NO_FATAL_FAILURE(Answered(a->Connection()));
  const long baseline = RssKiB(agent_->Pid());
  Go(id);
  long peak = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        peak = std::max(peak, RssKiB(agent_->Pid()));
        return Status(id) != gen::CONTAINER_STATUS_RUNNING;
      },
      60s, 10ms));
  // Past the end, while they read what it left.
  const auto ended = Clock::now();
  while (Clock::now() - ended < 6s) {
    peak = std::max(peak, RssKiB(agent_->Pid()));
    std::this_thread::sleep_for(10ms);
  }
  const long limit = baseline + static_cast<long>((kDefaultBudget + (size_t(64) << 20)) >> 10);
  std::printf("agent RSS: %ld KiB with 50 slow attaches, peak %ld KiB at the end (limit %ld)\n",
              baseline, peak, limit);
  EXPECT_LE(peak, limit);
  for (auto& a : attaches) {
    EXPECT_FALSE(a->Ended()) << a->Status().error_message();
    EXPECT_GT(a->Bytes(), 0u);
  }
}

// 40 execs each writing 1 MB and then 40 MB at full speed, half of them to clients reading
// 200 kB/s and half to clients reading nothing: their processes wait for their clients, the
// agent stays within the budget, the silent ones are cut off and the slow ones read on.
TEST_F(StreamBudget, BurstingExecsWaitForTheirClientsWithinTheBudget) {
  ASSERT_NO_FATAL_FAILURE(StartWith(kDefaultBudgetSetting));
  const std::string host = RunContainer("host", {"/bin/busybox", "sleep", "1000"});
  ASSERT_TRUE(Eventually([&] { return Status(host) == gen::CONTAINER_STATUS_RUNNING; }));
  const long baseline = RssKiB(agent_->Pid());
  const std::string script =
      Burst(1'000'000) + "; /bin/busybox sleep 0.5; " + Burst(40'000'000) + "; exit 0";
  std::vector<std::unique_ptr<ExecReader>> slow, silent;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(PacedExec(*agent_, host, script, 200e3));
    silent.push_back(PacedExec(*agent_, host, script, 0));
  }
  long peak = 0;
  const auto started = Clock::now();
  while (Clock::now() - started < 12s) {
    peak = std::max(peak, RssKiB(agent_->Pid()));
    std::this_thread::sleep_for(10ms);
  }
  const long limit = baseline + static_cast<long>((kDefaultBudget + (size_t(64) << 20)) >> 10);
  std::printf("agent RSS: %ld KiB before 40 bursting execs, peak %ld KiB (limit %ld)\n", baseline,
              peak, limit);
  EXPECT_LE(peak, limit);
  for (auto& e : slow) {
    EXPECT_FALSE(e->Ended()) << e->Status().error_message();
    EXPECT_GT(e->Bytes(), 1'000'000u);
  }
  for (auto& e : silent) e->Drain();
  ASSERT_TRUE(Eventually(
      [&] { return std::all_of(silent.begin(), silent.end(), [](auto& e) { return e->Ended(); }); },
      60s));
  for (auto& e : silent) {
    EXPECT_TRUE(CutOff(e->Status()));
    EXPECT_TRUE(e->ExitCodes().empty());
  }
}

}  // namespace
}  // namespace ow::testing
