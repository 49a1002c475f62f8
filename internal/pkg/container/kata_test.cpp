// Virtual-machine containers against a stand-in kata-runtime that records its calls and
// plays the runtime's side with plain processes: the exact command lines, the bundle it is
// given, the relay of output, input and terminals, statistics, stops, deletes and what is
// left afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/pkg/container/container.h"
#include "lib/ocirt/child.h"
#include "tests/support/container_testing.h"
#include "tests/support/queued_writer_testing.h"
#include "tests/support/rootfs_testing.h"
#include "tests/support/testing.h"

namespace ow::container {
namespace {

// A call's result for gtest, with its failure text.
::testing::AssertionResult Succeeded(const Result<>& r) {
  // Asserting on a bare Result would only say that it was false; this adds the error text to the
  // test output.
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Text();
}

namespace fs = std::filesystem;
namespace v1 = orbweave::api::v1;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Returns everything read, whether or not `want` turned up, so callers search the result again and
// can print it. The whole text is searched each round, which finds a match split over two reads.
std::string ReadUntil(int fd, const std::string& want, std::chrono::milliseconds limit = 20s) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop recheck its deadline while the descriptor stays
    // silent; an interrupted poll is simply tried again.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A network namespace of the test's own, held by a descriptor.
UniqueFd NewNetworkNamespace() {
  UniqueFd fd;
  // unshare moves only the calling thread, so a short-lived thread enters the new namespace and
  // the test stays in its own. The open descriptor keeps the namespace alive after that thread is
  // gone. If unshare or open fails, the result is empty.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) == 0)
      fd.Reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  }).join();
  return fd;
}

// The stand-in installed as "kata-runtime" in a directory put first on the search path the
// factory is given.
class StandIn {
 public:
  explicit StandIn(const ow::testing::TempDir& dir) : bin_(dir / "bin") {
    ::chmod(dir.Path().c_str(), 0755);  // the capability check runs as user 1
    fs::create_directories(bin_);
    fs::copy_file(OW_KATA_STANDIN, bin_ + "/kata-runtime");
    ::chmod((bin_ + "/kata-runtime").c_str(), 0755);
    // Created ahead of time and writable by everyone, since calls are recorded under different
    // users. The fchmod that follows is needed because the umask may trim the mode passed to open.
    UniqueFd calls(::open((bin_ + "/calls").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    ::fchmod(calls.Get(), 0666);
  }
  // Where the factory looks kata-runtime up: the stand-in first.
  std::string SearchPath() const { return bin_ + ":" + lib::ocirt::KataSearchPath(); }

  struct Call {
    Args args;
    int uid, gid;
  };
  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    // The record holds one JSON object per line, in the order of the calls.
    std::istringstream in(ow::testing::ReadFile(bin_ + "/calls"));
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      calls.push_back({j["args"].get<Args>(), j["uid"].get<int>(), j["gid"].get<int>()});
    }
    return calls;
  }
  // The argument vectors, without those of "state" and "kata-check" when `all` is clear.
  std::vector<Args> Commands(bool all = false) const {
    std::vector<Args> out;
    for (auto& c : Calls()) {
      // The capability check runs once per process, so whether it appears here depends on which
      // test came first; leaving it out keeps the expected lists stable.
      bool quiet = !c.args.empty() && (c.args[0] == "state" || c.args[0] == "kata-check");
      if (all || !quiet) out.push_back(c.args);
    }
    return out;
  }
  // Makes the subcommand `sub` fail with `text` as its output until Heal removes the file.
  void Fail(const std::string& sub, const std::string& text) const {
    std::ofstream(bin_ + "/fail-" + sub) << text;
  }
  void Heal(const std::string& sub) const { fs::remove(bin_ + "/fail-" + sub); }
  // Overrides the status that "state" reports, for every container, until ClearStatus.
  void ForceStatus(const std::string& status) const { std::ofstream(bin_ + "/status") << status; }
  void ClearStatus() const { fs::remove(bin_ + "/status"); }
  // What the stand-in still keeps for containers.
  bool StateEmpty() const {
    // The error_code overloads keep a missing directory from throwing; it counts as empty.
    std::error_code ec;
    return !fs::exists(bin_ + "/state", ec) || fs::is_empty(bin_ + "/state", ec);
  }

 private:
  std::string bin_;
};

class KataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root");
    OW_REQUIRE_PROGRAM("/usr/bin/crun");
    // Create adopts an init process that is not this process's direct child, so the test has to
    // take the agent's part as reaper before any container exists.
    ASSERT_TRUE(lib::ocirt::StartReaper());
    stand_in_ = std::make_unique<StandIn>(dir_);
    bundle_dir_ = dir_ / "bundles";
    sockets_ = dir_ / "sock";
    fs::create_directories(sockets_);
    ::chmod(sockets_.c_str(), 0700);
    auto store = persistence::NewStore(dir_.Path(), "state");
    ASSERT_TRUE(store);
    states_ = std::make_unique<StateManager>(std::move(*store), nullptr);
    auto factory =
        Factory::New(dir_ / "container", states_.get(), {bundle_dir_}, stand_in_->SearchPath());
    ASSERT_TRUE(factory) << factory.error().Text();
    factory_ = std::move(*factory);
    processes_ = std::make_unique<ProcessManager>(factory_.get());
    // The pid separates test processes running at the same time, and the test's name separates
    // tests within one process.
    id_ = "vm-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // This also runs after a skipped or half-finished SetUp, hence the null checks.
  void TearDown() override {
    if (stand_in_) {
      stand_in_->ClearStatus();
      for (const char* sub : {"delete", "kill"}) stand_in_->Heal(sub);
    }
    if (factory_) {
      for (auto& c : made_) {
        // A process still known to the manager is killed before its container is deleted. Results
        // are ignored because a test may have done either already.
        if (processes_->HasContainerProcess(c->ID())) {
          (void)processes_->StopContainerProcess(*c, SIGKILL, 10s);
        }
        (void)factory_->DeleteContainer(*c);
      }
    }
    // The process manager holds a plain pointer to the factory, so it has to go first. The state
    // manager, which the factory points to, lives on as a member until the fixture is destroyed.
    processes_.reset();
    factory_.reset();
    stand_in_.reset();
  }

  std::string Bundle() {
    std::string b = bundle_dir_ + "/" + id_;
    fs::create_directories(b);
    // A missing busybox is recorded as a failure but does not stop the helper, which still returns
    // the path.
    if (!testing::MakeBusyboxRootfs(b)) ADD_FAILURE() << "busybox-static missing";
    return b;
  }

  // A placed machine, deleted at the end of the test unless the test did.
  Result<std::shared_ptr<Container>> Create(specs::Spec spec) {
    // Uses bundle_ as it stands, so it must be set beforehand: Make does that, and a test calling
    // Create directly does it itself.
    auto c =
        testing::CreateContainer(*factory_, {id_}, std::move(spec), bundle_, RuntimeKind::kKata);
    if (c) made_.push_back(*c);
    return c;
  }

  // A created machine with a relay (pipes or a terminal) whose output reaches `out`.
  std::shared_ptr<Container> Make(specs::Spec spec, int out_fd,
                                  std::shared_ptr<iostream::StreamHandler>* handler_out) {
    bundle_ = Bundle();
    // KataContainer::Create takes the parent of this path as the bundle, which leads back to
    // bundle_, the value CreateArgs expects after "--bundle".
    spec.root->path = bundle_ + "/rootfs";
    auto c = Create(std::move(spec));
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    *handler_out = NewHandler((*c)->Spec().process->terminal, out_fd);
    auto created = processes_->CreateContainerProcess(*c, *handler_out);
    // A failure here is recorded, yet the container is still returned, so the caller's null check
    // only covers a failed Create.
    EXPECT_TRUE(created) << created.error().Text();
    return *c;
  }

  std::shared_ptr<iostream::StreamHandler> NewHandler(bool terminal, int out_fd) {
    auto handler = iostream::StreamHandler::New(
        terminal ? iostream::NewTerminalHandlerType(sockets_) : iostream::NewPipeHandlerType());
    EXPECT_TRUE(handler);
    std::shared_ptr<iostream::StreamHandler> h = std::move(*handler);
    // The writer gets its own duplicate, numbered 3 or higher to stay clear of the standard
    // streams, so the test and the handler can close theirs independently.
    h->Add(iostream::NewStream(std::make_shared<::ow::testing::QueuedWriter>(
                                   UniqueFd(::fcntl(out_fd, F_DUPFD_CLOEXEC, 3)), 1 << 20),
                               nullptr));
    return h;
  }

  std::vector<std::string> Global() const {
    // The flag depends on the cgroup driver the factory chose on this host, so the expectation
    // asks the factory instead of fixing it. The tests expect it on "create" alone.
    return factory_->UseSystemdCgroup() ? Args{"--systemd-cgroup"} : Args{};
  }

  // The command line "create" should have, for example {"create", "--bundle", bundle_, id_}
  // without systemd cgroups or a terminal.
  Args CreateArgs(const std::string& console = "") const {
    Args args = Global();
    args.insert(args.end(), {"create", "--bundle", bundle_});
    if (!console.empty()) args.insert(args.end(), {"--console-socket", console});
    args.push_back(id_);
    return args;
  }

  // Members are destroyed in reverse order, so the directory declared first is removed last, after
  // everything that keeps files in it.
  ow::testing::TempDir dir_;
  testing::CgroupParentsCleanup cgroup_parents_;
  std::unique_ptr<StandIn> stand_in_;
  std::string bundle_dir_, sockets_, bundle_, id_;
  std::unique_ptr<StateManager> states_;
  std::unique_ptr<Factory> factory_;
  std::vector<std::shared_ptr<Container>> made_;  // by Create
  std::unique_ptr<ProcessManager> processes_;
};

