// The node's containers without the rest of the service: creations refused before anything is
// made, the leases they read, the stop tasks; the stream calls and the bootstrap container over
// them.
#include "internal/app/vuzuvivoz/containers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "cmd/vuzuvivoz/failpoints.h"
#include "internal/app/vuzuvivoz/bootstrap.h"
#include "internal/app/vuzuvivoz/parts.h"
#include "internal/app/vuzuvivoz/streams.h"
#include "internal/pkg/container/notify.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/persistence/persistence.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/rootfs_testing.h"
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
  // `earlier_run` leaves what a run before this one would have, in the compute directory.
  // `crun` is the runtime program (crun's own when empty).
  explicit Node(bool standalone,
                const std::function<void(const std::string& directory)>& earlier_run = {},
                std::string crun = {}) {
    (void)logger::Initialize(true);
    for (const char* name : {"log", "bootstrap"}) fs::create_directories(dir.Path() + "/" + name);
    auto store = persistence::NewStore(dir.Path(), "state");
    if (!store) {
      ADD_FAILURE() << store.error().Text();
      return;
    }
    if (earlier_run) earlier_run(dir.Path());
    ContainersOptions options;
    options.directory = dir.Path();
    options.standalone = standalone;
    options.state_manager =
        std::make_unique<container::StateManager>(std::move(*store), container::NewStateNotifier());
    failpoints::CheckEveryStep(options, [this](std::string_view step) -> Result<> {
      std::lock_guard lock(mu);
      steps.emplace_back(step);
      return {};
    });
    options.networks = [] { return NewNoNetworks(); };
    options.crun = std::move(crun);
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
    EXPECT_THAT(n.containers->RuntimeContainers(), IsEmpty());
  }
}

// Records are not flushed to disk, so a crash of the machine can leave one empty or cut short:
// the clean-up of an earlier run removes those too, by their keys.
TEST(Containers, EarlierRunsRecordsGoEvenWhenUnreadable) {
  OW_REQUIRE_ROOT("needs root");
  Node n(true, [](const std::string& directory) {
    std::ofstream(directory + "/state/empty");
    std::ofstream(directory + "/state/cut") << "{\"id\":\"cut\",\"sta";
  });
  ASSERT_NE(n.containers, nullptr);
  EXPECT_THAT(n.Entries("state"), IsEmpty());
}

// A lease's stop task finishes with `then` also when its container is not there, and after
// Close, when nothing is left to stop.
TEST(Containers, StopTasksEndWithThen) {
  OW_REQUIRE_ROOT("needs root");
  Node n(false);
  ASSERT_NE(n.containers, nullptr);
  std::mutex mu;
  std::vector<std::string> ended;
  auto then = [&](const lease::Lease& l, const Result<>&) {
    std::lock_guard lock(mu);
    ended.push_back(l.ID);
  };
  lease::Lease plain;
  plain.ID = "plain";
  lease::Lease group;
  group.ID = "group";
  group.IsGroup = true;
  // Only the leases `single` selects.
  n.containers->StopContainers({plain, group}, true, then);
  n.containers->WaitStopTasks();
  EXPECT_THAT(ended, ElementsAre("plain"));
  n.containers->Close();
  n.containers->StopContainers({plain, group}, false, then);
  n.containers->WaitStopTasks();
  EXPECT_THAT(ended, ElementsAre("plain", "group"));
}

// A runtime standing in for crun: it holds its run whose arguments name one subcommand and
// one container (as the control file gives them) until it is let go, else runs crun.
class HeldRuntime {
 public:
  HeldRuntime() {
    const std::string ctl = dir_.Path();
    script_ = dir_.WriteFile("crun",
                             "#!/bin/sh\n"
                             "if [ -f " +
                                 ctl +
                                 "/hold ]; then\n"
                                 "  read cmd id < " +
                                 ctl +
                                 "/hold\n"
                                 "  case \" $* \" in *\" $cmd \"*)\n"
                                 "    case \" $* \" in *\" $id \"*)\n"
                                 "      : > " +
                                 ctl +
                                 "/held\n"
                                 "      i=0\n"
                                 "      while [ ! -e " +
                                 ctl +
                                 "/release ] && [ $i -lt 1200 ]; do\n"
                                 "        /bin/sleep 0.05; i=$((i+1))\n"
                                 "      done;;\n"
                                 "    esac;;\n"
                                 "  esac\n"
                                 "fi\n"
                                 "exec /usr/bin/crun \"$@\"\n");
    fs::permissions(script_, fs::perms::owner_all);
  }
  ~HeldRuntime() { Release(); }
  const std::string& Program() const { return script_; }
  void Hold(const std::string& subcommand, const std::string& id) {
    std::error_code ec;
    fs::remove(dir_.Path() + "/release", ec);
    fs::remove(dir_.Path() + "/held", ec);
    dir_.WriteFile("hold", subcommand + " " + id + "\n");
  }
  bool Held() const { return fs::exists(dir_.Path() + "/held"); }
  void Release() {
    std::error_code ec;
    fs::remove(dir_.Path() + "/hold", ec);
    dir_.WriteFile("release", "");
  }

