// The runtime core against the real crun: containers from a busybox root, their
// namespaces, cgroups, output, state records, exec, terminals and clean-up.
#include "internal/pkg/container/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <re2/re2.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <thread>

#include "internal/pkg/container/notify.h"
#include "lib/base/process.h"
#include "lib/ocirt/child.h"
#include "tests/support/base_testing.h"
#include "tests/support/container_testing.h"
#include "tests/support/queued_writer_testing.h"
#include "tests/support/rootfs_testing.h"
#include "tests/support/testing.h"

namespace ow::container {
namespace {

namespace fs = std::filesystem;
namespace v1 = orbweave::api::v1;
using namespace std::chrono_literals;

// Reads a pipe until `done` holds for what was read or the deadline passes.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit = 20s) {
  // The predicate is tried before each read, so one that already holds for the empty string
  // returns without touching the pipe. Deadline, end of file and read error end the loop alike,
  // and the caller gets whatever was read so far. A predicate that is always false therefore means
  // "read to end of file, or until the limit".
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again while the pipe is
    // silent. A hang-up also makes poll return a positive count, and the read then gives 0 and
    // ends the loop.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Owns both ends of a fresh pipe. Tests move `w` into a writer and keep `r`: a write end left open
// here would hold back the end of file that the readers wait for.
struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int p[2];
    // Close-on-exec keeps both ends out of programs started by this process. A child that
    // inherited the write end would keep the pipe open after the real writer had closed it.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r.Reset(p[0]);
    w.Reset(p[1]);
  }
};

// An exec in the container, its exit and what it wrote to standard output.
struct ExecCase {
  std::vector<std::string> args;
  int code;
  std::string desc, out;
};

// Runs each case's command in `c` with its output to pipes, then checks its exit and reads its
// standard output for up to `read_for`.
void ExpectExecs(Container& c, std::span<const ExecCase> cases,
                 std::chrono::milliseconds read_for) {
  for (const auto& tc : cases) {
    // The last argument names the case in failures: the script for the `sh -c` cases, the program
    // itself for a bare command. It needs `args` to be non-empty.
    SCOPED_TRACE(tc.args.back());
    auto handler = iostream::StreamHandler::New(iostream::NewPipeHandlerType());
    ASSERT_TRUE(handler);
    std::shared_ptr<iostream::StreamHandler> h = std::move(*handler);
    Pipe out, err;
    // Both write ends move into the stream, so `out` and `err` keep just their read ends. The
    // error output is never read; its read end stays open so that a command writing there does not
    // hit a broken pipe.
    h->Add(iostream::NewStream(std::make_shared<iostream::FdWriter>(std::move(out.w)),
                               std::make_shared<iostream::FdWriter>(std::move(err.w))));
    // A copy of the container's own process with just the arguments replaced, so the exec runs
    // with the same user, environment and limits as the init, and the container's spec stays as it
    // was.
    specs::Process p = *c.Spec().process;
    p.args = tc.args;
    auto exec = ExecProcess::Start(c, p, h);
    // A fatal assertion in a helper leaves the helper alone: the remaining cases are skipped, but
    // the calling test carries on with its next statement.
    ASSERT_TRUE(exec) << exec.error().Text();
    // The exit is awaited before anything drains the pipe, so a case's output has to be small
    // enough to sit in the pipe's buffer.
    auto exit = (*exec)->Wait();
    ASSERT_TRUE(exit) << exit.error().Text();
    EXPECT_EQ(exit->code, tc.code);
    EXPECT_EQ(exit->desc, tc.desc);
    // The predicate never holds, so this collects the whole output up to end of file. If the end
    // of file does not come, the case costs the full `read_for` and is still compared.
    EXPECT_EQ(ReadUntil(
                  out.r.Get(), [](const std::string&) { return false; }, read_for),
              tc.out);
  }
}

