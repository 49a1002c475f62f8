// The stream calls of a running standalone agent (mutual TLS, in a network namespace of this
// program's own), as root, with a busybox SIF image made here:
//  1. exec of /bin/true through ContainerExec against `crun exec` of the same container run
//     by hand, medians of 30 (goal: at most 1.2); the client keeps its sending side open
//     until the call ends, as the operator's client does;
//  2. log follow: a container writes 200 MB of lines while one client follows its log;
//  3. port forward: 200 MB from a port inside the container's network namespace (joined to a
//     loopback network) to the client, against the same amount copied directly over loopback
//     in this process.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/container/test_rootfs.h"
#include "internal/pkg/ocibundle/testing.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/programs.h"

namespace {

using namespace ow;
using namespace ow::testing;
using namespace std::chrono_literals;
namespace gen = ::orbweave::api::v1;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 200'000'000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "streams_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string OciSpec(const std::vector<std::string>& args, bool own_network) {
  nlohmann::json spec = CrunSpec(args);
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& n : spec["linux"]["namespaces"]) {
    if (n["type"] != "network" || own_network) kept.push_back(n);
  }
  spec["linux"]["namespaces"] = kept;
  return spec.dump();
}

void SetDeadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + 600s);
}

// With `own_network` the container gets a network namespace of its own from the agent, joined
// to a loopback network.
void Run(gen::VuzuvivozService::Stub& stub, const std::string& id, const std::string& image,
         const std::vector<std::string>& args, bool own_network) {
  gen::ContainerCreateRequest r;
  r.set_lease_id(id);
  r.mutable_image()->set_path(image);
  r.set_oci_spec(OciSpec(args, own_network));
  if (own_network) {
    auto* ni = r.add_network_interfaces();
    ni->set_name("lo");
    ni->set_cni_plugin_dir("/usr/lib/cni");
    ni->set_config(R"({"cniVersion":"1.0.0","name":"lo","plugins":[{"type":"loopback"}]})");
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  gen::ContainerIDResponse reply;
  auto s = stub.ContainerRun(&ctx, r, &reply);
  if (!s.ok()) Die("run " + id + ": " + s.error_message());
}

int ExecTrue(gen::VuzuvivozService::Stub& stub, const std::string& id) {
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  auto stream = stub.ContainerExec(&ctx);
  gen::ContainerExecRequest first;
  first.set_id(id);
  first.set_command("/bin/true");
  stream->Write(first);
  gen::ContainerExecResponse m;
  int code = -1;
  while (stream->Read(&m)) {
    if (m.has_exit_code()) code = m.exit_code();
  }
  auto s = stream->Finish();
  if (!s.ok()) Die("exec: " + s.error_message());
  return code;
}

// Sends `n` bytes to one loopback client and reads them; the time of the whole copy.
double DirectCopyMs(size_t n) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("loopback listener");
  }
  const auto start = Clock::now();
  std::thread sender([&] {
    int c = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(32768, 'x');
    for (size_t left = n; left > 0;) {
      ssize_t w = ::write(c, buf.data(), std::min(left, buf.size()));
      if (w <= 0) break;
      left -= static_cast<size_t>(w);
    }
    ::close(c);
  });
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("loopback connect");
  std::vector<char> buf(32768);
  size_t got = 0;
  for (ssize_t r; (r = ::read(c, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(r);
  sender.join();
  const double ms = Ms(Clock::now() - start);
  ::close(c);
  ::close(listener);
  if (got != n) Die("loopback copy short");
  return ms;
}

// Connects to `port` on loopback until something listens there; false when nothing did in time.
bool Knock(int port) {
  return Eventually([port] { return UniqueFd(DialLoopback(port)).Get() >= 0; }, 10s, 50ms);
}

// A container writes 200 MB of `line`-byte lines once told through a loopback connection
// while one client follows its log; printed against the same writer on the host into a pipe.
// (An attached client that sent the start would be a second reader of the output: one that
// reads nothing holds the output up until it is dropped.)
void LogFollow(gen::VuzuvivozService::Stub& stub_ref, const std::string& image, size_t line) {
  auto* stub = &stub_ref;
  const std::string log_id = "bench-log-" + std::to_string(line) + "-" + std::to_string(::getpid());
  constexpr int kStartPort = 5556;
  // A chunk of 1 MB of lines made up front, then copied in large writes: the writer runs far
  // faster than the relay, so the figure is the relay's.
  const size_t lines = kBytes / line;
  const size_t chunk_lines = 1'000'000 / line;
  auto writer_script = [&](const std::string& busybox, const std::string& chunk, bool wait) {
    // One cat of the chunk named many times: no process per copy.
    std::string cat = busybox + " cat";
    for (size_t i = 0; i < lines / chunk_lines; ++i) cat += " " + chunk;
    const std::string start =
        busybox + " nc -l -p " + std::to_string(kStartPort) + " < /dev/null > /dev/null; ";
    return busybox + " yes " + std::string(line - 1, 'x') + " | " + busybox + " head -n " +
           std::to_string(chunk_lines) + " > " + chunk + "; " + (wait ? start : "") + cat;
  };
  const std::string writer = writer_script("/bin/busybox", "/dev/shm/chunk", true);
  Run(*stub, log_id, image, {"/bin/sh", "-c", writer}, false);
  size_t followed = 0;
  Clock::time_point first{}, last{};
  std::thread follower([&] {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerLogRequest r;
    r.set_id(log_id);
    r.mutable_show()->set_follow(true);
    auto reader = stub->ContainerLog(&ctx, r);
    gen::ContainerLogResponse m;
    while (reader->Read(&m)) {
      if (followed == 0) first = Clock::now();
      followed += m.output().size();
      last = Clock::now();
    }
    auto s = reader->Finish();
    if (!s.ok()) Die("follow: " + s.error_message());
  });
  // The follower is registered once its call has read the (empty) file; then the start.
  std::this_thread::sleep_for(1s);
  if (!Knock(kStartPort)) Die("the log writer never listened for its start");
  follower.join();
  const double follow_s = std::chrono::duration<double>(last - first).count();
  // The same writer on the host into a pipe drained by cat: what the writer alone gives.
  TempDir chunk_dir;
  const std::string host_writer =
      writer_script("/usr/bin/busybox", chunk_dir / "chunk", false) + " | /usr/bin/cat > /dev/null";
  const auto p0 = Clock::now();
  auto produced = RunProgram({"/bin/sh", "-c", host_writer});
  const double produce_s = std::chrono::duration<double>(Clock::now() - p0).count();
  if (produced.status != 0) Die("host writer: " + produced.err);
  std::printf(
      "log follow, %zu-byte lines: %zu lines (%.0f MB written, %.0f MB of records) in %.2f s: "
      "%.0f MB/s of output (goal >= 150); the writer alone into a pipe: %.0f MB/s; ratio %.2f\n",
      line, lines, kBytes / 1e6, followed / 1e6, follow_s, kBytes / 1e6 / follow_s,
      kBytes / 1e6 / produce_s, produce_s / follow_s);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (::geteuid() != 0) Die("needs root");
  if (!EnterNewNetworkNamespace()) Die("cannot make a network namespace");
  // Goes after the agent: the cgroup parents crun made for the containers, when empty.
  ow::container::testing::CgroupParentsCleanup cgroup_parents;
  TempDir work, compute;
  if (auto r = ocibundle::testing::MakeImage(work / "tree", work / "busybox.sif"); !r) {
    Die("image: " + r.error().Text());
  }
  const std::string image = work / "busybox.sif";
  AgentOptions o;
  o.config_yaml =
      "standalone: true\nservices:\n  compute:\n    directory: " + compute / "compute" + "\n";
  AgentProcess agent(o);
  if (!agent.WaitForPort(7331, 60s)) Die("agent did not start: " + agent.Stderr());
  const std::string cfg = agent.ConfigDir();
  auto stub = gen::VuzuvivozService::NewStub(MutualTLSChannel(7331, ReadFile(cfg + "/ca-cert.pem"),
                                                              ReadFile(cfg + "/server-cert.pem"),
                                                              ReadFile(cfg + "/server-key.pem")));

  // 1. exec round trips.
  const std::string id = "bench-exec-" + std::to_string(::getpid());
  Run(*stub, id, image, {"/bin/busybox", "sleep", "1000"}, false);
  for (int i = 0; i < 3; ++i) ExecTrue(*stub, id);  // warm-up
  std::vector<double> api, bare;
  const std::string crun_root = compute / "compute/container";
  for (int i = 0; i < 30; ++i) {
    auto t0 = Clock::now();
    if (ExecTrue(*stub, id) != 0) Die("exec of /bin/true did not exit 0");
    api.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    auto r = RunProgram({"/usr/bin/nsenter", "-t", std::to_string(agent.Pid()), "-m", "--",
                         "/usr/bin/crun", "--root", crun_root, "exec", id, "/bin/true"});
    if (r.status != 0) Die("crun exec: " + r.err);
    bare.push_back(Ms(Clock::now() - t0));
  }
  const double api_ms = Median(api), bare_ms = Median(bare);
  std::printf(
      "exec /bin/true: API median %.2f ms, crun exec median %.2f ms, ratio %.2f (goal <= 1.2)\n",
      api_ms, bare_ms, api_ms / bare_ms);

  // 2. log follow: the container writes when told through its input; short lines cost the
  // most (each record adds a time and a kind of about 40 bytes).
  LogFollow(*stub, image, 100);
  LogFollow(*stub, image, 1000);

  // 3. port forward from the container's own namespace.
  const std::string fwd_id = "bench-fwd-" + std::to_string(::getpid());
  Run(*stub, fwd_id, image,
      {"/bin/sh", "-c",
       "/bin/busybox head -c " + std::to_string(kBytes) +
           " /dev/zero | /bin/busybox nc -l -p 5555; /bin/busybox sleep 1000"},
      true);
  double fwd_ms = 0;
  for (int attempt = 0; attempt < 100 && fwd_ms == 0; ++attempt) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    auto stream = stub->ContainerPortForward(&ctx);
    gen::ContainerPortForwardRequest f;
    f.set_id(fwd_id);
    f.set_port(5555);
    stream->Write(f);
    gen::ContainerPortForwardResponse m;
    size_t got = 0;
    const auto t0 = Clock::now();
    while (stream->Read(&m)) got += m.data().size();
    const double ms = Ms(Clock::now() - t0);
    stream->WritesDone();
    auto s = stream->Finish();
    if (got == kBytes) {
      fwd_ms = ms;
    } else if (got != 0) {
      Die("port forward short: " + std::to_string(got));
    } else {
      std::this_thread::sleep_for(100ms);  // the listener is not up yet
    }
  }
  if (fwd_ms == 0) Die("port forward never connected");
  const double direct_ms = DirectCopyMs(kBytes);
  std::printf(
      "port forward: 200 MB in %.0f ms (%.0f MB/s), direct loopback copy %.0f ms (%.0f MB/s), "
      "ratio %.2f\n",
      fwd_ms, kBytes / 1e3 / fwd_ms, direct_ms, kBytes / 1e3 / direct_ms, fwd_ms / direct_ms);

  if (agent.Stop(SIGTERM, 120s) != 0) Die("agent stop: " + agent.Stderr());
  return 0;
}