 private:
  ow::testing::TempDir dir_;
  std::string script_;
};

gen::ContainerCreateRequest SleepRequest(const std::string& id, const std::string& image) {
  gen::ContainerCreateRequest r;
  r.set_lease_id(id);
  r.mutable_image()->set_path(image);
  for (const char* a : {"/bin/busybox", "sleep", "1000"})
    r.mutable_spec()->mutable_process()->add_args(a);
  r.mutable_spec()->mutable_process()->set_cwd("/");
  return r;
}

// At the agent's stop the containers that announced an external service go, newest first; the
// others, and one already deleted, are left alone.
TEST(Containers, ExternalServicesStopNewestFirst) {
  OW_REQUIRE_ROOT("needs root");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
  OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
  container::testing::CgroupParentsCleanup cgroup_parents;
  ow::testing::TempDir images, calls;
  const std::string image = images.Path() + "/busybox.sif";
  ASSERT_TRUE(ocibundle::testing::MakeImage(images.Path() + "/work", image));
  // crun, each of its runs noted.
  const std::string log = calls.Path() + "/calls";
  const std::string crun =
      calls.WriteFile("crun", "#!/bin/sh\necho \"$*\" >> " + log + "\nexec /usr/bin/crun \"$@\"\n");
  fs::permissions(crun, fs::perms::owner_all);
  Node n(true, {}, crun);
  ASSERT_NE(n.containers, nullptr);
  Containers& cs = *n.containers;
  const ContextPtr ctx = Context::Background();
  const std::string pid = std::to_string(::getpid());
  const std::string older = "svc-older-" + pid, plain = "plain-" + pid,
                    deleted = "svc-deleted-" + pid, newer = "svc-newer-" + pid;
  for (const std::string& id : {older, plain, deleted, newer}) {
    gen::ContainerCreateRequest r = SleepRequest(id, image);
    if (id != plain) {
      (*r.mutable_spec()
            ->mutable_annotations())[std::string(ocibundle::injector::kAnnotationPrefix) +
                                     "external.service"] = "true";
    }
    gen::ContainerIDResponse reply;
    auto created = cs.ContainerCreate(ctx, r, reply);
    ASSERT_TRUE(created) << id << ": " << created.error().Text();
  }
  gen::ContainerIDRequest del;
  del.set_id(deleted);
  gen::ContainerIDResponse reply;
  ASSERT_TRUE(cs.ContainerDelete(ctx, del, reply));
  fs::remove(log);
  cs.StopExternalServices();
  std::vector<std::string> removed;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" delete ") == std::string::npos) continue;
    for (const std::string& id : {older, plain, deleted, newer}) {
      if (line.ends_with(" " + id)) removed.push_back(id);
    }
  }
  EXPECT_THAT(removed, ElementsAre(newer, older));
  std::vector<std::string> left;
  for (const auto& c : cs.RuntimeContainers()) left.push_back(c->ID());
  EXPECT_THAT(left, ElementsAre(plain));
  del.set_id(plain);
  EXPECT_TRUE(cs.ContainerDelete(ctx, del, reply));
  cs.Close();
}