// Fixture that builds the stack from the bottom up: a state manager over a store in a temporary
// directory, a factory that places containers, and a process manager that runs them. The upper two
// are handed raw pointers to the layer below, so they must be destroyed in the opposite order. A
// hook on the state manager records the statuses saved for each container, and tests read them
// through Seen.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root");
    OW_REQUIRE_PROGRAM("/usr/bin/crun");
    ASSERT_TRUE(lib::ocirt::StartReaper());
    bundle_dir_ = dir_ / "bundles";
    sockets_ = dir_ / "sock";
    fs::create_directories(sockets_);
    ::chmod(sockets_.c_str(), 0700);
    auto store = persistence::NewStore(dir_.Path(), "state");
    ASSERT_TRUE(store);
    auto inner = NewStateNotifier(300ms);
    // The hook notes the status and then passes the event to the real notifier. The lock covers
    // the map update alone, so the notifier runs without holding up a test that calls Seen.
    states_ = std::make_unique<StateManager>(std::move(*store),
                                             [this, inner](const std::string& id, const State& s) {
                                               {
                                                 std::lock_guard lock(mu_);
                                                 seen_[id].push_back(s.status());
                                               }
                                               inner(id, s);
                                             });
    // The factory keeps its own files under `container` and is given `bundle_dir_` as the one
    // entry in its list of bundle directories, which is where Bundle puts them.
    auto factory = Factory::New(dir_ / "container", states_.get(), {bundle_dir_});
    ASSERT_TRUE(factory) << factory.error().Text();
    factory_ = std::move(*factory);
    processes_ = std::make_unique<ProcessManager>(factory_.get());
  }

  void TearDown() override {
    // The process manager goes first because it was built on a raw pointer to the factory, which
    // is still needed below to delete the containers.
    processes_.reset();
    // gtest runs TearDown even when SetUp stopped early, in which case there is no factory and
    // nothing to delete.
    if (factory_) {
      // The result is dropped on purpose: a test may have deleted its container already, and a
      // second delete returns an error.
      for (auto& c : made_) (void)factory_->DeleteContainer(*c);
    }
    factory_.reset();
  }

  std::string Bundle(const std::string& id) {
    std::string b = bundle_dir_ + "/" + id;
    fs::create_directories(b);
    // ADD_FAILURE records the problem without returning, since the ASSERT macros cannot be used in
    // a function that returns a value.
    if (!testing::MakeBusyboxRootfs(b)) ADD_FAILURE() << "busybox-static missing";
    return b;
  }

  // A placed container, deleted at the end of the test unless the test did.
  Result<std::shared_ptr<Container>> Create(const Lease& lease, specs::Spec spec,
                                            const std::string& bundle) {
    auto c = testing::CreateContainer(*factory_, lease, std::move(spec), bundle);
    // Only a successful creation is remembered, so TearDown has no refused container to clean up.
    if (c) made_.push_back(*c);
    return c;
  }

  // Created (not started) container with a pipe relay and its log.
  std::shared_ptr<Container> Make(const std::string& id, specs::Spec spec,
                                  std::shared_ptr<iostream::LogStream>* log = nullptr,
                                  std::shared_ptr<iostream::StreamHandler>* handler_out = nullptr) {
    auto bundle = Bundle(id);
    // Callers build their spec with an empty bundle because the directory does not exist until
    // Bundle has run; the root path is filled in here.
    spec.root->path = bundle + "/rootfs";
    auto c = Create({id}, std::move(spec), bundle);
    EXPECT_TRUE(c) << c.error().Text();
    // Null tells the test to stop, which it does with its own ASSERT_TRUE. A failure of the
    // process creation further down is recorded too, but still returns the container.
    if (!c) return nullptr;
    auto handler =
        iostream::StreamHandler::New(spec_terminal_ ? iostream::NewTerminalHandlerType(sockets_)
                                                    : iostream::NewPipeHandlerType());
    EXPECT_TRUE(handler);
    std::shared_ptr<iostream::StreamHandler> h = std::move(*handler);
    auto l = iostream::LogStream::New(dir_ / (id + ".log"));
    EXPECT_TRUE(l);
    // The log joins the relay before the process is created, so it is in place for the very first
    // output.
    h->Add(*l);
    if (log) *log = *l;
    if (handler_out) *handler_out = h;
    auto created = processes_->CreateContainerProcess(*c, h);
    EXPECT_TRUE(created) << created.error().Text();
    return *c;
  }

  std::vector<int> Seen(const std::string& id) {
    // The hook may run on another thread than the test, so the vector is copied out under the
    // lock. An id without events gives an empty vector.
    std::lock_guard lock(mu_);
    return seen_[id];
  }

  testing::CgroupParentsCleanup cgroup_parents_;  // goes last, after every container
  // Declared ahead of the managers and therefore destroyed after them: their files live in this
  // directory.
  ow::testing::TempDir dir_;
  std::string bundle_dir_, sockets_;
  std::unique_ptr<StateManager> states_;
  std::unique_ptr<Factory> factory_;
  std::vector<std::shared_ptr<Container>> made_;  // by Create
  std::unique_ptr<ProcessManager> processes_;
  bool spec_terminal_ = false;
  // Guards `seen_`, which the state hook writes and the tests read.
  std::mutex mu_;
  std::map<std::string, std::vector<int>> seen_;
};

