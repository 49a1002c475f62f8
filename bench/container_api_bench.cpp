// Create-to-running of a SIF container through the running agent's API (ContainerCreate and
// ContainerStart over mutual TLS, until the state says RUNNING), against the same steps done
// by hand in this program, making the same container: a loop device over the image's squashfs
// partition, the squashfs mounted, the overlay directory bound onto itself and remounted, the
// files the agent stages (hostname, hosts, resolv.conf, the stage script flushed to disk) and
// their mount points in the writable layer, the overlay mounted, config.json written with the
// same bind mounts, crun create and crun start, as 100 pairs (the API's, then the same by hand
// at once after it, so that both sides of a pair meet the machine alike): the median of the
// pairs' ratios, with each side's median. Then 20 concurrent
// creations of each kind (total time). Then 16 lifecycles of /bin/true at a time (run, wait for
// the end, delete) through the API against the same steps by hand (goal: at most 1.2 times),
// and the start-up clean-up of 22 containers a killed agent left (goal: at most 2 s), told by
// the start of an agent with them against one without. Run as root.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/stats.h"
#include "internal/pkg/ocibundle/tools/loop.h"
#include "lib/ocirt/child.h"
#include "lib/ocirt/crun.h"
#include "lib/ocirt/spec.h"
#include "lib/sif/sif.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "pkg/owspec/owspec.h"
#include "tests/support/agent_process.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/programs.h"
#include "tests/support/rootfs_testing.h"

namespace {

using namespace ow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace gen = ::orbweave::api::v1;
namespace specs = lib::ocirt::specs;

constexpr int kPairs = 100;
constexpr int kConcurrent = 20;
constexpr int kLifecycles = 16;
constexpr int kLifecycleRounds = 5;
constexpr int kLeftovers = 22;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "container_api_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const grpc::Status& s, const char* what) {
  if (!s.ok()) Die(std::string(what) + ": " + s.error_message());
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
void Must(Result<> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
}

// ---- through the API ----

class Api {
 public:
  explicit Api(std::shared_ptr<grpc::Channel> channel)
      : stub_(gen::VuzuvivozService::NewStub(std::move(channel))) {}

  std::string Lease() {
    gen::LeaseGrantRequest r;
    r.set_ttl(3600);
    gen::LeaseIDResponse reply;
    grpc::ClientContext ctx;
    Check(stub_->LeaseGrant(&ctx, r, &reply), "LeaseGrant");
    return reply.id();
  }

  // ContainerRun of `args`, the state waited on until STOPPED, ContainerDelete.
  void Lifecycle(const std::string& id, const std::string& image,
                 const std::vector<std::string>& args) {
    gen::ContainerCreateRequest r;
    r.set_lease_id(id);
    r.mutable_image()->set_path(image);
    for (const auto& a : args) r.mutable_spec()->mutable_process()->add_args(a);
    r.mutable_spec()->mutable_process()->set_cwd("/");
    gen::ContainerIDResponse reply;
    {
      grpc::ClientContext ctx;
      Check(stub_->ContainerRun(&ctx, r, &reply), "ContainerRun");
    }
    {
      gen::ContainerStateRequest q;
      q.set_id(id);
      q.set_wait_stop(true);
      gen::ContainerStateResponse state;
      grpc::ClientContext ctx;
      Check(stub_->ContainerState(&ctx, q, &state), "ContainerState");
    }
    gen::ContainerIDRequest del;
    del.set_id(id);
    grpc::ClientContext ctx;
    Check(stub_->ContainerDelete(&ctx, del, &reply), "ContainerDelete");
  }

  void Revoke(const std::string& id) {
    gen::LeaseIDRequest revoke;
    revoke.set_id(id);
    gen::LeaseIDResponse revoked;
    grpc::ClientContext ctx;
    Check(stub_->LeaseRevoke(&ctx, revoke, &revoked), "LeaseRevoke");
  }

  // ContainerCreate, ContainerStart, and the state polled until RUNNING.
  void CreateToRunning(const std::string& id, const std::string& image) {
    gen::ContainerCreateRequest r;
    r.set_lease_id(id);
    r.mutable_image()->set_path(image);
    for (const char* a : {"/bin/busybox", "sleep", "1000"})
      r.mutable_spec()->mutable_process()->add_args(a);
    r.mutable_spec()->mutable_process()->set_cwd("/");
    gen::ContainerIDResponse reply;
    {
      grpc::ClientContext ctx;
      Check(stub_->ContainerCreate(&ctx, r, &reply), "ContainerCreate");
    }
    gen::ContainerIDRequest start;
    start.set_id(id);
    {
      grpc::ClientContext ctx;
      Check(stub_->ContainerStart(&ctx, start, &reply), "ContainerStart");
    }
    for (;;) {
      gen::ContainerStateRequest q;
      q.set_id(id);
      gen::ContainerStateResponse state;
      grpc::ClientContext ctx;
      Check(stub_->ContainerState(&ctx, q, &state), "ContainerState");
      if (state.status() == gen::CONTAINER_STATUS_RUNNING) return;
    }
  }