// While the runtime's call for one container hangs, the calls about the others, the listing and
// the state of that same container answer at once; the held call ends when the runtime does.
TEST(Containers, AHungRuntimeCallHoldsOnlyItsOwnContainer) {
  OW_REQUIRE_ROOT("needs root");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
  OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
  using namespace std::chrono_literals;
  container::testing::CgroupParentsCleanup cgroup_parents;
  ow::testing::TempDir images;
  const std::string image = images.Path() + "/busybox.sif";
  ASSERT_TRUE(ocibundle::testing::MakeImage(images.Path() + "/work", image));
  HeldRuntime runtime;
  Node n(true, {}, runtime.Program());
  ASSERT_NE(n.containers, nullptr);
  Containers& cs = *n.containers;
  const ContextPtr ctx = Context::Background();
  auto id_request = [](const std::string& id) {
    gen::ContainerIDRequest r;
    r.set_id(id);
    return r;
  };
  auto stop = [&](const std::string& id, uint32_t signal, uint32_t timeout = 10) {
    gen::ContainerStopRequest r;
    r.set_id(id);
    r.set_signal(signal);
    r.set_timeout(timeout);
    gen::ContainerIDResponse reply;
    return cs.ContainerStop(ctx, r, reply);
  };
  auto remove = [&](const std::string& id) {
    gen::ContainerIDResponse reply;
    return cs.ContainerDelete(ctx, id_request(id), reply);
  };
  auto run = [&](const std::string& id) {
    gen::ContainerIDResponse reply;
    return cs.ContainerRun(ctx, SleepRequest(id, image), reply);
  };
  struct Case {
    std::string subcommand;
    // Brings the held container to its held call, which ends with `want` once let go.
    std::function<Result<void>(const std::string& id)> held_call;
    std::string want;  // empty: success
    // What its own container answers meanwhile: an error text, empty for success.
    std::function<Result<void>(const std::string& id)> own_call;
    std::string own_want;
  };
  const std::vector<Case> cases = {
      {"delete",
       [&](const std::string& id) -> Result<void> {
         if (auto r = stop(id, SIGKILL); !r) return r;
         return remove(id);
       },
       "", [&](const std::string& id) { return stop(id, SIGKILL); },
       "container held-delete is neither created or running"},
      {"kill", [&](const std::string& id) { return stop(id, SIGTERM, 1); }, "",
       [&](const std::string& id) { return remove(id); }, "container is running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    const std::string held = "held-" + c.subcommand, other = "other-" + c.subcommand;
    ASSERT_TRUE(run(held));
    ASSERT_TRUE(run(other));
    runtime.Hold(c.subcommand, held);
    Result<void> held_result;
    std::thread held_thread([&] { held_result = c.held_call(held); });
    if (!ow::testing::Eventually([&] { return runtime.Held(); }, 60s)) {
      runtime.Release();
      held_thread.join();
      FAIL() << "the runtime's call was never held: "
             << (held_result ? std::string("it succeeded") : held_result.error().Text());
    }

    // Every call below answers well within the hold (a minute).
    const auto start = std::chrono::steady_clock::now();
    gen::ContainerListResponse list;
    EXPECT_TRUE(cs.ContainerList(ctx, {}, list));
    EXPECT_EQ(list.containers_size(), 2);
    for (const std::string& id : {held, other}) {
      gen::ContainerStateRequest r;
      r.set_id(id);
      gen::ContainerStateResponse state;
      EXPECT_TRUE(cs.ContainerState(ctx, r, state));
    }
    auto own = c.own_call(held);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().Text(), c.own_want);
    const std::string third = "third-" + c.subcommand;
    EXPECT_TRUE(run(third));
    for (const std::string& id : {other, third}) {
      EXPECT_TRUE(stop(id, SIGKILL));
      EXPECT_TRUE(remove(id));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(runtime.Held()) << "the hold ended before the other calls did";
    EXPECT_LT(took, 40s);

    runtime.Release();
    held_thread.join();
    if (c.want.empty()) {
      EXPECT_TRUE(held_result) << held_result.error().Text();
    } else {
      ASSERT_FALSE(held_result);
      EXPECT_EQ(held_result.error().Text(), c.want);
    }
    (void)remove(held);
    EXPECT_THAT(cs.RuntimeContainers(), IsEmpty());
  }
  cs.Close();
}

// Whether any hierarchy holds a cgroup of the container `id`.
bool HasCgroup(const std::string& id) {
  std::error_code ec;
  for (const auto& h : fs::directory_iterator("/sys/fs/cgroup", ec)) {
    if (fs::exists(h.path() / "orbweave" / id)) return true;
  }
  return fs::exists(fs::path("/sys/fs/cgroup/orbweave") / id);
}

// A runtime whose create makes the container and then fails (as on a full disk): the creation's
// undo deletes it by its identifier, so nothing of it is left and the identifier serves again.
TEST(Containers, ARuntimeCreateThatFailsAfterMakingTheContainerLeavesNothing) {
  OW_REQUIRE_ROOT("needs root");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
  OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
  container::testing::CgroupParentsCleanup cgroup_parents;
  ow::testing::TempDir images, control;
  const std::string image = images.Path() + "/busybox.sif";
  ASSERT_TRUE(ocibundle::testing::MakeImage(images.Path() + "/work", image));
  // crun, whose create fails once after it succeeded, while the control file is there.
  const std::string fail_once = control.WriteFile("fail", "");
  const std::string crun = control.WriteFile("crun",
                                             "#!/bin/sh\n/usr/bin/crun \"$@\" || exit\n"
                                             "case \" $* \" in *\" create \"*)\n"
                                             "  if [ -e " +
                                                 fail_once + " ]; then rm -f " + fail_once +
                                                 "; exit 1; fi;;\n"
                                                 "esac\n");
  fs::permissions(crun, fs::perms::owner_all);
  Node n(true, {}, crun);
  ASSERT_NE(n.containers, nullptr);
  Containers& cs = *n.containers;
  const ContextPtr ctx = Context::Background();
  const std::string id = "made-then-failed-" + std::to_string(::getpid());
  gen::ContainerIDResponse reply;
  auto failed = cs.ContainerCreate(ctx, SleepRequest(id, image), reply);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(fail_once)) << "the runtime's create ran";
  EXPECT_THAT(n.Entries("container"), IsEmpty()) << "the runtime keeps no container";
  EXPECT_FALSE(HasCgroup(id));
  EXPECT_THAT(n.Entries("bundle"), IsEmpty());
  EXPECT_THAT(n.Entries("state"), IsEmpty());
  EXPECT_THAT(cs.RuntimeContainers(), IsEmpty());

  // The same identifier once more, made whole and deleted.
  ASSERT_TRUE(cs.ContainerRun(ctx, SleepRequest(id, image), reply));
  gen::ContainerStopRequest stop;
  stop.set_id(id);
  stop.set_signal(SIGKILL);
  stop.set_timeout(10);
  ASSERT_TRUE(cs.ContainerStop(ctx, stop, reply));
  gen::ContainerIDRequest del;
  del.set_id(id);
  ASSERT_TRUE(cs.ContainerDelete(ctx, del, reply));
  EXPECT_FALSE(HasCgroup(id));
  EXPECT_THAT(n.Entries("container"), IsEmpty());
  cs.Close();
}