TEST_F(ContainerTest, LifecycleNamespacesCgroupLogAndState) {
  auto spec = testing::BaseSpec(
      "", {"sh", "-c",
           "grep -E '^(CapEff|NoNewPrivs)' /proc/self/status; "
           "for n in pid mnt ipc uts net; do echo ns-$n $(readlink /proc/self/ns/$n); done; "
           "echo host-$(cat /proc/sys/kernel/hostname); "
           "grep pids /proc/self/cgroup; echo; echo -n tail"});
  // A requested hostname brings a UTS namespace of the container's own.
  spec.hostname = "life-host";
  spec.linux->namespaces.push_back({"uts", ""});
  std::shared_ptr<iostream::LogStream> log;
  auto c = Make("life-1", spec, &log);
  ASSERT_TRUE(c);
  // Taken before the start, because the process already exists once the container is created. The
  // number is kept to check at the end that the process is gone.
  pid_t pid = processes_->GetContainerPid("life-1");
  ASSERT_GT(pid, 0);
  auto created = states_->Get("life-1");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->status(), v1::CONTAINER_STATUS_CREATED);
  EXPECT_EQ((*created)->pid(), pid);
  ASSERT_TRUE(processes_->StartContainerProcess(*c));
  states_->WaitStop("life-1");

  auto stopped = states_->Get("life-1");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)->status(), v1::CONTAINER_STATUS_STOPPED);
  EXPECT_EQ((*stopped)->exit_status().exit_code(), 0);
  EXPECT_EQ((*stopped)->exit_status().exit_desc(), "exit status 0");
  EXPECT_EQ((*created)->status(), v1::CONTAINER_STATUS_CREATED);  // a snapshot never changes
  // The hook runs right after the save that woke WaitStop.
  ::ow::testing::Eventually([&] { return Seen("life-1").size() >= 4; }, 10s, 5ms);
  // Exact equality checks more than the final status: a step that was skipped, saved twice or
  // saved out of order would fail here as well.
  EXPECT_EQ(Seen("life-1"), (std::vector<int>{1, 2, 3, 4}));

  // The log: one record per non-empty line, the unterminated last one at close.
  log->WaitDone();
  std::string text = ow::testing::ReadFile(dir_ / "life-1.log");
  // Timestamp with up to nine fractional digits and a zone, then the stream, the tag F and the
  // text. The text is the fourth group, so the match below passes null for the three before it.
  RE2 record(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)) stdout F (.*))");
  std::map<std::string, std::string> lines;
  size_t count = 0;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    // Even the last record must end in a newline, although the container's final output, `tail`,
    // had none.
    ASSERT_NE(nl, std::string_view::npos) << text;
    std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    std::string content;
    ASSERT_TRUE(RE2::FullMatch(line, record, nullptr, nullptr, nullptr, &content)) << line;
    ++count;
    // The key is the text up to the first colon, tab or space: "CapEff:\t0000000000000000" is
    // stored under "CapEff". Text with no separator, such as "host-life-host", gives npos and
    // becomes its own key.
    auto sp = content.find_first_of(":\t ");
    lines[content.substr(0, sp)] = content;
  }
  // Two lines from /proc/self/status, five namespaces, one hostname, one cgroup line and the
  // unterminated tail: 2 + 5 + 1 + 1 + 1 = 10.
  EXPECT_EQ(count, 10u) << text;  // the empty line gives no record
  EXPECT_EQ(lines["host-life-host"], "host-life-host");
  EXPECT_EQ(lines["CapEff"], "CapEff:\t0000000000000000");
  EXPECT_EQ(lines["NoNewPrivs"], "NoNewPrivs:\t1");
  EXPECT_TRUE(lines.contains("tail"));
  for (std::string ns : {"pid", "mnt", "ipc", "uts", "net"}) {
    char host[256] = {};
    // readlink does not terminate what it writes. The zeroed buffer and the byte held back by
    // `sizeof host - 1` make the result a valid string.
    ASSERT_GT(::readlink(("/proc/self/ns/" + ns).c_str(), host, sizeof host - 1), 0);
    // Cuts off "ns-", the name and the space. For "ns-pid pid:[...]" that is 3 + 3 + 1 = 7
    // characters, or 4 + ns.size(), which leaves the link target in the form readlink gave for the
    // host.
    std::string theirs = lines["ns-" + ns].substr(4 + ns.size());
    // New pid, mount, ipc and uts namespaces; the network is the host's.
    if (ns == "net") {
      EXPECT_EQ(theirs, host) << ns;
    } else {
      EXPECT_NE(theirs, host) << ns;
    }
  }
  // Looked up in the raw text because this line starts with a hierarchy number, which differs
  // between machines and so makes no usable key.
  EXPECT_NE(text.find(":pids:/orbweave/life-1\n"), std::string::npos) << text;

  // The state file: 0600, the protobuf wire form.
  std::string state_file = dir_ / "state/life-1";
  EXPECT_EQ(base_testing::ModeOf(state_file), 0600u);
  // Serves as protoc's standard input and must stay open until Execute returns.
  UniqueFd in(::open(state_file.c_str(), O_RDONLY | O_CLOEXEC));
  Command protoc;
  protoc.path = "/usr/bin/protoc";
  // Decoding with protoc and the schema, instead of the code that wrote the file, shows that other
  // programs can read the state too.
  protoc.argv = {"protoc", "--proto_path=" + std::string(OW_SOURCE_DIR) + "/pkg/api/v1",
                 "--proto_path=/usr/include", "--decode=orbweave.api.v1.ContainerStateResponse",
                 "vuzuvivoz.proto"};
  protoc.in = Stdio::Fd(in.Get());
  protoc.out = Stdio::Pipe();
  protoc.err = Stdio::Pipe();
  auto decoded = Execute(*Context::Background(), protoc);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->err, "");
  EXPECT_NE(decoded->out.find("id: \"life-1\""), std::string::npos) << decoded->out;
  EXPECT_NE(decoded->out.find("status: CONTAINER_STATUS_STOPPED"), std::string::npos);
  EXPECT_NE(decoded->out.find("exit_desc: \"exit status 0\""), std::string::npos);

  // After delete nothing of the container is left.
  ASSERT_TRUE(factory_->DeleteContainer(*c));
  // One directory per controller is the cgroup v1 layout, so the pids and memory trees are checked
  // separately.
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/pids/orbweave/life-1"));
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/memory/orbweave/life-1"));
  EXPECT_FALSE(fs::exists(dir_ / "container/life-1"));
  EXPECT_TRUE(fs::is_empty(dir_ / "container/.run"));
  // Signal 0 only asks whether the pid exists. A zombie still counts as existing, so a failure
  // here shows that the init was reaped as well as ended.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(fs::is_empty(sockets_));
  // A second delete is reported as an error of its own kind, which callers can tell from other
  // failures with IsNoContainerID.
  auto again = factory_->DeleteContainer(*c);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNoContainerID(again.error()));
  EXPECT_EQ(again.error().Text(), "no container with id life-1");
}