// The test keeps the write end open itself, so a reader sees no end of file when the container
// stops; ReadUntil then ends on a match or at its deadline.
struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r.Reset(p[0]);
    w.Reset(p[1]);
  }
};

TEST_F(KataTest, LifecycleRunsTheRuntimeWithExactCommandLines) {
  UniqueFd netns = NewNetworkNamespace();
  ASSERT_TRUE(netns);
  // The namespace has no name in the file system, so it is reached through this process's
  // descriptor. The pid is spelled out because "/proc/self" would mean a different process to
  // whoever opens the path.
  const std::string netns_path =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(netns.Get());
  // Each output marks a stage: "started" shows that the process runs, "got-" that input reached
  // it. The final exec keeps the init pid but turns it into sleep, which SIGTERM then ends.
  auto spec = testing::BaseSpec(
      "", {"sh", "-c", "echo started; read line; echo got-$line; exec sleep 100"});
  spec.linux->namespaces.push_back({"network", netns_path});
  spec.linux->resources.emplace();
  spec.linux->resources->cpu.emplace();
  spec.linux->resources->cpu->cpus = "0,1,2,3";
  spec.linux->resources->memory.emplace();
  // 2 GiB, chosen with the four CPUs above so that both annotations differ from their defaults:
  // "4" and "2048" instead of "1" and "1024".
  spec.linux->resources->memory->limit = int64_t{2} << 30;
  Pipe out;
  std::shared_ptr<iostream::StreamHandler> h;
  auto c = Make(spec, out.w.Get(), &h);
  ASSERT_TRUE(c);
  // Shows that the factory chose this runtime; the remaining checks would mean little against
  // another one.
  EXPECT_NE(dynamic_cast<KataContainer*>(&c->Runtime()), nullptr);

  // The bundle the runtime was given: the annotations, the cgroup and the namespace.
  auto config = nlohmann::json::parse(ow::testing::ReadFile(bundle_ + "/config.json"));
  const auto& annotations = config["annotations"];
  EXPECT_EQ(annotations["io.katacontainers.config.hypervisor.shared_fs"], "virtio-9p");
  EXPECT_EQ(annotations["io.katacontainers.config.runtime.sandbox_cgroup_only"], "true");
  EXPECT_EQ(annotations["io.katacontainers.config.runtime.disable_guest_seccomp"], "false");
  EXPECT_EQ(annotations["io.katacontainers.config.hypervisor.default_vcpus"], "4");
  EXPECT_EQ(annotations["io.katacontainers.config.hypervisor.default_memory"], "2048");
  EXPECT_EQ(config["linux"]["cgroupsPath"], CgroupsPath({id_}, factory_->UseSystemdCgroup(), ""));
  bool has_netns = false;
  for (const auto& ns : config["linux"]["namespaces"]) {
    // The list may hold other namespaces too, so one exact match of type and path is enough.
    has_netns |= ns["type"] == "network" && ns["path"] == netns_path;
  }
  EXPECT_TRUE(has_netns) << config["linux"]["namespaces"].dump();

  auto record = states_->Get(id_);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)->status(), v1::CONTAINER_STATUS_CREATED);
  EXPECT_GT((*record)->pid(), 0);
  EXPECT_EQ((*record)->annotations().at("io.katacontainers.config.hypervisor.default_vcpus"), "4");
  auto state = c->Runtime().State();
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->status, RuntimeStatus::kCreated);
  // The stored record and the runtime have to agree on the init pid, as the record's comes from
  // the adopted child.
  EXPECT_EQ(state->pid, (*record)->pid());

  ASSERT_TRUE(Succeeded(processes_->StartContainerProcess(*c)));
  EXPECT_NE(ReadUntil(out.r.Get(), "started").find("started"), std::string::npos);
  ASSERT_TRUE(h->Input("hello\n"));
  EXPECT_NE(ReadUntil(out.r.Get(), "got-hello").find("got-hello"), std::string::npos);
  state = c->Runtime().State();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, RuntimeStatus::kRunning);
  // A status outside the three accepted ones, to reach State's failure branch. It is cleared again
  // below so that later queries get the real state.
  stand_in_->ForceStatus("paused");
  auto unknown = c->Runtime().State();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown status");
  stand_in_->ClearStatus();

  // A process exec'd into the machine: its own output and exit status.
  Pipe exec_out;
  specs::Process process;
  process.args = {"sh", "-c", "echo from-exec; exit 3"};
  auto exec = ExecProcess::Start(*c, process, NewHandler(false, exec_out.w.Get()));
  ASSERT_TRUE(exec) << exec.error().Text();
  auto exit = (*exec)->Wait();
  ASSERT_TRUE(exit) << exit.error().Text();
  // The code comes from the "exec" command itself, which ends with the status of the process it
  // ran.
  EXPECT_EQ(exit->code, 3);
  EXPECT_NE(ReadUntil(exec_out.r.Get(), "from-exec").find("from-exec"), std::string::npos);

  v1::ContainerStatResponse stats;
  ASSERT_TRUE(c->Runtime().Stats(stats));
  EXPECT_EQ(stats.cpu_stats().cpu_usage().total_usage(), 1000u);
  EXPECT_EQ(stats.memory_stats().usage().limit(), 1073741824u);
  EXPECT_EQ(stats.blkio_stats().io_service_bytes_recursive_size(), 2);
  EXPECT_EQ(stats.hugetlb_stats().at("2MB").max_usage(), 2u);

  // Teardown: the stop signal to every process of the machine, then delete.
  const pid_t init = (*record)->pid();
  ASSERT_TRUE(processes_->StopContainerProcess(*c, SIGTERM, 20s));
  record = states_->Get(id_);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)->status(), v1::CONTAINER_STATUS_STOPPED);
  // InitExit replaces the code by -1 for a death by signal and leaves the description alone.
  EXPECT_EQ((*record)->exit_status().exit_code(), -1);
  EXPECT_EQ((*record)->exit_status().exit_desc(), "signal: terminated");
  ASSERT_TRUE(factory_->DeleteContainer(*c));
  EXPECT_TRUE(c->Deleted());
  // Signal 0 only probes for the process. It would still succeed on a zombie, so this failing
  // shows that init was reaped as well as ended.
  EXPECT_NE(::kill(init, 0), 0);
  EXPECT_TRUE(stand_in_->StateEmpty());

  Args create = CreateArgs();
  // The whole list is compared, so an extra or repeated command fails the test just as a wrong
  // argument does.
  EXPECT_EQ(stand_in_->Commands(),
            (std::vector<Args>{create,
                               {"start", id_},
                               {"exec", id_, "sh", "-c", "echo from-exec; exit 3"},
                               {"events", "--stats", id_},
                               {"kill", "--all", id_, "SIGTERM"},
                               {"delete", id_}}));
  // The init pid is read back right after create.
  auto all = stand_in_->Commands(true);
  auto at = std::find(all.begin(), all.end(), create);
  ASSERT_NE(at, all.end());
  // Makes sure that a call follows "create" before it is read.
  ASSERT_NE(at + 1, all.end());
  EXPECT_EQ(*(at + 1), (Args{"state", id_}));
}