// Containers of crun from a busybox image made for the test.
class BusyboxContainers : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root");
    OW_REQUIRE_PROGRAM("/usr/bin/crun");
    OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
    OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
    ASSERT_TRUE(ocibundle::testing::MakeImage(images_.Path() + "/work", image));
  }

  container::testing::CgroupParentsCleanup cgroup_parents_;
  ow::testing::TempDir images_;
  const std::string image = images_.Path() + "/busybox.sif";
};

// Whether a process of the container `id` runs in its cgroup, in any hierarchy.
bool RunsInCgroup(const std::string& id) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator("/sys/fs/cgroup", ec)) {
    if (!e.is_directory(ec) || e.path().filename() != id) continue;
    std::ifstream procs(e.path() / "cgroup.procs");
    std::string pid;
    if (procs >> pid) return true;
  }
  return false;
}

// A runtime whose start lets the process run and then fails: the failed Run or Start leaves no
// program running, and its record is no longer CREATED; the container goes as a stopped one.
TEST_F(BusyboxContainers, AStartThatFailsAfterTheProcessRanLeavesNothingRunning) {
  ow::testing::TempDir control;
  const std::string crun = control.WriteFile("crun",
                                             "#!/bin/sh\n/usr/bin/crun \"$@\" || exit\n"
                                             "case \" $* \" in *\" start \"*) exit 1;; esac\n");
  fs::permissions(crun, fs::perms::owner_all);
  Node n(true, {}, crun);
  ASSERT_NE(n.containers, nullptr);
  Containers& cs = *n.containers;
  const ContextPtr ctx = Context::Background();
  for (const bool run : {true, false}) {
    SCOPED_TRACE(run ? "ContainerRun" : "ContainerStart");
    const std::string id =
        std::string(run ? "run" : "start") + "-fails-" + std::to_string(::getpid());
    gen::ContainerIDResponse reply;
    Result<void> failed;
    if (run) {
      failed = cs.ContainerRun(ctx, SleepRequest(id, image), reply);
    } else {
      ASSERT_TRUE(cs.ContainerCreate(ctx, SleepRequest(id, image), reply));
      gen::ContainerIDRequest start;
      start.set_id(id);
      failed = cs.ContainerStart(ctx, start, reply);
    }
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Text().find("exit status 1"), std::string::npos)
        << failed.error().Text();
    auto record = cs.Records().Get(id);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)->status(), gen::CONTAINER_STATUS_STOPPED);
    EXPECT_FALSE(::kill((*record)->pid(), 0) == 0);
    EXPECT_FALSE(RunsInCgroup(id));
    gen::ContainerIDRequest del;
    del.set_id(id);
    auto deleted = cs.ContainerDelete(ctx, del, reply);
    EXPECT_TRUE(deleted) << deleted.error().Text();
    EXPECT_FALSE(HasCgroup(id));
  }
  EXPECT_THAT(cs.RuntimeContainers(), IsEmpty());
  cs.Close();
}

// The stream calls of `streams` on the agent's gRPC server, with no steps.
class StreamsOnly final : public api::UnimplementedVuzuvivozServiceServer {
 public:
  explicit StreamsOnly(Streams& streams) : streams_(streams) {}
  api::VuzuvivozStreamCalls* StreamCalls() override { return &streams_; }