TEST_F(ContainerTest, ExecToldApartAndStopFallsBackToSigkill) {
  auto c = Make("exec-1", testing::BaseSpec("", {"sleep", "1000"}));
  ASSERT_TRUE(c);
  ASSERT_TRUE(processes_->StartContainerProcess(*c));
  // A process killed by signal 9 gets the code 128 + 9 = 137, the same as a plain `exit 137`. Only
  // the description tells the two apart, hence a case for each.
  const ExecCase cases[] = {
      {{"sh", "-c", "echo out-3; echo err-3 >&2; exit 3"}, 3, "exit status 3", "out-3\n"},
      {{"sh", "-c", "echo dying; kill -9 $$"}, 137, "signal: killed", "dying\n"},
      {{"sh", "-c", "exit 137"}, 137, "exit status 137", ""},
      {{"true"}, 0, "exit status 0", ""},
  };
  ExpectExecs(*c, cases, 5s);
  // The init ignores SIGTERM (pid 1 without a handler): the stop kills it after 1 s.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(processes_->StopContainerProcess(*c, SIGTERM, 1s));
  // The lower bound shows that the init was given its grace period and not killed at once; 900 ms
  // leaves some slack below the full second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  auto stopped = states_->Get("exec-1");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)->exit_status().exit_code(), 137);
  EXPECT_EQ((*stopped)->exit_status().exit_desc(), "signal: killed");
  // After the stop neither a start nor another stop finds a process, and each of them says so in
  // its own words.
  auto late = processes_->StartContainerProcess(*c);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "no container process found for exec-1");
  auto stop_again = processes_->StopContainerProcess(*c, SIGTERM, 1s);
  ASSERT_FALSE(stop_again);
  EXPECT_EQ(stop_again.error().Text(), "no process for container exec-1");
}