  void StopAndDelete(const std::string& id) {
    gen::ContainerStopRequest stop;
    stop.set_id(id);
    stop.set_signal(SIGKILL);
    gen::ContainerIDResponse reply;
    {
      grpc::ClientContext ctx;
      Check(stub_->ContainerStop(&ctx, stop, &reply), "ContainerStop");
    }
    gen::ContainerIDRequest del;
    del.set_id(id);
    grpc::ClientContext ctx;
    Check(stub_->ContainerDelete(&ctx, del, &reply), "ContainerDelete");
    gen::LeaseIDRequest revoke;
    revoke.set_id(id);
    gen::LeaseIDResponse revoked;
    grpc::ClientContext rctx;
    Check(stub_->LeaseRevoke(&rctx, revoke, &revoked), "LeaseRevoke");
  }

 private:
  std::unique_ptr<gen::VuzuvivozService::Stub> stub_;
};

// ---- by hand ----

struct Partition {
  int64_t offset = 0, size = 0;
};

class ByHand {
 public:
  ByHand(std::string image, std::string root, lib::ocirt::Crun* crun)
      : image_(std::move(image)), root_(std::move(root)), crun_(crun) {
    auto img = Must(lib::sif::Image::Open(image_), "open image");
    auto part = Must(img.PrimaryPartition(), "partition");
    partition_ = {part.offset, part.size};
  }

  struct Made {
    std::string id, dir;
    int loop = -1;
  };

  Made CreateToRunning(const std::string& id) {
    Made m = Prepare(id, {"/bin/busybox", "sleep", "1000"});
    Must(crun_->Command({"create", "--bundle", m.dir, id}, {}), "crun create");
    Must(crun_->Command({"start", id}, {}), "crun start");
    return m;
  }

  // The agent's runtime steps for a container that ends by itself: create (its init our
  // child), start, the init waited for, delete; then the bundle taken down.
  void Lifecycle(const std::string& id, const std::vector<std::string>& args) {
    Made m = Prepare(id, args);
    auto init = Must(crun_->Create(id, m.dir, "", {}), "crun create");
    Must(crun_->Start(id), "crun start");
    auto ended = init.Wait(std::nullopt);
    if (!ended || !*ended) Die("wait for the init");
    Must(crun_->Delete(id, false), "crun delete");
    TearDown(m);
  }

  // The bundle of a container running `args`, config.json written.
  Made Prepare(const std::string& id, const std::vector<std::string>& args) {
    Made m{id, root_ + "/" + id, -1};
    const std::string lower = m.dir + "/lower", overlay = m.dir + "/overlay",
                      upper = overlay + "/upper", work = overlay + "/work",
                      rootfs = m.dir + "/rootfs";
    for (const auto& d : {lower, overlay, rootfs}) fs::create_directories(d);
    {
      ow::UniqueFd image(::open(image_.c_str(), O_RDONLY | O_CLOEXEC));
      auto loop = Must(ocibundle::tools::CreateLoop(image.Get(), image_, partition_.offset,
                                                    partition_.size, false),
                       "losetup");
      m.loop = loop.number;
      if (::mount(loop.path.c_str(), lower.c_str(), "squashfs", MS_RDONLY, nullptr) != 0) {
        Die("mount squashfs: " + std::string(strerror(errno)));
      }
    }
    if (::mount(overlay.c_str(), overlay.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, overlay.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0) {
      Die("bind overlay: " + std::string(strerror(errno)));
    }
    for (const auto& d : {upper, work}) fs::create_directories(d);
    specs::Spec spec;
    owspec::Default(spec);
    spec.root->path = rootfs;
    spec.process->args = {kAction};
    spec.process->args.insert(spec.process->args.end(), args.begin(), args.end());
    spec.process->env = {"PATH=/bin"};
    spec.process->cwd = "/";
    spec.linux->cgroups_path = "/orbweave-bench/" + id;
    // The staged files and their binds, with mount points the image lacks made in the
    // writable layer.
    StageFiles(m.dir, lower, upper, spec);
    for (const char* d : {"proc", "dev", "sys"}) {
      if (!fs::exists(lower + "/" + d)) fs::create_directories(upper + "/" + d);
    }
    const std::string data = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", rootfs.c_str(), "overlay", 0, data.c_str()) != 0) {
      Die("mount overlay: " + std::string(strerror(errno)));
    }
    std::ofstream(m.dir + "/config.json") << specs::ToJson(spec);
    return m;
  }