 private:
  Streams& streams_;
};

// What a stream call's client got: the messages, then the call's status.
struct Got {
  size_t messages = 0;
  grpc::Status status;
};

template <class Req, class Reply, class Open>
Got BidiCall(Open open, const Req& first) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = open(&ctx);
  stream->Write(first);
  Got got;
  Reply reply;
  while (stream->Read(&reply)) ++got.messages;
  got.status = stream->Finish();
  return got;
}

Got LogCall(gen::VuzuvivozService::Stub& stub, const gen::ContainerLogRequest& request) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader = stub.ContainerLog(&ctx, request);
  Got got;
  gen::ContainerLogResponse reply;
  while (reader->Read(&reply)) ++got.messages;
  got.status = reader->Finish();
  return got;
}

// The stream calls refuse what names no running container of theirs, and send nothing.
TEST(Streams, RefusedWithoutAContainer) {
  OW_REQUIRE_ROOT("needs root");
  Node n(true);
  ASSERT_NE(n.containers, nullptr);
  Streams streams(*n.containers, n.dir.Path());
  StreamsOnly impl(streams);
  grpcchain::Server server({});
  api::RegisterVuzuvivozServiceServer(server, &impl);
  ASSERT_TRUE(server.ListenAndServe("127.0.0.1:0"));
  auto stub = gen::VuzuvivozService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.Port()), grpc::InsecureChannelCredentials()));
  struct Case {
    const char* name;
    std::function<Got()> call;
    std::string want;
  };
  auto exec = [&](const gen::ContainerExecRequest& first) {
    return BidiCall<gen::ContainerExecRequest, gen::ContainerExecResponse>(
        [&](grpc::ClientContext* ctx) { return stub->ContainerExec(ctx); }, first);
  };
  gen::ContainerExecRequest no_id;
  no_id.set_command("true");
  gen::ContainerExecRequest unknown;
  unknown.set_id("x");
  unknown.set_command("true");
  gen::ContainerAttachRequest attach_unknown;
  attach_unknown.set_id("x");
  gen::ContainerPortForwardRequest forward_unknown;
  forward_unknown.set_id("x");
  forward_unknown.set_port(80);
  const std::vector<Case> cases = {
      {"exec without id", [&] { return exec(no_id); }, "id parameter is required"},
      {"exec of no container", [&] { return exec(unknown); }, "no container with id x"},
      {"attach of no container",
       [&] {
         return BidiCall<gen::ContainerAttachRequest, gen::ContainerAttachResponse>(
             [&](grpc::ClientContext* ctx) { return stub->ContainerAttach(ctx); }, attach_unknown);
       },
       "no container with id x"},
      {"port forward to no container",
       [&] {
         return BidiCall<gen::ContainerPortForwardRequest, gen::ContainerPortForwardResponse>(
             [&](grpc::ClientContext* ctx) { return stub->ContainerPortForward(ctx); },
             forward_unknown);
       },
       "no container with id x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Got got = c.call();
    ASSERT_FALSE(got.status.ok());
    EXPECT_EQ(got.status.error_message(), c.want);
    EXPECT_EQ(got.messages, 0u);
  }

  // The log of a container is shown from the compute directory's "log" directory.
  std::ofstream(n.dir.Path() + "/log/x") << "one\ntwo\n";
  gen::ContainerLogRequest show;
  show.set_id("x");
  show.mutable_show();
  Got shown = LogCall(*stub, show);
  ASSERT_TRUE(shown.status.ok()) << shown.status.error_message();
  EXPECT_EQ(shown.messages, 1u);
  show.set_id("y");
  Got missing = LogCall(*stub, show);
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error_message(), "no container log found for y");
  EXPECT_TRUE(server.GracefulStop());
}