// A runtime that returns from an exec only well after the process ended (as crun does on a busy
// machine): the reaper has taken the ended process by then, and its exit still reaches the exec.
TEST_F(ContainerTest, ExecsEndedBeforeTheRuntimeReturnedKeepTheirExits) {
  // The wrapper runs the real crun, keeps its exit code and delays the return of exec calls by 1.5
  // s. The blanks around the pattern make it match `exec` as a whole word only: the container id
  // "exec-slow" does not trigger the delay in other calls.
  const std::string slow = dir_.WriteFile("slow-crun",
                                          "#!/bin/sh\n"
                                          "/usr/bin/crun \"$@\"; rc=$?\n"
                                          "case \" $* \" in *\" exec \"*) /bin/sleep 1.5;; esac\n"
                                          "exit $rc\n");
  fs::permissions(slow, fs::perms::owner_all);
  // Process manager before factory, as in TearDown. The state manager is kept, so the new factory
  // saves into the same store.
  processes_.reset();
  factory_.reset();
  auto factory =
      Factory::New(dir_ / "slow", states_.get(), {bundle_dir_}, lib::ocirt::KataSearchPath(), slow);
  ASSERT_TRUE(factory) << factory.error().Text();
  factory_ = std::move(*factory);
  processes_ = std::make_unique<ProcessManager>(factory_.get());
  auto c = Make("exec-slow", testing::BaseSpec("", {"sleep", "1000"}));
  ASSERT_TRUE(c);
  ASSERT_TRUE(processes_->StartContainerProcess(*c));
  const ExecCase cases[] = {
      {{"sh", "-c", "echo x; exit 3"}, 3, "exit status 3", "x\n"},
      {{"sh", "-c", "echo y; kill -9 $$"}, 137, "signal: killed", "y\n"},
      {{"true"}, 0, "exit status 0", ""},
  };
  ExpectExecs(*c, cases, 3s);
  ASSERT_TRUE(processes_->StopContainerProcess(*c, SIGKILL, 10s));
}

TEST_F(ContainerTest, TerminalInputAndResize) {
  spec_terminal_ = true;
  auto spec = testing::BaseSpec("", {"sh"});
  // Goes with `spec_terminal_` above: this asks the runtime for a terminal, and the flag gives the
  // relay a handler that can serve one.
  spec.process->terminal = true;
  std::shared_ptr<iostream::StreamHandler> h;
  auto c = Make("tty-1", spec, nullptr, &h);
  ASSERT_TRUE(c);
  Pipe out;
  // A terminal merges both outputs into one stream, so there is no error writer to pass.
  h->Add(iostream::NewStream(
      std::make_shared<::ow::testing::QueuedWriter>(std::move(out.w), 1 << 20), nullptr));
  ASSERT_TRUE(processes_->StartContainerProcess(*c));
  // The size is set before `stty size` is sent, and stty prints rows first: "33 101".
  ASSERT_TRUE(h->GetHandlerType().Resize(33, 101));
  // A terminal echoes its input, so the typed command shows up in the output as well. Having the
  // shell compute 40+2 means that "sum-42" can only come from the command having run.
  ASSERT_TRUE(h->Input("stty size; echo sum-$((40+2))\n"));
  std::string got = ReadUntil(
      out.r.Get(), [](const std::string& s) { return s.find("sum-42") != std::string::npos; });
  EXPECT_NE(got.find("33 101"), std::string::npos) << got;
  EXPECT_NE(got.find("sum-42"), std::string::npos) << got;
  ASSERT_TRUE(h->Input("exit 5\n"));
  states_->WaitStop("tty-1");
  auto stopped = states_->Get("tty-1");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE((*stopped)->terminal());
  EXPECT_EQ((*stopped)->exit_status().exit_code(), 5);
  ASSERT_TRUE(factory_->DeleteContainer(*c));
  EXPECT_TRUE(fs::is_empty(sockets_));
}

