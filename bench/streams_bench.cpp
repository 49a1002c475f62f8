// The stream calls of a running standalone agent (mutual TLS, in a network namespace of this
// program's own), as root, with a busybox SIF image made here:
//  1. exec of /bin/true through ContainerExec against the `crun exec` the agent runs, run by
//     hand from a process already in the mount namespace the agent gives crun, medians of 30
//     (goal: at most 1.2); the client keeps its sending side open until the call ends, as the
//     operator's client does;
//  2. the log relay: a container writes 200 MB of lines to its log file alone, against the same
//     bytes through a pipe into a file beside it, and with one client following its log, against
//     the same bytes through a pipe to a reader (only the bytes moving timed); with the agent's
//     CPU time per 100 MB;
//  3. port forward: 200 MB from a port inside the container's network namespace (joined to a
//     loopback network) to the client, against the same sender on loopback in this program's
//     namespace read directly, in the reads of the agent's and the operator's client's copies.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "bench/stats.h"
#include "tests/support/rootfs_testing.h"
#include "internal/pkg/ocibundle/testing.h"
#include "lib/base/process.h"
#include "lib/ocirt/crun.h"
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
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "streams_bench: %s\n", what.c_str());
  std::exit(1);
}

// `crun exec` of /bin/true in container `id` as the agent runs it for ContainerExec: the same
// global options (state root, JSON log, systemd cgroups when the host has systemd) and exec
// options (--detach, a process file holding the container's own process with the command in
// place of its arguments, a pid file), the signals at their defaults, the process then reaped
// by its subreaper. It runs from a child forked once into the mount namespace crun gets from
// the agent: the agent's own, or on a hybrid cgroup host one of its own without the cgroup2
// mount, made as the agent makes its helper's. Each run is timed inside that child.
class CrunExecByHand {
 public:
  CrunExecByHand(pid_t agent, const std::string& crun_root, const std::string& id,
                 const std::string& dir) {
    pid_file_ = dir + "/exec.pid";
    WriteProcessFile(agent, crun_root, id, dir + "/process.json");
    argv_ = {"/usr/bin/crun",   "--root",       crun_root, "--log",
             dir + "/crun.log", "--log-format", "json"};
    struct stat st {};
    if (::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) {
      argv_.push_back("--systemd-cgroup");
    }
    argv_.insert(argv_.end(), {"exec", "--detach", "--process", dir + "/process.json", "--pid-file",
                               pid_file_, id});
    for (auto& a : argv_) cargv_.push_back(a.data());
    cargv_.push_back(nullptr);
    env_ = "PATH=" + std::string(kFixedPath);
    envp_[0] = env_.data();

    posix_spawn_file_actions_init(&actions_);
    for (int fd = 0; fd < 3; ++fd) {
      posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_RDWR, 0);
    }
    posix_spawnattr_init(&attr_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    UniqueFd ns(
        ::open(("/proc/" + std::to_string(agent) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) Die("open the agent's mount namespace: " + std::string(std::strerror(errno)));
    const bool hybrid = lib::ocirt::IsHybridCgroupHost();
    int go[2], done[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) Die("pipe");
    const pid_t parent = ::getpid();
    helper_ = ::fork();
    if (helper_ < 0) Die("fork");
    if (helper_ == 0) {
      ::close(go[1]);
      ::close(done[0]);
      Serve(ns.Get(), hybrid, parent, go[0], done[1]);
    }
    ::close(go[0]);
    ::close(done[1]);
    go_.Reset(go[1]);
    done_.Reset(done[0]);
    if (ReadResult() != 0) Die("the crun exec helper could not enter the agent's namespace");
  }

  ~CrunExecByHand() {
    go_.Reset();  // the helper ends at the end of its input
    ::waitpid(helper_, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // One exec, from the start of crun to the reaped process, in milliseconds.
  double RunMs() {
    const char c = 0;
    if (::write(go_.Get(), &c, 1) != 1) Die("crun exec helper gone");
    const double ms = ReadResult();
    if (ms < 0) Die("crun exec by hand failed");
    return ms;
  }

 private:
  // The container's process as its config.json holds it (read through the agent's root: the
  // bundle is mounted in its namespace), with /bin/true as the command.
  static void WriteProcessFile(pid_t agent, const std::string& crun_root, const std::string& id,
                               const std::string& path) {
    auto state = RunProgram({"/usr/bin/crun", "--root", crun_root, "state", id});
    if (state.status != 0) Die("crun state: " + state.err);
    const std::string bundle = nlohmann::json::parse(state.out).value("bundle", "");
    const std::string config =
        ReadFile("/proc/" + std::to_string(agent) + "/root" + bundle + "/config.json");
    nlohmann::json process = nlohmann::json::parse(config).at("process");
    process["args"] = {"/bin/true"};
    process["terminal"] = false;
    process.erase("consoleSize");
    std::ofstream(path) << process.dump();
  }

  // The forked child: system calls only (the parent has other threads).
  [[noreturn]] void Serve(int ns, bool hybrid, pid_t parent, int go, int done) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    bool ok = ::setns(ns, CLONE_NEWNS) == 0;
    if (ok && hybrid) {
      ok = ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) == 0 &&
           ::umount2("/sys/fs/cgroup/unified", MNT_DETACH) == 0;
    }
    // crun's detached process comes back to us once crun has exited.
    ok = ok && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    // As the agent's spawns: no descriptor but the standard ones reaches crun.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    Send(done, ok ? 0 : -1);
    if (!ok) _exit(1);
    for (char c; ::read(go, &c, 1) == 1;) {
      const auto t0 = Clock::now();
      Send(done, Exec() ? Ms(Clock::now() - t0) : -1);
    }
    _exit(0);
  }

  bool Exec() {
    pid_t crun = -1;
    if (::posix_spawn(&crun, cargv_[0], &actions_, &attr_, cargv_.data(), envp_) != 0) return false;
    int status = 0;
    if (::waitpid(crun, &status, 0) != crun || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return false;
    }
    char text[32] = {};
    const int fd = ::open(pid_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    ::unlink(pid_file_.c_str());
    const pid_t pid = n > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  static void Send(int fd, double value) { (void)!::write(fd, &value, sizeof value); }
  double ReadResult() {
    double value = -1;
    if (::read(done_.Get(), &value, sizeof value) != sizeof value) return -1;
    return value;
  }

  std::string pid_file_;
  std::vector<std::string> argv_;
  std::vector<char*> cargv_;
  std::string env_;
  char* envp_[2] = {nullptr, nullptr};
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  pid_t helper_ = -1;
  UniqueFd go_, done_;
};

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

// Both copies' sender: one dd of 200 MB in writes of 1 MB straight into each accepted
// connection (busybox's own nc copies in 1 KiB writes, which would measure nc).
std::vector<std::string> ForwardSender(const std::string& busybox, int port) {
  return {busybox,
          "nc",
          "-ll",
          "-p",
          std::to_string(port),
          "-e",
          busybox,
          "dd",
          "if=/dev/zero",
          "bs=1000000",
          "count=" + std::to_string(kBytes / 1'000'000)};
}

// Reads everything the sender at `port` on loopback sends, in the reads of a copy task; the
// time from the connection to its end, 0 when nothing listened.
double DirectCopyMs(int port) {
  const auto start = Clock::now();
  UniqueFd c(DialLoopback(port));
  if (!c) return 0;
  std::vector<char> buf(32768);
  size_t got = 0;
  for (ssize_t r; (r = ::read(c.Get(), buf.data(), buf.size())) != 0;) {
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Die("loopback read: " + std::string(std::strerror(errno)));
    got += static_cast<size_t>(r);
  }
  const double ms = Ms(Clock::now() - start);
  if (got != kBytes) Die("loopback copy short: " + std::to_string(got));
  return ms;
}

// 200 MB through one forward from the container's sender; 0 when nothing listened yet.
double ForwardMs(gen::VuzuvivozService::Stub& stub, const std::string& id, int port) {
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  auto stream = stub.ContainerPortForward(&ctx);
  gen::ContainerPortForwardRequest f;
  f.set_id(id);
  f.set_port(static_cast<uint32_t>(port));
  const auto t0 = Clock::now();
  stream->Write(f);
  gen::ContainerPortForwardResponse m;
  size_t got = 0;
  while (stream->Read(&m)) got += m.data().size();
  const double ms = Ms(Clock::now() - t0);
  stream->WritesDone();
  (void)stream->Finish();
  if (got != 0 && got != kBytes) Die("port forward short: " + std::to_string(got));
  return got == kBytes ? ms : 0;
}

// The chunk of `chunk_lines` lines of `line` bytes that the writers copy, made in `dir`.
std::string MakeChunk(const TempDir& dir, size_t line, size_t chunk_lines) {
  const std::string chunk = dir / "chunk";
  std::string one(line - 1, 'x');
  one += '\n';
  std::ofstream out(chunk, std::ios::binary);
  for (size_t i = 0; i < chunk_lines; ++i) out << one;
  if (!out) Die("write " + chunk);
  return chunk;
}

// The same writer on the host, the chunk made first: busybox cat of the chunk named
// `lines / chunk_lines` times into a pipe as wide as the agent makes a container's output pipe
// (1 MiB), drained in reads of the agent's size (256 KiB), each read written to `file` when one
// is named. Timed from the first byte read to the end of the pipe, as the relay is from its
// first record to its last.
double PipeSeconds(size_t line, size_t lines, size_t chunk_lines, const std::string& file = "") {
  TempDir dir;
  const std::string chunk = MakeChunk(dir, line, chunk_lines);
  UniqueFd out;
  if (!file.empty()) {
    out.Reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) Die("open " + file + ": " + std::strerror(errno));
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) Die("pipe");
  UniqueFd read_end(p[0]), write_end(p[1]);
  ::fcntl(write_end.Get(), F_SETPIPE_SZ, 1 << 20);
  Command cat;
  cat.path = "/usr/bin/busybox";
  cat.argv = {"/usr/bin/busybox", "cat"};
  for (size_t i = 0; i < lines / chunk_lines; ++i) cat.argv.push_back(chunk);
  cat.out = Stdio::Fd(write_end.Get());
  auto writer = Process::Start(cat);
  if (!writer) Die("host writer: " + writer.error().Text());
  write_end.Reset();
  std::vector<char> buf(256 << 10);
  size_t got = 0;
  Clock::time_point first{};
  for (ssize_t n; (n = ::read(read_end.Get(), buf.data(), buf.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("read the host writer: " + std::string(std::strerror(errno)));
    }
    if (got == 0) first = Clock::now();
    got += static_cast<size_t>(n);
    if (out && ::write(out.Get(), buf.data(), static_cast<size_t>(n)) != n) Die("write " + file);
  }
  const auto end = Clock::now();
  auto status = writer->Wait(*Context::Background());
  if (!status || !status->Success() || got != line * lines) Die("host writer failed");
  if (!file.empty()) ::unlink(file.c_str());
  return std::chrono::duration<double>(end - first).count();
}

// Connects to `port` on loopback until something listens there; false when nothing did in time.
bool Knock(int port) {
  return Eventually([port] { return UniqueFd(DialLoopback(port)).Get() >= 0; }, 10s, 50ms);
}

// The CPU time the process `pid` has used so far (all its threads, ended ones included).
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) Die("read /proc/" + std::to_string(pid) + "/stat");
  // After the command: state (field 3) ... utime (14), stime (15).
  std::vector<std::string> fields;
  size_t pos = paren + 2;
  while (fields.size() < 13 && pos < stat.size()) {
    size_t next = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, next - pos));
    pos = next == std::string::npos ? stat.size() : next + 1;
  }
  if (fields.size() < 13) Die("short /proc stat");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// The byte count of a log of `lines` records of `line`-byte lines lies in [lines * (line + 30),
// lines * (line + 45)]: a time of 20 to 35 bytes and " stdout F ".
constexpr size_t kRecordMin = 30;

struct RelayRun {
  double seconds = 0;      // first record to last
  double cpu_seconds = 0;  // the agent's, from the start of the output to the last record
  size_t bytes = 0;        // of records
  std::string cut_off;     // why the agent cut the follower off (it fell too far behind)
};

// One run: a container writes `kBytes` of `line`-byte lines (1 MB chunks, copied in large
// writes by one cat: the writer runs far faster than the relay, so the figure is the relay's)
// once told through a loopback connection. With `follow` one client follows its log and the
// run is timed at the client; else at the log file, polled for its size until it holds every
// record. The container and its log are removed after.
// (An attached client that sent the start would be a second reader of the output: one that
// reads nothing holds the output up until it is dropped.)
RelayRun LogRelayRun(gen::VuzuvivozService::Stub& stub_ref, const std::string& image, pid_t agent,
                     const std::string& log_dir, size_t line, bool follow, int run) {
  auto* stub = &stub_ref;
  const std::string log_id = std::string(follow ? "bench-follow-" : "bench-file-") +
                             std::to_string(line) + "-" + std::to_string(run) + "-" +
                             std::to_string(::getpid());
  constexpr int kStartPort = 5556;
  const size_t lines = kBytes / line;
  const size_t chunk_lines = 1'000'000 / line;
  std::string cat = "/bin/busybox cat";
  for (size_t i = 0; i < lines / chunk_lines; ++i) cat += " /dev/shm/chunk";
  const std::string writer = "/bin/busybox yes " + std::string(line - 1, 'x') +
                             " | /bin/busybox head -n " + std::to_string(chunk_lines) +
                             " > /dev/shm/chunk; /bin/busybox nc -l -p " +
                             std::to_string(kStartPort) + " < /dev/null > /dev/null; " + cat;
  Run(*stub, log_id, image, {"/bin/sh", "-c", writer}, false);
  RelayRun result;
  Clock::time_point first{}, last{};
  double cpu_start = 0, cpu_end = 0;
  std::thread follower;
  if (follow) {
    follower = std::thread([&] {
      grpc::ClientContext ctx;
      SetDeadline(ctx);
      gen::ContainerLogRequest r;
      r.set_id(log_id);
      r.mutable_show()->set_follow(true);
      auto reader = stub->ContainerLog(&ctx, r);
      gen::ContainerLogResponse m;
      while (reader->Read(&m)) {
        if (result.bytes == 0) first = Clock::now();
        result.bytes += m.output().size();
        last = Clock::now();
        if (result.bytes >= lines * (line + kRecordMin)) cpu_end = CpuSeconds(agent);
      }
      auto s = reader->Finish();
      // The output is never held for a follower: one slower than the writer is cut off.
      if (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        result.cut_off = s.error_message();
        if (cpu_end == 0) cpu_end = CpuSeconds(agent);
      } else if (!s.ok()) {
        Die("follow: " + s.error_message());
      }
    });
    // The follower is registered once its call has read the (empty) file; then the start.
    std::this_thread::sleep_for(1s);
  }
  cpu_start = CpuSeconds(agent);
  if (!Knock(kStartPort)) Die("the log writer never listened for its start");
  const std::string log_file = log_dir + "/" + log_id;
  if (follow) {
    follower.join();
  } else {
    // Polled until every record is there and nothing more comes.
    struct stat st {};
    size_t size = 0;
    for (const auto limit = Clock::now() + 120s;;) {
      if (Clock::now() > limit) Die("the log file never held every record");
      if (::stat(log_file.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) != size) {
        const auto now = Clock::now();
        if (size == 0) first = now;
        size = static_cast<size_t>(st.st_size);
        last = now;
        if (size >= lines * (line + kRecordMin)) cpu_end = CpuSeconds(agent);
      } else if (size >= lines * (line + kRecordMin) && Clock::now() - last > 200ms) {
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    result.bytes = size;
  }
  result.seconds = std::chrono::duration<double>(last - first).count();
  result.cpu_seconds = cpu_end - cpu_start;
  // Every record there, no more.
  {
    std::ifstream in(log_file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    size_t records = 0, bytes = 0;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      records += static_cast<size_t>(std::count(buf.begin(), buf.begin() + in.gcount(), '\n'));
      bytes += static_cast<size_t>(in.gcount());
    }
    if (records != lines || (follow && result.cut_off.empty() && bytes != result.bytes)) {
      Die("log " + log_id + ": " + std::to_string(records) + " records of " +
          std::to_string(lines) + ", " + std::to_string(bytes) + " bytes, the follower got " +
          std::to_string(result.bytes));
    }
  }
  gen::ContainerStateRequest wait;
  wait.set_id(log_id);
  wait.set_wait_stop(true);
  gen::ContainerStateResponse state;
  grpc::ClientContext wait_ctx;
  SetDeadline(wait_ctx);
  (void)stub->ContainerState(&wait_ctx, wait, &state);
  gen::ContainerIDRequest del;
  del.set_id(log_id);
  gen::ContainerIDResponse deleted;
  grpc::ClientContext del_ctx;
  SetDeadline(del_ctx);
  if (auto s = stub->ContainerDelete(&del_ctx, del, &deleted); !s.ok()) {
    Die("delete " + log_id + ": " + s.error_message());
  }
  ::unlink(log_file.c_str());
  return result;
}

// The log relay of `line`-byte lines, `runs` times each way: to the log file alone against the
// same bytes through a pipe into a file beside it, and to one following client against the same
// bytes through a pipe to a reader; with the agent's CPU time per 100 MB of output.
void LogRelay(gen::VuzuvivozService::Stub& stub, const std::string& image, pid_t agent,
              const std::string& log_dir, size_t line, int runs) {
  const size_t lines = kBytes / line;
  const size_t chunk_lines = 1'000'000 / line;
  for (bool follow : {false, true}) {
    std::vector<double> relay, pipe, cpu;
    size_t record_bytes = 0;
    std::string cut_off;
    for (int i = 0; i < runs; ++i) {
      const RelayRun r = LogRelayRun(stub, image, agent, log_dir, line, follow, i);
      record_bytes = r.bytes;
      if (!r.cut_off.empty()) cut_off = r.cut_off;
      // A follower cut off counts what it took, as output (each record adds its time and kind).
      relay.push_back(r.cut_off.empty()
                          ? kBytes / 1e6 / r.seconds
                          : static_cast<double>(r.bytes) * static_cast<double>(line) /
                                static_cast<double>(line + kRecordMin) / 1e6 / r.seconds);
      cpu.push_back(r.cpu_seconds * 1e3 / (kBytes / 1e8));
      pipe.push_back(kBytes / 1e6 /
                     PipeSeconds(line, lines, chunk_lines, follow ? "" : log_dir + "/bench-pipe"));
    }
    const bench::Stats a = bench::Summarize(relay), b = bench::Summarize(pipe),
                       c = bench::Summarize(cpu);
    std::printf(
        "log %s, %zu-byte lines: %zu lines (%.0f MB written, %.0f MB of records): %.0f MB/s of "
        "output (goal >= %d); %s: %.0f MB/s; ratio %.2f; agent CPU %.0f ms per 100 MB\n",
        follow ? "to one follower" : "to the file alone", line, lines, kBytes / 1e6,
        record_bytes / 1e6, a.median, line == 1000 ? (follow ? 500 : 1000) : 0,
        follow ? "a pipe to a reader" : "a pipe into a file", b.median, a.median / b.median,
        c.median);
    bench::PrintSides(follow ? "follower" : "file", a, "pipe", b, "MB/s", 0);
    if (!cut_off.empty()) std::printf("    a follower was cut off: %s\n", cut_off.c_str());
    std::printf("    agent CPU: %s per 100 MB\n", bench::Describe(c, "ms", 0).c_str());
  }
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
  TempDir by_hand_dir;
  {
    CrunExecByHand by_hand(agent.Pid(), compute / "compute/container", id, by_hand_dir.Path());
    for (int i = 0; i < 3; ++i) {  // warm-up
      ExecTrue(*stub, id);
      by_hand.RunMs();
    }
    std::vector<double> api, bare;
    for (int i = 0; i < 30; ++i) {
      auto t0 = Clock::now();
      if (ExecTrue(*stub, id) != 0) Die("exec of /bin/true did not exit 0");
      api.push_back(Ms(Clock::now() - t0));
      bare.push_back(by_hand.RunMs());
    }
    const bench::Stats a = bench::Summarize(api), b = bench::Summarize(bare);
    std::printf(
        "exec /bin/true: API median %.2f ms, crun exec median %.2f ms, ratio %.2f (goal <= 1.2)\n",
        a.median, b.median, a.median / b.median);
    bench::PrintSides("API", a, "crun exec", b, "ms");
  }

  // 2. the log relay; short lines cost the most (each record adds a time and a kind of about
  // 40 bytes).
  for (size_t line : {1000, 100}) {
    LogRelay(*stub, image, agent.Pid(), compute / "compute/log", line, line == 1000 ? 7 : 3);
  }

  // 3. port forward from the container's own namespace, against the same sender on this
  // program's loopback, runs alternating.
  constexpr int kForwardPort = 5555, kDirectPort = 5557;
  const std::string fwd_id = "bench-fwd-" + std::to_string(::getpid());
  {
    std::string sender;
    for (const auto& a : ForwardSender("/bin/busybox", kForwardPort)) sender += " " + a;
    Run(*stub, fwd_id, image,
        {"/bin/sh", "-c", sender + " 2>/dev/null & exec /bin/busybox sleep 1000"}, true);
  }
  Command direct_sender;
  direct_sender.path = "/usr/bin/busybox";
  direct_sender.argv = ForwardSender("/usr/bin/busybox", kDirectPort);
  auto direct = Process::Start(direct_sender);
  if (!direct) Die("loopback sender: " + direct.error().Text());
  if (!Eventually([&] { return ForwardMs(*stub, fwd_id, kForwardPort) > 0; }, 10s, 100ms) ||
      !Eventually([&] { return DirectCopyMs(kDirectPort) > 0; }, 10s, 50ms)) {
    Die("a port forward sender never listened");
  }
  std::vector<double> fwd, dir;
  for (int i = 0; i < 5; ++i) {
    fwd.push_back(ForwardMs(*stub, fwd_id, kForwardPort));
    dir.push_back(DirectCopyMs(kDirectPort));
  }
  if (std::count(fwd.begin(), fwd.end(), 0.0) != 0) Die("a port forward did not connect");
  const bench::Stats f = bench::Summarize(fwd), d = bench::Summarize(dir);
  std::printf(
      "port forward: 200 MB in %.0f ms (%.0f MB/s), direct loopback copy %.0f ms (%.0f MB/s), "
      "ratio %.2f (goal <= 3)\n",
      f.median, kBytes / 1e3 / f.median, d.median, kBytes / 1e3 / d.median, f.median / d.median);
  bench::PrintSides("forward", f, "direct", d, "ms", 0);
  (void)direct->Kill(SIGKILL);
  (void)direct->Wait(*Context::Background());

  if (agent.Stop(SIGTERM, 120s) != 0) Die("agent stop: " + agent.Stderr());
  return 0;
}