TEST_F(KataTest, TerminalsPassThroughAForwarderOnlyRootReaches) {
  auto spec = testing::BaseSpec("", {"sh"});
  spec.process->terminal = true;
  Pipe out;
  std::shared_ptr<iostream::StreamHandler> h;
  auto c = Make(spec, out.w.Get(), &h);
  ASSERT_TRUE(c);
  ASSERT_TRUE(Succeeded(processes_->StartContainerProcess(*c)));
  // A terminal echoes what is typed, so the expected text must not occur in the input. "sum-42"
  // can only come from the shell having worked out 40+2.
  ASSERT_TRUE(h->Input("echo sum-$((40+2))\n"));
  std::string got = ReadUntil(out.r.Get(), "sum-42");
  EXPECT_NE(got.find("sum-42"), std::string::npos) << got;

  Pipe exec_out;
  specs::Process process;
  process.terminal = true;
  // The exit code is 0 only when standard input is a terminal, so it proves the forwarding
  // independently of the output.
  process.args = {"sh", "-c", "test -t 0 && echo exec-has-a-tty"};
  auto exec = ExecProcess::Start(*c, process, NewHandler(true, exec_out.w.Get()));
  ASSERT_TRUE(exec) << exec.error().Text();
  auto exit = (*exec)->Wait();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->code, 0);
  got = ReadUntil(exec_out.r.Get(), "exec-has-a-tty");
  EXPECT_NE(got.find("exec-has-a-tty"), std::string::npos) << got;

  // The init shell ends by itself this time, so its real code 5 is kept and no "kill" appears
  // among the commands.
  ASSERT_TRUE(h->Input("exit 5\n"));
  // The exit is recorded asynchronously, so the record is read only after the stop has been noted.
  states_->WaitStop(id_);
  auto record = states_->Get(id_);
  ASSERT_TRUE(record);
  EXPECT_TRUE((*record)->terminal());
  EXPECT_EQ((*record)->exit_status().exit_code(), 5);
  ASSERT_TRUE(factory_->DeleteContainer(*c));

  auto commands = stand_in_->Commands();
  ASSERT_EQ(commands.size(), 4u);
  // The runtime was sent to a socket in a private directory that is gone again.
  const RE2 forwarder(R"(/tmp/ow-kata-[A-Za-z0-9]{6}/console\.sock)");
  const Args& create = commands[0];
  ASSERT_GE(create.size(), 2u);
  // The id comes last and the socket's path just before it; the size check above keeps this index
  // in range.
  const std::string console = create[create.size() - 2];
  EXPECT_TRUE(RE2::FullMatch(console, forwarder)) << console;
  EXPECT_EQ(create, CreateArgs(console));
  // The forwarder removes its directory before it reports its end, and creation waits for that.
  EXPECT_FALSE(fs::exists(fs::path(console).parent_path()));
  EXPECT_EQ(commands[1], (Args{"start", id_}));
  const Args& exec_args = commands[2];
  // Fatal on purpose, as index 3 is read below. The eight are "exec", "--tty", "--console-socket",
  // the path, the id and the process's three arguments.
  ASSERT_EQ(exec_args.size(), 8u);
  EXPECT_TRUE(RE2::FullMatch(exec_args[3], forwarder)) << exec_args[3];
  // Each terminal gets a forwarder with a directory of its own, so the two paths must differ.
  EXPECT_NE(exec_args[3], console);
  EXPECT_EQ(exec_args, (Args{"exec", "--tty", "--console-socket", exec_args[3], id_, "sh", "-c",
                             "test -t 0 && echo exec-has-a-tty"}));
  EXPECT_EQ(commands[3], (Args{"delete", id_}));
  // The relay's own console sockets, which the forwarders dialled, must be gone too.
  EXPECT_TRUE(fs::is_empty(sockets_));
}