TEST_F(ContainerTest, EveryReaderGetsEveryByteAndAStalledOneIsDropped) {
  // 8 MiB, far more than a pipe buffer and the stalled reader's 1 MiB queue hold together, so that
  // reader has to fall behind.
  constexpr size_t kBytes = 8 << 20;
  auto spec = testing::BaseSpec(
      "",
      {"sh", "-c", "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c " + std::to_string(kBytes)});
  std::shared_ptr<iostream::StreamHandler> h;
  std::shared_ptr<iostream::LogStream> log;
  auto c = Make("fan-1", spec, &log, &h);
  ASSERT_TRUE(c);
  Pipe a, b, stalled, follower;
  // The write end moves into a queued writer with a limit of its own, leaving the test with the
  // read end.
  auto add = [&](Pipe& p, size_t limit) {
    h->Add(iostream::NewStream(std::make_shared<::ow::testing::QueuedWriter>(std::move(p.w), limit),
                               nullptr));
  };
  // 64 MiB is more than the whole output, so a slow test thread cannot get these readers dropped.
  // The follower gets the same limit because its records, with their timestamps, take up more than
  // the raw bytes.
  add(a, 64 << 20);
  add(b, 64 << 20);
  // Nobody reads this pipe until the container has stopped and the other readers have finished.
  add(stalled, 1 << 20);
  auto remove = log->AddWatcher(
      std::make_unique<::ow::testing::QueuedWriter>(std::move(follower.w), 64 << 20));
  ASSERT_TRUE(remove);
  std::string got_a, got_b, got_follower;
  // One thread per reader, so that no pipe waits for another to be drained. Each thread writes
  // only its own string, and the test looks at the strings after the joins.
  std::thread ta([&] {
    got_a = ReadUntil(
        a.r.Get(), [](const std::string&) { return false; }, 60s);
  });
  std::thread tb([&] {
    got_b = ReadUntil(
        b.r.Get(), [](const std::string&) { return false; }, 60s);
  });
  std::thread tf([&] {
    got_follower = ReadUntil(
        follower.r.Get(), [](const std::string&) { return false; }, 60s);
  });
  ASSERT_TRUE(processes_->StartContainerProcess(*c));
  states_->WaitStop("fan-1");
  ta.join();
  tb.join();
  tf.join();
  EXPECT_EQ(got_a.size(), kBytes);
  EXPECT_EQ(got_b.size(), kBytes);
  EXPECT_TRUE(got_a == got_b);  // (no diff of megabytes on failure)
  // The stalled reader was cut off, not waited for: what it has is less than everything.
  std::string stalled_got = ReadUntil(
      stalled.r.Get(), [](const std::string&) { return false; }, 5s);
  EXPECT_LT(stalled_got.size(), kBytes);
  // The follower got the same records as the file.
  EXPECT_TRUE(got_follower == ow::testing::ReadFile(dir_ / "fan-1.log"));
  // A line is 36 characters and a newline, 37 bytes. 8388608 / 37 gives 226719 whole lines and 5
  // bytes over; that unterminated rest becomes one more record, hence `lines + 1`.
  size_t lines = kBytes / 37;
  EXPECT_EQ(std::count(got_follower.begin(), got_follower.end(), '\n'), lines + 1);
  auto stopped = states_->Get("fan-1");
  EXPECT_EQ((*stopped)->exit_status().exit_code(), 0);
}

// The thread stacks mapped in this process: writable mappings of a default thread stack's size
// (less its guard page).
int StackMappings() {
  pthread_attr_t attr;
  size_t stack = 0;
  // -1 marks a failed measurement, which the caller tells from a count by requiring a result of at
  // least 0.
  if (pthread_getattr_default_np(&attr) != 0) return -1;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  std::ifstream in("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    // The width 4 leaves room in `perms` for the terminating zero. Lines that do not parse are
    // skipped.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    const size_t size = end - start;
    // Accepts sizes from 64 KiB below the default up to the default itself: with an 8192 KiB
    // stack, 8128 to 8192 KiB. The margin absorbs the guard, which is a separate mapping without
    // read or write permission and so is not counted itself.
    if (perms[0] == 'r' && perms[1] == 'w' && size <= stack && size + (64 << 10) >= stack) ++count;
  }
  return count;
}