// An exec or an update whose runtime call loses a race with a stop or a delete answers as it
// would have a moment later, not with the runtime's own text.
TEST(Streams, CallsThatLoseARaceAnswerAsTheyWouldAfterIt) {
  OW_REQUIRE_ROOT("needs root");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
  OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
  using namespace std::chrono_literals;
  container::testing::CgroupParentsCleanup cgroup_parents;
  ow::testing::TempDir images;
  const std::string image = images.Path() + "/busybox.sif";
  ASSERT_TRUE(ocibundle::testing::MakeImage(images.Path() + "/work", image));
  HeldRuntime runtime;
  Node n(true, {}, runtime.Program());
  ASSERT_NE(n.containers, nullptr);
  Containers& cs = *n.containers;
  Streams streams(cs, n.dir.Path());
  StreamsOnly impl(streams);
  grpcchain::Server server({});
  api::RegisterVuzuvivozServiceServer(server, &impl);
  ASSERT_TRUE(server.ListenAndServe("127.0.0.1:0"));
  auto stub = gen::VuzuvivozService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.Port()), grpc::InsecureChannelCredentials()));
  const ContextPtr ctx = Context::Background();
  auto stop = [&](const std::string& id) {
    gen::ContainerStopRequest r;
    r.set_id(id);
    r.set_signal(SIGKILL);
    r.set_timeout(10);
    gen::ContainerIDResponse reply;
    return cs.ContainerStop(ctx, r, reply);
  };
  auto remove = [&](const std::string& id) {
    gen::ContainerIDRequest r;
    r.set_id(id);
    gen::ContainerIDResponse reply;
    return cs.ContainerDelete(ctx, r, reply);
  };
  struct Case {
    std::string subcommand;
    std::function<Result<void>(const std::string& id)> call;
    // What comes meanwhile.
    std::function<Result<void>(const std::string& id)> meanwhile;
    std::string want;  // "%s" stands for the identifier
  };
  const std::vector<Case> cases = {
      {"exec",
       [&](const std::string& id) -> Result<void> {
         gen::ContainerExecRequest exec;
         exec.set_id(id);
         exec.set_command("/bin/busybox");
         exec.add_arguments("true");
         Got got = BidiCall<gen::ContainerExecRequest, gen::ContainerExecResponse>(
             [&](grpc::ClientContext* c) { return stub->ContainerExec(c); }, exec);
         if (got.status.ok()) return {};
         return Fail(got.status.error_message());
       },
       stop, "container %s is not running (stopped)"},
      {"update",
       [&](const std::string& id) -> Result<void> {
         gen::ContainerUpdateRequest update;
         update.set_id(id);
         update.set_resource_spec(R"({"pids":{"limit":100}})");
         gen::ContainerIDResponse reply;
         return cs.ContainerUpdate(ctx, update, reply);
       },
       [&](const std::string& id) -> Result<void> {
         if (auto r = stop(id); !r) return r;
         return remove(id);
       },
       "no container with id %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    const std::string id = "raced-" + c.subcommand;
    gen::ContainerIDResponse reply;
    ASSERT_TRUE(cs.ContainerRun(ctx, SleepRequest(id, image), reply));
    runtime.Hold(c.subcommand, id);
    Result<void> result;
    std::thread call([&] { result = c.call(id); });
    const bool held = ow::testing::Eventually([&] { return runtime.Held(); }, 60s);
    EXPECT_TRUE(held);
    if (held) {
      auto r = c.meanwhile(id);
      EXPECT_TRUE(r) << r.error().Text();
    }
    runtime.Release();
    call.join();
    ASSERT_FALSE(result);
    std::string want = c.want;
    want.replace(want.find("%s"), 2, id);
    EXPECT_EQ(result.error().Text(), want);
    (void)stop(id);
    (void)remove(id);
  }
  EXPECT_THAT(cs.RuntimeContainers(), IsEmpty());
  EXPECT_TRUE(server.GracefulStop());
  cs.Close();
}

// What the recording parts did, in order: "check a", "make a", "clean a <id>".
struct PartLog {
  std::mutex mu;
  std::vector<std::string> lines;
  // Per part: its make fails; its clean-up fails that many more times.
  std::map<std::string, bool> fail_make;
  std::map<std::string, int> fail_clean;

  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  bool FailMake(const std::string& part) {
    std::lock_guard lock(mu);
    return fail_make[part];
  }
  bool FailClean(const std::string& part) {
    std::lock_guard lock(mu);
    int& left = fail_clean[part];
    if (left == 0) return false;
    --left;
    return true;
  }
};

// A part that only notes what is asked of it; `records` makes the container's state record,
// as the runtime's part does, so that the container is listed.
class RecordingPart final : public Containers::Part {
 public:
  RecordingPart(std::string_view name, PartLog& log, bool records = false)
      : Part(name, "clean-up failed", true), name_(name), log_(log), records_(records) {}

  Result<> Check(Containers&, Containers::Creation&) const override {
    log_.Add("check " + name_);
    return {};
  }
  Result<> Make(Containers& owner, Containers::Creation& c) const override {
    log_.Add("make " + name_);
    if (log_.FailMake(name_)) return Fail("make " + name_ + " failed");
    if (records_) {
      container::State record;
      record.set_id(c.id);
      record.set_status(gen::CONTAINER_STATUS_CREATED);
      if (auto r = owner.Records().Save(std::move(record)); !r) return r;
      c.held->recorded = true;
    }
    return {};
  }
  Result<> CleanUp(Containers&, const std::string& id, Containers::Held&) const override {
    log_.Add("clean " + name_ + " " + id);
    if (log_.FailClean(name_)) return Fail("clean " + name_ + " failed");
    return {};
  }