  void Remove(const Made& m) {
    (void)crun_->Command({"kill", m.id, "KILL"}, {});
    (void)crun_->Command({"delete", "--force", m.id}, {});
    TearDown(m);
  }

  void TearDown(const Made& m) {
    ::umount2((m.dir + "/rootfs").c_str(), MNT_DETACH);
    ::umount2((m.dir + "/overlay").c_str(), MNT_DETACH);
    ::umount2((m.dir + "/lower").c_str(), MNT_DETACH);
    (void)ocibundle::tools::DetachLoop(m.loop);
    std::error_code ec;
    fs::remove_all(m.dir, ec);
  }

 private:
  static constexpr const char* kAction = "/.singularity.d/actions/exec";

  static void WriteFile(const std::string& path, const std::string& text, mode_t mode, bool sync) {
    ow::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd || ::fchmod(fd.Get(), mode) != 0 ||
        ::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        (sync && ::fsync(fd.Get()) != 0)) {
      Die("write " + path + ": " + std::string(strerror(errno)));
    }
  }

  // What the agent's injectors stage for this container: hostname, hosts and resolv.conf from
  // the host, the stage script (flushed to disk) over the exec action, each bound in by
  // `spec`, and a mount point in the writable layer for each target the image lacks.
  static void StageFiles(const std::string& dir, const std::string& lower, const std::string& upper,
                         specs::Spec& spec) {
    auto slurp = [](const char* path) {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    struct Staged {
      std::string name, target, text;
      mode_t mode;
      bool sync;
    } staged[] = {
        {"hostname", "/etc/hostname", std::string(host) + "\n", 0644, false},
        {"hosts", "/etc/hosts", slurp("/etc/hosts"), 0644, false},
        {"resolv.conf", "/etc/resolv.conf", slurp("/etc/resolv.conf"), 0644, false},
        {"script", kAction, "#!/bin/sh\nexec \"$@\"\n", 0755, true},
    };
    for (const auto& f : staged) {
      WriteFile(dir + "/" + f.name, f.text, f.mode, f.sync);
      spec.mounts.push_back({f.target, "bind", dir + "/" + f.name, {"bind"}});
      if (fs::exists(lower + f.target)) continue;
      fs::create_directories(fs::path(upper + f.target).parent_path());
      WriteFile(upper + f.target, "", 0600, false);
    }
  }

  std::string image_, root_;
  lib::ocirt::Crun* crun_;
  Partition partition_;
};

double Concurrently(int n, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
  for (auto& t : threads) t.join();
  return Ms(Clock::now() - start);
}

}  // namespace