// The thread that waited for an init ends with it: lifecycle after lifecycle, neither threads
// nor their stacks pile up.
TEST_F(ContainerTest, NoWaitingThreadOutlivesItsContainer) {
  auto spec = testing::BaseSpec("", {"true"});
  int first = -1;
  constexpr int kLifecycles = 40;
  for (int i = 0; i < kLifecycles; ++i) {
    const std::string id = "cycle-" + std::to_string(i);
    auto c = Make(id, spec);
    ASSERT_TRUE(c);
    ASSERT_TRUE(processes_->StartContainerProcess(*c));
    states_->WaitStop(id);
    ASSERT_TRUE(factory_->DeleteContainer(*c));
    factory_->DestroyRecord(id);
    // The baseline is taken after the fifth lifecycle and not before the first, so threads and
    // stacks that the first rounds set up for good do not count as growth.
    if (i == 4) first = StackMappings();
  }
  ASSERT_GE(first, 0);
  // A stack kept for every container would be 35 more by now.
  EXPECT_LE(StackMappings() - first, 4) << first << " stacks after 5 lifecycles";
}

// A wait for the init's end that cannot be started fails the creation and leaves no process
// behind.
TEST_F(ContainerTest, AWaiterThatCannotStartFailsTheCreationCleanly) {
  // The third argument replaces the function that starts the wait for the init's end with one that
  // always fails, so the error path runs without exhausting the machine's threads.
  processes_ = std::make_unique<ProcessManager>(
      factory_.get(), nullptr,
      [](EventLoop&, int, std::function<void()>) -> Result<EventLoop::Handle> {
        return Fail("could not start a thread: resource temporarily unavailable");
      });
  const std::string id = "no-waiter";
  auto bundle = Bundle(id);
  auto spec = testing::BaseSpec(bundle, {"sleep", "1000"});
  // The steps of Make are written out here because Make itself records a failure when the process
  // cannot be created.
  auto c = Create({id}, std::move(spec), bundle);
  ASSERT_TRUE(c) << c.error().Text();
  auto handler = iostream::StreamHandler::New(iostream::NewPipeHandlerType());
  ASSERT_TRUE(handler);
  std::shared_ptr<iostream::StreamHandler> h = std::move(*handler);
  auto created = processes_->CreateContainerProcess(*c, h);
  ASSERT_FALSE(created);
  // The original cause is kept, behind a prefix that names the step that failed.
  EXPECT_EQ(created.error().Text(),
            "failed to wait for container process: could not start a thread: resource "
            "temporarily unavailable");
  EXPECT_FALSE(processes_->HasContainerProcess(id));
  // Pid 0 stands for "no process", in line with the check above.
  EXPECT_EQ(processes_->GetContainerPid(id), 0);
  // The init was killed and reaped: what the caller's undo runs ends at once.
  auto state = (*c)->Runtime().State();
  ASSERT_TRUE(state) << state.error().Text();
  // The failed creation ends the process but leaves the container known to the runtime, as
  // stopped. Deleting it is still the caller's part, done below.
  EXPECT_EQ(state->status, RuntimeStatus::kStopped);
  EXPECT_TRUE((*c)->Exited());
  EXPECT_TRUE(h->Stop());
  ASSERT_TRUE(factory_->DeleteContainer(**c));
  factory_->DestroyRecord(id);
  // Once deleted, the container is unknown to the runtime too, so asking for its state is an
  // error.
  EXPECT_FALSE((*c)->Runtime().State());
}