 private:
  const std::string name_;
  PartLog& log_;
  const bool records_;
};

// Containers of three recording parts (the second makes the record) over a compute directory
// that `earlier_run` may fill first.
struct RecordingNode {
  explicit RecordingNode(
      const std::function<void(const std::string&, container::StateManager&)>& earlier_run = {}) {
    (void)logger::Initialize(true);
    for (const char* name : {"log", "bootstrap", "container", "network"}) {
      fs::create_directories(dir.Path() + "/" + name);
    }
    std::ofstream(image) << "not read by these parts";
    auto store = persistence::NewStore(dir.Path(), "state");
    if (!store) {
      ADD_FAILURE() << store.error().Text();
      return;
    }
    ContainersOptions options;
    options.directory = dir.Path();
    options.standalone = true;
    options.state_manager =
        std::make_unique<container::StateManager>(std::move(*store), container::NewStateNotifier());
    if (earlier_run) earlier_run(dir.Path(), *options.state_manager);
    options.parts = {std::make_shared<RecordingPart>("a", log),
                     std::make_shared<RecordingPart>("b", log, true),
                     std::make_shared<RecordingPart>("c", log)};
    options.networks = [] { return NewNoNetworks(); };
    auto made = Containers::New(std::move(options));
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return;
    }
    containers = std::move(*made);
    containers->UseLeases(leases);
  }
  std::vector<std::string> Listed() {
    gen::ContainerListResponse list;
    EXPECT_TRUE(containers->ContainerList(Context::Background(), {}, list));
    std::vector<std::string> ids;
    for (const auto& c : list.containers()) ids.push_back(c.id());
    return ids;
  }
  Result<> Create(const std::string& id) {
    gen::ContainerIDResponse reply;
    return containers->ContainerCreate(Context::Background(), SleepRequest(id, image), reply);
  }

  ow::testing::TempDir dir;
  const std::string image = dir.Path() + "/image.sif";
  PartLog log;
  StandInLeases leases;
  std::unique_ptr<Containers> containers;
};

// A creation checks every part before it makes any, and a failure at part k takes down the
// parts made before it, the last made first.
TEST(ContainerParts, CheckedAllThenMadeInOrderAndUndoneTheOtherWay) {
  OW_REQUIRE_ROOT("needs root");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  RecordingNode n;
  ASSERT_NE(n.containers, nullptr);
  EXPECT_THAT(n.log.Take(), IsEmpty()) << "nothing was left to recover";
  const std::string made = "whole-" + std::to_string(::getpid());
  ASSERT_TRUE(n.Create(made));
  EXPECT_THAT(n.log.Take(),
              ElementsAre("check a", "check b", "check c", "make a", "make b", "make c"));
  EXPECT_THAT(n.Listed(), ElementsAre(made));
  struct Case {
    std::string failing;
    std::vector<std::string> after_makes;
  };
  const std::vector<Case> cases = {
      {"a", {}},
      {"b", {"clean a id"}},
      {"c", {"clean b id", "clean a id"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.failing);
    const std::string id = "fail-" + k.failing + "-" + std::to_string(::getpid());
    n.log.fail_make = {{k.failing, true}};
    auto failed = n.Create(id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "make " + k.failing + " failed");
    std::vector<std::string> want = {"check a", "check b", "check c"};
    for (const char* part : {"a", "b", "c"}) {
      want.push_back("make " + std::string(part));
      if (part == k.failing) break;
    }
    for (std::string line : k.after_makes) want.push_back(line.replace(line.find("id"), 2, id));
    EXPECT_THAT(n.log.Take(), ElementsAreArray(want));
    EXPECT_THAT(n.Listed(), ElementsAre(made));
  }
  n.log.fail_make.clear();
  gen::ContainerIDRequest del;
  del.set_id(made);
  gen::ContainerIDResponse reply;
  ASSERT_TRUE(n.containers->ContainerDelete(Context::Background(), del, reply));
  EXPECT_THAT(n.log.Take(), ElementsAre("clean c " + made, "clean b " + made, "clean a " + made));
  EXPECT_THAT(n.Listed(), IsEmpty());
  n.containers->Close();
}

// A clean-up that fails keeps the container listed, and the agent's own later try finishes it,
// whichever end started it: a Delete, a lease's end, a failed creation.
TEST(ContainerParts, AFailedCleanUpIsRetriedWhateverEndStartedIt) {
  OW_REQUIRE_ROOT("needs root");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  RecordingNode n;
  ASSERT_NE(n.containers, nullptr);
  const ContextPtr ctx = Context::Background();
  for (const std::string end : {"delete", "lease end", "failed creation"}) {
    SCOPED_TRACE(end);
    const std::string id = "retry-" + std::to_string(end.size()) + "-" + std::to_string(::getpid());
    if (end == "failed creation") n.log.fail_make = {{"c", true}};
    n.log.fail_clean = {{"a", 1}};
    if (end == "failed creation") {
      EXPECT_FALSE(n.Create(id));
    } else {
      ASSERT_TRUE(n.Create(id));
    }
    if (end == "delete") {
      gen::ContainerIDRequest del;
      del.set_id(id);
      gen::ContainerIDResponse reply;
      EXPECT_FALSE(n.containers->ContainerDelete(ctx, del, reply));
    } else if (end == "lease end") {
      lease::Lease l;
      l.ID = id;
      std::promise<Result<>> told;
      n.containers->StopContainers({l}, true,
                                   [&](const lease::Lease&, Result<> r) { told.set_value(r); });
      EXPECT_FALSE(told.get_future().get());
    }
    n.log.fail_make.clear();
    // Failed once: still listed, with its record, until the next try.
    EXPECT_THAT(n.Listed(), ElementsAre(id));
    EXPECT_TRUE(
        ow::testing::Eventually([&] { return n.Listed().empty(); }, std::chrono::seconds(5)));
    const std::vector<std::string> lines = n.log.Take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "clean a " + id) << "the failed try";
    EXPECT_EQ(lines.back(), "clean a " + id) << "the agent's own, which finished it";
    EXPECT_FALSE(n.containers->Records().Get(id));
  }
  n.containers->Close();
}