int main() {
  if (::geteuid() != 0) Die("run as root");
  Must(lib::ocirt::StartReaper(), "reaper");
  // Goes after the agent: the cgroup parents crun made for the containers, when empty.
  ow::container::testing::CgroupParentsCleanup cgroup_parents;
  ow::testing::TempDir work;
  Must(ocibundle::testing::MakeImage(work / "img", work / "busybox.sif"), "image");
  const std::string image = work / "busybox.sif";

  // The agent, cluster mode, mutual TLS, its compute directory in `work`.
  ow::testing::TLSMaterial tls = ow::testing::MakeTLSMaterial(work.Path());
  ow::testing::ReservedPort grpc_port, http_port;
  ow::testing::AgentOptions o;
  o.config_yaml = "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port.Port()) +
                  "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port.Port()) +
                  "\nauthentication:\n  tls:\n    enabled: true\n    cacert: " + tls.ca_path +
                  "\n    certificate: " + tls.cert_path + "\n    key: " + tls.key_path +
                  "\nservices:\n  compute:\n    enabled: true\n    directory: " + work / "compute" +
                  "\n";
  auto agent = std::make_unique<ow::testing::AgentProcess>(o);
  if (!agent->WaitForPort(grpc_port.Port(), 60s)) Die("agent did not start: " + agent->Stderr());
  auto channel = ow::testing::MutualTLSChannel(grpc_port.Port(), tls.ca, tls.cert, tls.key);

  // The hand-made bundles, with crun driven as the agent drives it.
  const std::string hand_root = work / "hand";
  fs::create_directories(hand_root);
  lib::ocirt::CrunConfig config;
  config.root = work / "crun";
  config.shared_dirs = {hand_root};
  auto crun = Must(lib::ocirt::Crun::New(config), "crun");
  ByHand hand(image, hand_root, crun.get());

  Api api(channel);
  std::vector<double> via_api, by_hand, ratios;
  for (int i = 0; i < kPairs + 1; ++i) {
    const std::string id = api.Lease();
    auto start = Clock::now();
    api.CreateToRunning(id, image);
    const double a = Ms(Clock::now() - start);
    api.StopAndDelete(id);

    const std::string hid = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    start = Clock::now();
    auto made = hand.CreateToRunning(hid);
    const double h = Ms(Clock::now() - start);
    hand.Remove(made);
    if (i == 0) continue;  // warm-up
    via_api.push_back(a);
    by_hand.push_back(h);
    ratios.push_back(a / h);
  }
  const bench::Stats sa = bench::Summarize(via_api), sh = bench::Summarize(by_hand);
  const bench::Stats sr = bench::Summarize(ratios);
  std::printf(
      "create-to-running, %d pairs (API, then by hand): median of the pairs' ratios %.2f (min "
      "%.2f, max %.2f); medians API %.1f ms, by hand %.1f ms\n",
      kPairs, sr.median, sr.min, sr.max, sa.median, sh.median);
  bench::PrintSides("API", sa, "by hand", sh, "ms", 1);

  std::vector<std::string> ids(kConcurrent);
  for (auto& id : ids) id = api.Lease();
  const double api_total = Concurrently(kConcurrent, [&](int i) {
    Api own(channel);
    own.CreateToRunning(ids[i], image);
  });
  for (const auto& id : ids) api.StopAndDelete(id);
  std::vector<ByHand::Made> made(kConcurrent);
  const double hand_total = Concurrently(kConcurrent, [&](int i) {
    made[i] =
        hand.CreateToRunning("bench-" + std::to_string(::getpid()) + "-c" + std::to_string(i));
  });
  for (const auto& m : made) hand.Remove(m);
  std::printf("%d concurrent creations: API %.0f ms, by hand %.0f ms, ratio %.2f\n", kConcurrent,
              api_total, hand_total, api_total / hand_total);
  bench::PrintSides("API", bench::Summarize({api_total}), "by hand", bench::Summarize({hand_total}),
                    "ms", 0);

  // 16 lifecycles of /bin/true at a time, through the API and by hand, in turns.
  const std::vector<std::string> kTrue = {"/bin/busybox", "true"};
  std::vector<double> api_rounds, hand_rounds;
  for (int round = 0; round < kLifecycleRounds + 1; ++round) {
    std::vector<std::string> leases(kLifecycles);
    for (auto& id : leases) id = api.Lease();
    const double a = Concurrently(kLifecycles, [&](int i) {
      Api own(channel);
      own.Lifecycle(leases[i], image, kTrue);
    });
    for (const auto& id : leases) api.Revoke(id);
    const double h = Concurrently(kLifecycles, [&](int i) {
      hand.Lifecycle("bench-" + std::to_string(::getpid()) + "-l" + std::to_string(round) + "-" +
                         std::to_string(i),
                     kTrue);
    });
    if (round == 0) continue;  // warm-up
    api_rounds.push_back(a);
    hand_rounds.push_back(h);
  }
  const bench::Stats la = bench::Summarize(api_rounds), lh = bench::Summarize(hand_rounds);
  std::printf(
      "%d concurrent lifecycles of /bin/true, median of %d rounds: API %.0f ms, by hand %.0f ms, "
      "ratio %.2f (goal <= 1.20)\n",
      kLifecycles, kLifecycleRounds, la.median, lh.median, la.median / lh.median);
  bench::PrintSides("API", la, "by hand", lh, "ms", 0);

  // The start-up clean-up: 22 running containers left by a killed agent, against none.
  std::vector<std::string> left(kLeftovers);
  for (auto& id : left) id = api.Lease();
  Concurrently(kLeftovers, [&](int i) {
    Api own(channel);
    own.CreateToRunning(left[i], image);
  });
  auto restart = [&](std::unique_ptr<ow::testing::AgentProcess>& running) {
    running->Stop(SIGKILL);
    running.reset();
    const auto start = Clock::now();
    running = std::make_unique<ow::testing::AgentProcess>(o);
    if (!running->WaitForPort(grpc_port.Port(), 120s)) {
      Die("agent did not start again: " + running->Stderr());
    }
    return Ms(Clock::now() - start);
  };
  const double with_leftovers = restart(agent);
  const double without = restart(agent);
  std::printf(
      "start-up with %d containers of a killed run: %.0f ms, without: %.0f ms; their clean-up "
      "%.0f ms (goal <= 2000 ms)\n",
      kLeftovers, with_leftovers, without, with_leftovers - without);
  for (const char* c : {"cpu", "cpuacct", "cpuset", "memory", "pids", "devices", "freezer", "blkio",
                        "net_cls", "perf_event", "hugetlb", "systemd"}) {
    ::rmdir((std::string("/sys/fs/cgroup/") + c + "/orbweave-bench").c_str());
  }
  ::rmdir("/sys/fs/cgroup/orbweave-bench");
  agent->Stop(SIGTERM, 120s);
  return 0;
}