TEST_F(ContainerTest, Refusals) {
  auto bundle = Bundle("ref");
  auto spec = testing::BaseSpec(bundle, {"true"});
  struct Case {
    Lease lease;
    std::function<void(specs::Spec&)> edit;
    std::string error;
  };
  // The third lease field marks a group lease. The bad specs are tried with both kinds, since a
  // group has cgroup directories of its own that a refusal must not leave behind.
  const Case cases[] = {
      {{"rl-1"},
       [](specs::Spec& s) {
         s.process->rlimits.push_back({"RLIMIT_FOO", 1, 1});
       },
       "while converting rlimit: RLIMIT_FOO unknown rlimit type"},
      {{"grp-bad", "", true},
       [](specs::Spec& s) {
         s.process->rlimits.push_back({"RLIMIT_BAR", 1, 1});
       },
       "while converting rlimit: RLIMIT_BAR unknown rlimit type"},
      {{"grp-dev", "", true},
       [](specs::Spec& s) {
         s.linux->devices.push_back({"/dev/x", "x", 1, 1});
       },
       "invalid device type \"x\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.lease.id);
    // A fresh copy for each case, so that one case's edit does not reach the next.
    specs::Spec s = spec;
    if (tc.edit) tc.edit(s);
    auto c = Create(tc.lease, s, bundle);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.error);
    EXPECT_FALSE(states_->Get(tc.lease.id));
    if (tc.lease.id.size() > 2) {
      EXPECT_FALSE(fs::exists("/sys/fs/cgroup/pids/orbweave/" + tc.lease.id));
    }
  }

  // A group lease gets its own cgroup directories, removed with its container.
  auto group = Create({"grp-1", "", true}, spec, bundle);
  ASSERT_TRUE(group) << group.error().Text();
  // The id appears twice: first the group's directory, then the group's own container inside it.
  // The variable checked next names the first of the two, the parent.
  EXPECT_EQ((*group)->Spec().linux->cgroups_path, "/orbweave/grp-1/grp-1");
  EXPECT_EQ((*group)->Spec().process->env.back(), "OW_CGROUP_PARENT=/orbweave/grp-1");
  EXPECT_TRUE(fs::is_directory("/sys/fs/cgroup/pids/orbweave/grp-1"));
  ASSERT_TRUE(factory_->DeleteContainer(**group));
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/pids/orbweave/grp-1"));
}

// The identifiers are checked where the request comes in, by this rule alone.
TEST(ContainerIDTest, Refusals) {
  // Both ids of a lease are checked, and the message quotes the one that failed: {"ok", "bad id"}
  // is refused for "bad id".
  const struct {
    Lease lease;
    std::string error;
  } cases[] = {
      {{"a/b"}, "invalid id format: a/b"}, {{".."}, "invalid id format: .."},
      {{"."}, "invalid id format: ."},     {{""}, "invalid id format: "},
      {{"a b"}, "invalid id format: a b"}, {{"ok", "bad id"}, "invalid id format: bad id"},
  };
  for (const auto& tc : cases) {
    auto r = CheckID(tc.lease);
    ASSERT_FALSE(r) << tc.lease.id;
    EXPECT_EQ(r.error().Text(), tc.error);
  }
  // Dots are fine within a name, even two at the front as in "..a". Only the bare "." and "..",
  // which as path components mean a directory itself and its parent, are refused above.
  for (const char* id : {"a", "x+y", "a_b-c.d", "..a", "A9"}) EXPECT_TRUE(CheckID({id})) << id;
  EXPECT_TRUE(CheckID({"m-1", "g.1"}));
}

TEST(CgroupPlacementTest, Names) {
  struct Case {
    Lease lease;
    bool systemd;
    std::string own, want;
  };
  // With systemd the form is slice:prefix:name. A dash in a slice name marks nesting, so the
  // group's dashes become underscores: a-b-c gives machine-orbweave-a_b_c.slice, directly below
  // machine-orbweave.slice, while the name part keeps its dashes. A group lease is placed under
  // its own id even if a group is named beside it, and a path given as `own` is taken unchanged.
  const Case cases[] = {
      {{"a-b-c", "", true}, true, "", "machine-orbweave-a_b_c.slice:machine-orbweave:a-b-c"},
      {{"m-1", "a-b-c"}, true, "", "machine-orbweave-a_b_c.slice:machine-orbweave:m-1"},
      {{"a-b-c", "x", true}, false, "", "/orbweave/a-b-c/a-b-c"},
      {{"m-1", "a-b-c"}, false, "", "/orbweave/a-b-c/m-1"},
      {{"s"}, false, "", "/orbweave/s"},
      {{"s"}, true, "", "machine-orbweave.slice:machine-orbweave:s"},
      {{"s"}, false, "/mine", "/mine"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CgroupsPath(tc.lease, tc.systemd, tc.own), tc.want) << tc.lease.id;
  }
  // The group is itself a slice, so its name ends in .slice under the common parent; without
  // systemd it is the plain directory that its members' paths start with.
  EXPECT_EQ(GroupCgroupPath({"a-b-c", "", true}, true),
            "machine-orbweave.slice:machine-orbweave:a_b_c.slice");
  EXPECT_EQ(GroupCgroupPath({"a-b-c", "", true}, false), "/orbweave/a-b-c");
}

}  // namespace
}  // namespace ow::container