// What an earlier run left of a container, of any kind, is held as a leftover and goes by the
// parts' clean-up before the first call: a record only, a runtime directory only, a network
// record only, a bundle only (which no runtime names: held under its directory's name).
TEST(ContainerParts, LeftoversOfEveryKindGoByThePartsCleanUp) {
  OW_REQUIRE_ROOT("needs root");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  const std::string pid = std::to_string(::getpid());
  const std::string record = "left-record-" + pid, runtime = "left-runtime-" + pid,
                    network = "left-network-" + pid, bundle = "orbweave-left-" + pid;
  RecordingNode n([&](const std::string& directory, container::StateManager& states) {
    container::State r;
    r.set_id(record);
    ASSERT_TRUE(states.Save(std::move(r)));
    fs::create_directories(directory + "/container/" + runtime + "/inner");
    std::ofstream(directory + "/network/" + network) << "{}";
    fs::create_directories(directory + "/bundle/" + bundle + "/rootfs");
  });
  ASSERT_NE(n.containers, nullptr);
  std::vector<std::string> lines = n.log.Take();
  for (const std::string& id : {record, runtime, network, bundle}) {
    SCOPED_TRACE(id);
    // Each part's, the last made first.
    std::vector<std::string> own;
    for (const auto& line : lines) {
      if (line.ends_with(" " + id)) own.push_back(line);
    }
    EXPECT_THAT(own, ElementsAre("clean c " + id, "clean b " + id, "clean a " + id));
    EXPECT_FALSE(n.containers->Records().Get(id));
  }
  EXPECT_THAT(n.Listed(), IsEmpty());
  n.containers->Close();
}

// Without its image the bootstrap container is not made; its files lie in the compute
// directory's "bootstrap" directory, which only standalone mode tells.
TEST(Bootstrap, RunWithoutImageAndInfo) {
  OW_REQUIRE_ROOT("needs root");
  Node n(true);
  ASSERT_NE(n.containers, nullptr);
  Bootstrap bootstrap(n.dir.Path(), true, *n.containers);
  ASSERT_TRUE(bootstrap.Run());
  EXPECT_THAT(n.Steps(), IsEmpty());
  EXPECT_THAT(n.containers->RuntimeContainers(), IsEmpty());
  gen::BootstrapInfoResponse info;
  ASSERT_TRUE(bootstrap.BootstrapInfo(Context::Background(), {}, info));
  EXPECT_EQ(info.container_id(), "bootstrap");
  EXPECT_EQ(info.bootstrap_dir(), n.dir.Path() + "/bootstrap");
  EXPECT_EQ(info.bootstrap_image(), n.dir.Path() + "/bootstrap/bootstrap.sif");
  EXPECT_EQ(info.bootstrap_config(), n.dir.Path() + "/bootstrap/bootstrap-config.json");
  EXPECT_EQ(info.compute_dir(), n.dir.Path());

  Bootstrap cluster_mode(n.dir.Path(), false, *n.containers);
  auto refused = cluster_mode.BootstrapInfo(Context::Background(), {}, info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "bootstrap is only available in standalone mode");
}

}  // namespace
}  // namespace ow::vuzuvivoz