TEST_F(KataTest, FailingRuntimeCommandsAreReportedWithTheirOutput) {
  auto spec = testing::BaseSpec("", {"sleep", "100"});
  Pipe out;
  std::shared_ptr<iostream::StreamHandler> h;
  auto c = Make(spec, out.w.Get(), &h);
  ASSERT_TRUE(c);
  ASSERT_TRUE(Succeeded(processes_->StartContainerProcess(*c)));

  stand_in_->Fail("kill", "no such process group");
  // Calls the runtime directly with `all` clear, so the expected command has no "--all", unlike
  // the stop further down.
  auto killed = c->Runtime().Kill(SIGUSR1, false);
  ASSERT_FALSE(killed);
  EXPECT_EQ(
      killed.error().Text(),
      "while stopping kata container: exit status 1\ncommand output: no such process group\n");
  // Lifted before the stop, which needs a working "kill".
  stand_in_->Heal("kill");
  ASSERT_TRUE(processes_->StopContainerProcess(*c, SIGKILL, 20s));

  // A machine whose delete failed may still run: the factory keeps it and says why.
  stand_in_->Fail("delete", "machine still up");
  auto deleted = factory_->DeleteContainer(*c);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Text(), "could not delete container " + id_ +
                                        ": exit status 1\ncommand output: machine still up\n");
  // The container has to stay usable after the failure, as the second delete below depends on it.
  EXPECT_FALSE(c->Deleted());
  stand_in_->Heal("delete");
  ASSERT_TRUE(factory_->DeleteContainer(*c));
  EXPECT_TRUE(stand_in_->StateEmpty());
  // "delete" is listed twice, once for the failed attempt and once for the retry; the failed
  // "kill" is recorded as well.
  EXPECT_EQ(stand_in_->Commands(), (std::vector<Args>{CreateArgs(),
                                                      {"start", id_},
                                                      {"kill", id_, "SIGUSR1"},
                                                      {"kill", "--all", id_, "SIGKILL"},
                                                      {"delete", id_},
                                                      {"delete", id_}}));
}

TEST_F(KataTest, AFailedCreateLeavesNoMachine) {
  stand_in_->Fail("create", "no hypervisor");
  // The steps of Make are spelled out here because Make expects the process to be created.
  bundle_ = Bundle();
  auto spec = testing::BaseSpec(bundle_, {"true"});
  auto c = Create(std::move(spec));
  ASSERT_TRUE(c) << c.error().Text();
  // Descriptor 2 sends whatever the failing command prints to the test's own standard error.
  auto created = processes_->CreateContainerProcess(*c, NewHandler(false, 2));
  ASSERT_FALSE(created);
  // The text has only the exit status: "create" runs attached to the container's streams, so "no
  // hypervisor" goes there and not into the error.
  EXPECT_EQ(created.error().Text(), "failed to start container: exit status 1");
  // Nothing was made, so nothing is deleted from the runtime.
  ASSERT_TRUE(factory_->DeleteContainer(**c));
  // `*made` was never set, so deleting the container ends without a runtime "delete", and the
  // single "create" stays the only command.
  EXPECT_EQ(stand_in_->Commands(), (std::vector<Args>{CreateArgs()}));
}

// A process of its own (see CMakeLists.txt): the check's outcome stays for its life.
TEST(KataCheckFails, EveryCreationIsRefusedAndTheCheckRunsOnce) {
  OW_REQUIRE_ROOT("needs root");
  ow::testing::TempDir dir;
  StandIn stand_in(dir);
  stand_in.Fail("kata-check", "no /dev/kvm");
  auto store = persistence::NewStore(dir.Path(), "state");
  ASSERT_TRUE(store);
  StateManager states(std::move(*store), nullptr);
  // The factory itself comes up even though the check will fail; the refusal belongs to each
  // container's creation.
  auto factory = Factory::New(dir / "container", &states, {}, stand_in.SearchPath());
  ASSERT_TRUE(factory) << factory.error().Text();
  // Two attempts under different ids: the first runs the check and the second has to fail with the
  // remembered result.
  for (int i = 0; i < 2; ++i) {
    std::string id = "vm-check-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    std::string bundle = dir / id;
    fs::create_directories(bundle);
    auto c = testing::CreateContainer(**factory, {id}, testing::BaseSpec(bundle, {"true"}), bundle,
                                      RuntimeKind::kKata);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(),
              "the system is not capable to run kata containers: while executing kata-check: "
              "exit status 1");
    // The refusal comes before anything is stored, so no record is left under the id.
    EXPECT_FALSE(states.Get(id));
  }
  stand_in.Heal("kata-check");
  auto calls = stand_in.Calls();
  // Two creations but one recorded call; a second run of the check, or any other command, would
  // make this fail.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{"kata-check"}));
  // The check is run with reduced rights, as user and group 1, although the test itself runs as
  // root.
  EXPECT_EQ(calls[0].uid, 1);
  EXPECT_EQ(calls[0].gid, 1);
}

}  // namespace
}  // namespace ow::container
