// The stream calls of a running standalone agent (mutual TLS, in a network namespace of this
// program's own), as root, with a busybox SIF image made here:
//  1. exec of /bin/true through ContainerExec against the `crun exec` the agent runs, run by
//     hand from a process already in the mount namespace the agent gives crun, medians of 200
//     pairs (goal: at most 1.1), and the same call to a bare grpc++ server that answers at once
//     (the transport's own share); the client keeps its sending side open until the call ends, as
//     the operator's client does;
//  2. the log relay: a container writes 200 MB of lines to its log file alone, against the same
//     bytes through a pipe into a file beside it, and with one client following its log, against
//     the same bytes through a pipe to a reader (only the bytes moving timed); with the agent's
//     CPU time per 100 MB; the follower also against a bare grpc++ stream sending the same
//     messages (the sizes the follower received, in order) over the same mutual TLS;
//  3. port forward: 200 MB from a port inside the container's network namespace (joined to a
//     loopback network) to the client, against a bare grpc++ stream sending the same messages
//     over the same mutual TLS, and against the same sender on loopback in this program's
//     namespace read directly (the physical limit), in the reads of the agent's and the
//     operator's client's copies;
//  4. stream scale: 1,000 and 3,000 open attach streams, 1,000 log followers and 200 execs of
//     sleep, held by a child process on connections of 99 streams each: the agent's threads and
//     resident memory per stream against its own before, ContainerList while they are open, and
//     how long until the agent is as before once the child is killed; beside it the memory a
//     bare grpc++ callback server takes per open stream, held and measured the same way.
//
//  5. parallel execs: 40 execs of /bin/true at once over 3 containers, the time until the last
//     has ended, against 40 `crun exec` of the same processes at once by hand as in 1 (goal: at
//     most 1.2), medians of 3;
//  6. a slow runtime: with a stand-in for crun whose exec waits 4 s first, one exec alone
//     against 40 at once over 3 containers, the time until the last has its first output (goal:
//     at most 3 times one alone), and how many ended without their exit code (goal: none);
//  7. held output: 300 attaches and 1,000 log followers that read nothing, on containers writing
//     400 MB fast: the agent's peak resident memory against its own before, with the budget of
//     all streams together and 64 MiB more as the goal;
//  7b. bursts: the same silent readers spread over 3 containers writing 1 MB bursts a second,
//     beside an attach and a follower per container that read at once: whether the good readers
//     got every byte (goal: 5 of 5 rounds), and the peak memory against the same goal;
//  8. twin containers writing at once, one with two readers that keep up with a quarter of its
//     rate alone: its output rate against its twin's without readers (goal >= 0.8);
//  9. hung starts: with a stand-in for crun whose exec never returns for one container, 32 and
//     40 exec starts hung there, and another container's exec: its first output (goal: within
//     1 s).
//
//   streams_bench [exec] [log] [forward] [scale] [parallel] [slow] [held] [bursts] [twins]
//                 [hung]
//   (all parts when none is named)
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "bench/stats.h"
#include "lib/base/process.h"
#include "lib/ocirt/crun.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/programs.h"
#include "tests/support/rootfs_testing.h"
#include "tests/support/runtime_standin.h"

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

// The channel and server credentials of the agent's own mutual TLS material (the files its
// standalone start made in `cfg`).
std::shared_ptr<grpc::Channel> Channel(const std::string& cfg, int port,
                                       grpc::ChannelArguments args = {}) {
  return MutualTLSChannel(port, ReadFile(cfg + "/ca-cert.pem"), ReadFile(cfg + "/server-cert.pem"),
                          ReadFile(cfg + "/server-key.pem"), std::move(args));
}

// A stub on a connection of its own.
// `silent`: for streams whose client reads nothing, so that its transport takes no more than
// its first window for them either (grpc's window estimate would grow it without bound, and the
// holder's memory with it).
std::unique_ptr<gen::VuzuvivozService::Stub> OwnConnection(const std::string& cfg, int port,
                                                           bool silent = false) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (silent) TakeOnlyWhatIsRead(args);
  return gen::VuzuvivozService::NewStub(Channel(cfg, port, args));
}

// The baselines: a bare grpc++ callback server with the agent's certificate, key and authority
// that does only what grpc++ needs to move messages. ContainerLog and ContainerPortForward (after
// its first request) send the message sizes last given to Replay, in order, and end; the bytes
// are those of one message kept across the writes, resized to each size (no file, no socket, no
// copy of ours). ContainerAttach reads its client's messages until the client ends, sending
// nothing: an open stream and no more.
class BareStreams final : public gen::VuzuvivozService::CallbackService {
 public:
  BareStreams(const std::string& cfg, int port) {
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = ReadFile(cfg + "/ca-cert.pem");
    tls.pem_key_cert_pairs.push_back(
        {ReadFile(cfg + "/server-key.pem"), ReadFile(cfg + "/server-cert.pem")});
    grpc::ServerBuilder builder;
    // As the agent's port: at most 100 streams a connection.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 100);
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls));
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (server_ == nullptr)
      Die("the bare grpc++ server cannot serve on port " + std::to_string(port));
  }
  ~BareStreams() override { server_->Shutdown(std::chrono::system_clock::now() + 5s); }

  // The sizes the next calls send; set while no call runs.
  void Replay(std::vector<size_t> sizes) { sizes_ = std::move(sizes); }

  grpc::ServerWriteReactor<gen::ContainerLogResponse>* ContainerLog(
      grpc::CallbackServerContext*, const gen::ContainerLogRequest*) override {
    return new LogReplay(sizes_);
  }
  grpc::ServerBidiReactor<gen::ContainerPortForwardRequest, gen::ContainerPortForwardResponse>*
  ContainerPortForward(grpc::CallbackServerContext*) override {
    return new ForwardReplay(sizes_);
  }
  grpc::ServerBidiReactor<gen::ContainerAttachRequest, gen::ContainerAttachResponse>*
  ContainerAttach(grpc::CallbackServerContext*) override {
    return new Held;
  }
  grpc::ServerBidiReactor<gen::ContainerExecRequest, gen::ContainerExecResponse>* ContainerExec(
      grpc::CallbackServerContext*) override {
    return new ExecAnswer;
  }

 private:
  // Sends the sizes in order on a reactor of `Base`, then ends.
  template <typename Base, typename Response, std::string* (Response::*kPayload)()>
  class Sender : public Base {
   public:
    explicit Sender(const std::vector<size_t>& sizes) : sizes_(sizes) {}
    void OnWriteDone(bool ok) override {
      if (ok) {
        Next();
      } else {
        this->Finish(grpc::Status::CANCELLED);
      }
    }
    void OnDone() override { delete this; }

   protected:
    void Next() {
      if (next_ == sizes_.size()) {
        this->Finish(grpc::Status::OK);
        return;
      }
      (m_.*kPayload)()->resize(sizes_[next_++]);
      this->StartWrite(&m_);
    }

   private:
    const std::vector<size_t>& sizes_;
    size_t next_ = 0;
    Response m_;
  };

  class LogReplay final
      : public Sender<grpc::ServerWriteReactor<gen::ContainerLogResponse>,
                      gen::ContainerLogResponse, &gen::ContainerLogResponse::mutable_output> {
   public:
    explicit LogReplay(const std::vector<size_t>& sizes) : Sender(sizes) { Next(); }
  };

  // Sends once it has the first request.
  class ForwardReplay final
      : public Sender<grpc::ServerBidiReactor<gen::ContainerPortForwardRequest,
                                              gen::ContainerPortForwardResponse>,
                      gen::ContainerPortForwardResponse,
                      &gen::ContainerPortForwardResponse::mutable_data> {
   public:
    explicit ForwardReplay(const std::vector<size_t>& sizes) : Sender(sizes) { StartRead(&first_); }
    void OnReadDone(bool ok) override {
      if (ok) {
        Next();
      } else {
        Finish(grpc::Status::CANCELLED);
      }
    }

   private:
    gen::ContainerPortForwardRequest first_;
  };

  class Held final
      : public grpc::ServerBidiReactor<gen::ContainerAttachRequest, gen::ContainerAttachResponse> {
   public:
    Held() { StartRead(&m_); }
    void OnReadDone(bool ok) override {
      if (ok) {
        StartRead(&m_);
      } else {
        Finish(grpc::Status::OK);
      }
    }
    void OnDone() override { delete this; }

   private:
    gen::ContainerAttachRequest m_;
  };

  // Answers the first request with exit code 0 and the call's end: what the transport alone
  // adds to an exec.
  class ExecAnswer final
      : public grpc::ServerBidiReactor<gen::ContainerExecRequest, gen::ContainerExecResponse> {
   public:
    ExecAnswer() { StartRead(&first_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
      }
      reply_.set_exit_code(0);
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    gen::ContainerExecRequest first_;
    gen::ContainerExecResponse reply_;
  };

  std::vector<size_t> sizes_;
  std::unique_ptr<grpc::Server> server_;
};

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

// 200 MB through one forward from the container's sender (or the bare server); 0 when nothing
// listened yet. The sizes of the messages received go to `sizes` when given.
double ForwardMs(gen::VuzuvivozService::Stub& stub, const std::string& id, int port,
                 std::vector<size_t>* sizes = nullptr) {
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
  if (sizes != nullptr) sizes->clear();
  while (stream->Read(&m)) {
    got += m.data().size();
    if (sizes != nullptr) sizes->push_back(m.data().size());
  }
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
  double seconds = 0;         // first record to last
  double cpu_seconds = 0;     // the agent's, from the start of the output to the last record
  size_t bytes = 0;           // of records
  std::string cut_off;        // why the agent cut the follower off (it fell too far behind)
  std::vector<size_t> sizes;  // of the follower's messages, in order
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
        result.sizes.push_back(m.output().size());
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

// One read of the messages last given to `bare`: the seconds from the first message to the
// last.
double BareFollowRead(gen::VuzuvivozService::Stub& stub, size_t bytes) {
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  gen::ContainerLogRequest r;
  r.set_id("bare");
  r.mutable_show()->set_follow(true);
  auto reader = stub.ContainerLog(&ctx, r);
  gen::ContainerLogResponse m;
  size_t got = 0;
  Clock::time_point first{}, last{};
  while (reader->Read(&m)) {
    if (got == 0) first = Clock::now();
    got += m.output().size();
    last = Clock::now();
  }
  if (auto s = reader->Finish(); !s.ok()) Die("bare stream: " + s.error_message());
  if (got != bytes) Die("bare stream short: " + std::to_string(got));
  return std::chrono::duration<double>(last - first).count();
}

// The messages last given to `bare` read as a follower reads them, on a thread of its own as
// the follower's client is.
double BareFollowSeconds(gen::VuzuvivozService::Stub& stub, size_t bytes) {
  double seconds = 0;
  std::thread reader([&] { seconds = BareFollowRead(stub, bytes); });
  reader.join();
  return seconds;
}

// The log relay of `line`-byte lines, `runs` times each way: to the log file alone against the
// same bytes through a pipe into a file beside it, and to one following client against the same
// bytes through a pipe to a reader and the same messages from `bare`; with the agent's CPU time
// per 100 MB of output.
void LogRelay(gen::VuzuvivozService::Stub& stub, BareStreams& bare,
              gen::VuzuvivozService::Stub& bare_stub, const std::string& image, pid_t agent,
              const std::string& log_dir, size_t line, int runs) {
  const size_t lines = kBytes / line;
  const size_t chunk_lines = 1'000'000 / line;
  for (bool follow : {false, true}) {
    std::vector<double> relay, pipe, cpu, bare_rate;
    size_t record_bytes = 0, messages = 0;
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
      if (follow) {
        // The same messages, measured as the same output.
        messages = r.sizes.size();
        bare.Replay(r.sizes);
        bare_rate.push_back(relay.back() * r.seconds / BareFollowSeconds(bare_stub, r.bytes));
      }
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
    if (follow) {
      const bench::Stats g = bench::Summarize(bare_rate);
      std::printf(
          "log to one follower against a bare grpc++ stream of the same %zu messages (%.0f KB "
          "each on average) over the same mutual TLS, %zu-byte lines: follower %.0f MB/s, bare "
          "stream %.0f MB/s, ratio %.2f (goal >= %s)\n",
          messages, record_bytes / 1e3 / static_cast<double>(std::max<size_t>(messages, 1)), line,
          a.median, g.median, a.median / g.median, line == 1000 ? "0.7" : "none");
      bench::PrintSides("follower", a, "bare", g, "MB/s", 0);
    }
  }
}

// Port forward from the container's own namespace, against a bare grpc++ stream sending the
// messages the forward just received and against the same sender on this program's loopback read
// directly (the physical limit), runs alternating.
void PortForward(gen::VuzuvivozService::Stub& stub, BareStreams& bare,
                 gen::VuzuvivozService::Stub& bare_stub, const std::string& image) {
  constexpr int kForwardPort = 5555, kDirectPort = 5557;
  const std::string fwd_id = "bench-fwd-" + std::to_string(::getpid());
  {
    std::string sender;
    for (const auto& a : ForwardSender("/bin/busybox", kForwardPort)) sender += " " + a;
    Run(stub, fwd_id, image,
        {"/bin/sh", "-c", sender + " 2>/dev/null & exec /bin/busybox sleep 1000"}, true);
  }
  Command direct_sender;
  direct_sender.path = "/usr/bin/busybox";
  direct_sender.argv = ForwardSender("/usr/bin/busybox", kDirectPort);
  auto direct = Process::Start(direct_sender);
  if (!direct) Die("loopback sender: " + direct.error().Text());
  if (!Eventually([&] { return ForwardMs(stub, fwd_id, kForwardPort) > 0; }, 10s, 100ms) ||
      !Eventually([&] { return DirectCopyMs(kDirectPort) > 0; }, 10s, 50ms)) {
    Die("a port forward sender never listened");
  }
  std::vector<double> fwd, bare_ms, dir;
  std::vector<size_t> sizes;
  size_t messages = 0;
  for (int i = 0; i < 5; ++i) {
    fwd.push_back(ForwardMs(stub, fwd_id, kForwardPort, &sizes));
    messages = sizes.size();
    bare.Replay(std::move(sizes));
    bare_ms.push_back(ForwardMs(bare_stub, "bare", kForwardPort));
    dir.push_back(DirectCopyMs(kDirectPort));
  }
  if (std::count(fwd.begin(), fwd.end(), 0.0) != 0) Die("a port forward did not connect");
  if (std::count(bare_ms.begin(), bare_ms.end(), 0.0) != 0) Die("a bare stream was short");
  const bench::Stats f = bench::Summarize(fwd), b = bench::Summarize(bare_ms),
                     d = bench::Summarize(dir);
  std::printf(
      "port forward against a bare grpc++ stream of the same %zu messages (%.0f KB each on "
      "average) over the same mutual TLS: forward %.0f MB/s, bare stream %.0f MB/s, ratio %.2f "
      "(goal >= 0.7)\n",
      messages, kBytes / 1e3 / static_cast<double>(std::max<size_t>(messages, 1)),
      kBytes / 1e3 / f.median, kBytes / 1e3 / b.median, b.median / f.median);
  bench::PrintSides("forward", f, "bare", b, "ms", 0);
  std::printf(
      "port forward: 200 MB in %.0f ms (%.0f MB/s), direct loopback copy (the physical limit) "
      "%.0f ms (%.0f MB/s), ratio %.2f (goal <= 3)\n",
      f.median, kBytes / 1e3 / f.median, d.median, kBytes / 1e3 / d.median, f.median / d.median);
  bench::PrintSides("forward", f, "direct", d, "ms", 0);
  (void)direct->Kill(SIGKILL);
  (void)direct->Wait(*Context::Background());
}

// Stops and deletes a container.
void Remove(gen::VuzuvivozService::Stub& stub, const std::string& id) {
  grpc::ClientContext stop_ctx;
  SetDeadline(stop_ctx);
  gen::ContainerStopRequest stop;
  stop.set_id(id);
  stop.set_timeout(1);
  gen::ContainerIDResponse reply;
  if (auto s = stub.ContainerStop(&stop_ctx, stop, &reply); !s.ok()) {
    Die("stop " + id + ": " + s.error_message());
  }
  grpc::ClientContext del_ctx;
  SetDeadline(del_ctx);
  gen::ContainerIDRequest del;
  del.set_id(id);
  if (auto s = stub.ContainerDelete(&del_ctx, del, &reply); !s.ok()) {
    Die("delete " + id + ": " + s.error_message());
  }
}

// The stream scale. A child of this program (run again with --hold) opens `count` streams of
// one kind on connections of 99 streams each (one connection carries at most 100 at once) and,
// once a unary call on each connection has been answered after them (so the server has read
// every stream's start), prints "open <ended> <first error>" and holds them until it is
// killed.
constexpr int kPerConnection = 99;
constexpr const char* kHold = "--hold";
constexpr const char* kBareServe = "--bare-serve";

// How many held streams ended, and the first one's status.
class Ends {
 public:
  void Add(const grpc::Status& s) {
    std::lock_guard lock(mu_);
    if (count_++ == 0) first_ = std::to_string(s.error_code()) + " " + s.error_message();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return std::to_string(count_) + " " + first_;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  std::string first_;
};

// A bidi call held open: its first message sent, the sending side left open (an exec's process
// runs until the call ends), every reply read and dropped (none read when `read` is false).
template <typename Request, typename Response>
class BidiHeld final : public grpc::ClientBidiReactor<Request, Response> {
 public:
  template <typename Start>
  BidiHeld(Request first, Start start, Ends& ends, bool read = true)
      : first_(std::move(first)), ends_(ends) {
    start(&ctx_, this);
    this->StartWrite(&first_);
    if (read) this->StartRead(&reply_);
    this->StartCall();
  }
  void OnReadDone(bool ok) override {
    if (ok) this->StartRead(&reply_);
  }
  void OnDone(const grpc::Status& s) override { ends_.Add(s); }

 private:
  Request first_;
  Ends& ends_;
  grpc::ClientContext ctx_;
  Response reply_;
};

class LogHeld final : public grpc::ClientReadReactor<gen::ContainerLogResponse> {
 public:
  LogHeld(gen::VuzuvivozService::Stub& stub, const std::string& id, Ends& ends, bool read = true)
      : ends_(ends) {
    request_.set_id(id);
    request_.mutable_show()->set_follow(true);
    stub.async()->ContainerLog(&ctx_, &request_, this);
    if (read) StartRead(&reply_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (ok) StartRead(&reply_);
  }
  void OnDone(const grpc::Status& s) override { ends_.Add(s); }

 private:
  Ends& ends_;
  grpc::ClientContext ctx_;
  gen::ContainerLogRequest request_;
  gen::ContainerLogResponse reply_;
};

// streams_bench --hold attach|log|exec|silent-attach|silent-log COUNT ID PORT CONFIG_DIR (the
// silent ones read nothing)
[[noreturn]] void HoldMain(char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string kind = argv[2], id = argv[4], cfg = argv[6];
  const int count = std::atoi(argv[3]), port = std::atoi(argv[5]);
  Ends ends;
  std::vector<std::unique_ptr<gen::VuzuvivozService::Stub>> stubs;
  std::vector<std::shared_ptr<void>> calls;
  const bool read = !kind.starts_with("silent-");
  for (int i = 0; i < count; ++i) {
    if (i % kPerConnection == 0) stubs.push_back(OwnConnection(cfg, port, !read));
    auto* async = stubs.back()->async();
    if (kind.ends_with("attach")) {
      gen::ContainerAttachRequest first;
      first.set_id(id);
      calls.push_back(
          std::make_shared<BidiHeld<gen::ContainerAttachRequest, gen::ContainerAttachResponse>>(
              std::move(first), [&](auto* ctx, auto* r) { async->ContainerAttach(ctx, r); }, ends,
              read));
    } else if (kind.ends_with("log")) {
      calls.push_back(std::make_shared<LogHeld>(*stubs.back(), id, ends, read));
    } else {
      gen::ContainerExecRequest first;
      first.set_id(id);
      first.set_command("/bin/busybox");
      first.add_arguments("sleep");
      first.add_arguments("1000");
      calls.push_back(
          std::make_shared<BidiHeld<gen::ContainerExecRequest, gen::ContainerExecResponse>>(
              std::move(first), [&](auto* ctx, auto* r) { async->ContainerExec(ctx, r); }, ends));
    }
  }
  for (auto& stub : stubs) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    gen::ContainerListResponse reply;
    // The bare server answers UNIMPLEMENTED: answered all the same.
    auto s = stub->ContainerList(&ctx, google::protobuf::Empty(), &reply);
    if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
        s.error_code() == grpc::StatusCode::UNAVAILABLE) {
      std::printf("failed %s\n", s.error_message().c_str());
      std::fflush(stdout);
      _exit(1);
    }
  }
  std::printf("open %s\n", ends.Text().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

// The streams of one --hold child.
class StreamHolder {
 public:
  StreamHolder(const std::string& kind, int count, const std::string& id, int port,
               const std::string& cfg) {
    Command c;
    c.path = SelfPath();
    c.argv = {c.path, kHold, kind, std::to_string(count), id, std::to_string(port), cfg};
    c.out = Stdio::Pipe();
    c.err = Stdio::Fd(STDERR_FILENO);
    auto p = Process::Start(c);
    if (!p) Die("stream holder: " + p.error().Text());
    child_.emplace(std::move(*p));
    // Its one line, within a bounded time.
    std::string line;
    const auto limit = Clock::now() + 300s;
    while (line.find('\n') == std::string::npos) {
      pollfd pfd{child_->Stdout().Get(), POLLIN, 0};
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count());
      if (left <= 0 || ::poll(&pfd, 1, left) <= 0) {
        Die("the stream holder never opened its streams");
      }
      char buf[512];
      const ssize_t n = ::read(child_->Stdout().Get(), buf, sizeof buf);
      if (n <= 0) Die("the stream holder ended: " + line);
      line.append(buf, static_cast<size_t>(n));
    }
    if (!line.starts_with("open ")) Die("the stream holder failed: " + line);
    ended_ = std::atoi(line.c_str() + 5);
    line.erase(line.find('\n'));
    if (ended_ > 0) first_error_ = line.substr(line.find(' ', 5) + 1);
  }
  ~StreamHolder() { Kill(); }

  // Streams that ended before they were all open, and the first one's status.
  int Ended() const { return ended_; }
  const std::string& FirstError() const { return first_error_; }

  // kill -9, reaped.
  void Kill() {
    if (!child_) return;
    (void)child_->Kill(SIGKILL);
    (void)child_->Wait(*Context::Background());
    child_.reset();
  }

  static std::string SelfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) Die("readlink /proc/self/exe");
    return std::string(path, static_cast<size_t>(n));
  }

 private:
  std::optional<Process> child_;
  int ended_ = 0;
  std::string first_error_;
};

// streams_bench --bare-serve PORT CONFIG_DIR: BareStreams in a process of its own, which prints
// "ready" once it serves.
[[noreturn]] void BareServeMain(char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  BareStreams bare(argv[3], std::atoi(argv[2]));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// Threads and resident memory (KiB) of a process, from its status file.
struct Usage {
  long threads = -1;
  long rss_kib = -1;
};
Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  }
  return u;
}

// What holding one kind of stream costs a server.
struct HoldFigures {
  Usage before, open, after;
  // From the kill until the threads are as before (at most 2 more) and stay so, the resident
  // memory within the larger of 1 MiB and a tenth of what the streams took, and `back` holds;
  // -1 when not within 15 s.
  double threads_back = -1, rss_back = -1, work_back = -1;
  long peak_threads = 0;  // after the kill
  double list_median_ms = 0, list_p99_ms = 0;
  int ended = 0;
  std::string first_error;
};

// Resident memory settled: two readings 300 ms apart within 64 KiB (at most 10 s).
Usage Settled(pid_t pid) {
  Usage u = UsageOf(pid);
  for (const auto limit = Clock::now() + 10s; Clock::now() < limit;) {
    std::this_thread::sleep_for(300ms);
    const Usage next = UsageOf(pid);
    const bool settled = std::abs(next.rss_kib - u.rss_kib) <= 64;
    u = next;
    if (settled) break;
  }
  return u;
}

// `count` streams of `kind` held against the server `pid` at `port`, then their client killed.
// `running` tells when every stream's work is under way (execs: their processes in the
// container) and `back` when what they left is gone; `list` times ContainerList meanwhile.
HoldFigures Hold(pid_t pid, int port, const std::string& cfg, const std::string& kind, int count,
                 const std::string& id, const std::function<bool()>& running,
                 const std::function<bool()>& back, gen::VuzuvivozService::Stub* list) {
  HoldFigures f;
  f.before = Settled(pid);
  StreamHolder holder(kind, count, id, port, cfg);
  f.ended = holder.Ended();
  f.first_error = holder.FirstError();
  if (!Eventually(running, 120s, 20ms)) Die(kind + " streams never all ran");
  f.open = Settled(pid);
  if (list != nullptr) {
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      grpc::ClientContext ctx;
      SetDeadline(ctx);
      gen::ContainerListResponse reply;
      const auto t0 = Clock::now();
      if (auto s = list->ContainerList(&ctx, google::protobuf::Empty(), &reply); !s.ok()) {
        Die("list: " + s.error_message());
      }
      ms.push_back(Ms(Clock::now() - t0));
    }
    std::sort(ms.begin(), ms.end());
    f.list_median_ms = ms[ms.size() / 2];
    f.list_p99_ms = ms[ms.size() * 99 / 100 - 1];
  }
  const long slack = std::max<long>(1024, (f.open.rss_kib - f.before.rss_kib) / 10);
  const auto killed = Clock::now();
  holder.Kill();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - killed).count(); };
  for (const auto limit = killed + 15s; Clock::now() < limit;) {
    f.after = UsageOf(pid);
    f.peak_threads = std::max(f.peak_threads, f.after.threads);
    // (Threads may be made while the calls end: back only once no more are over.)
    if (f.after.threads > f.before.threads + 2) {
      f.threads_back = -1;
    } else if (f.threads_back < 0) {
      f.threads_back = since();
    }
    if (f.rss_back < 0 && f.after.rss_kib <= f.before.rss_kib + slack) f.rss_back = since();
    if (f.work_back < 0 && back()) f.work_back = since();
    if (f.threads_back >= 0 && f.rss_back >= 0 && f.work_back >= 0) break;
    std::this_thread::sleep_for(10ms);
  }
  return f;
}

double PerStreamKiB(const HoldFigures& f, int count) {
  return static_cast<double>(f.open.rss_kib - f.before.rss_kib) / count;
}

// BareStreams in a process of its own (as the agent serves from its own), serving on `port`
// once this returns.
Process StartBareServer(const std::string& cfg, int port) {
  Command c;
  c.path = StreamHolder::SelfPath();
  c.argv = {c.path, kBareServe, std::to_string(port), cfg};
  c.out = Stdio::Pipe();
  c.err = Stdio::Fd(STDERR_FILENO);
  auto server = Process::Start(c);
  if (!server) Die("bare server: " + server.error().Text());
  char buf[16];
  if (::read(server->Stdout().Get(), buf, sizeof buf) <= 0) Die("the bare server did not start");
  return std::move(*server);
}

void StopBareServer(Process& server) {
  (void)server.Kill(SIGKILL);
  (void)server.Wait(*Context::Background());
}

// The bare grpc++ callback server's memory per open attach stream, for each of `counts`, held
// by the same kind of child as the agent's; it serves from a process of its own.
std::map<int, double> BarePerStreamKiB(const std::string& cfg, const std::vector<int>& counts) {
  constexpr int kBarePort = 7442;
  Process server = StartBareServer(cfg, kBarePort);
  // One connection made first, as the agent had served one before its baseline.
  {
    auto stub = gen::VuzuvivozService::NewStub(Channel(cfg, kBarePort));
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerListResponse reply;
    (void)stub->ContainerList(&ctx, google::protobuf::Empty(), &reply);
  }
  std::map<int, double> per_stream;
  for (int count : counts) {
    auto f = Hold(
        server.Pid(), kBarePort, cfg, "attach", count, "bare", [] { return true; },
        [] { return true; }, nullptr);
    if (f.ended > 0) Die("bare streams ended: " + f.first_error);
    per_stream[count] = PerStreamKiB(f, count);
    std::printf(
        "    bare grpc++ callback server, %d open bidi streams: RSS %ld KiB (before %ld), "
        "%.1f KiB a stream; threads %ld (before %ld)\n",
        count, f.open.rss_kib, f.before.rss_kib, per_stream[count], f.open.threads,
        f.before.threads);
  }
  StopBareServer(server);
  return per_stream;
}

// 1,000 and 3,000 attach streams, 1,000 followers and 200 execs of sleep against the container
// `id`, each held by a child that is then killed.
void StreamScale(gen::VuzuvivozService::Stub& stub, pid_t agent, const std::string& cfg,
                 const std::string& id) {
  struct Phase {
    const char* kind;
    const char* what;
    int count;
  };
  const std::vector<Phase> phases = {{"attach", "ContainerAttach streams", 1000},
                                     {"attach", "ContainerAttach streams", 3000},
                                     {"log", "ContainerLog followers", 1000},
                                     {"exec", "ContainerExec of sleep", 200}};
  const Usage initial = Settled(agent);
  std::printf("stream scale: agent before any stream: %ld threads, RSS %ld KiB\n", initial.threads,
              initial.rss_kib);
  const std::map<int, double> bare = BarePerStreamKiB(cfg, {200, 1000, 3000});
  for (const Phase& p : phases) {
    const bool exec = std::string(p.kind) == "exec";
    auto running = [&] { return !exec || CgroupProcs(id) >= p.count + 1; };
    auto back = [&] { return !exec || CgroupProcs(id) == 1; };
    const HoldFigures f = Hold(agent, 7331, cfg, p.kind, p.count, id, running, back, &stub);
    const int connections = (p.count + kPerConnection - 1) / kPerConnection;
    std::printf(
        "stream scale, %d %s over %d connections: agent threads %ld (just before %ld, goal <= "
        "%ld: the first baseline + 32); "
        "RSS %ld KiB (before %ld): %.1f KiB a stream (goal <= 16; bare grpc++ %.1f); "
        "ContainerList p99 %.2f ms, median %.2f, of 200 (goal <= 20)\n",
        p.count, p.what, connections, f.open.threads, f.before.threads, initial.threads + 32,
        f.open.rss_kib, f.before.rss_kib, PerStreamKiB(f, p.count), bare.at(p.count), f.list_p99_ms,
        f.list_median_ms);
    if (f.ended > 0) {
      std::printf("    %d of them ended before all were open; the first: %s\n", f.ended,
                  f.first_error.c_str());
    }
    auto took = [](double seconds) {
      char text[32];
      std::snprintf(text, sizeof text, "in %.2f s", seconds);
      return seconds < 0 ? std::string("not within 15 s") : std::string(text);
    };
    std::printf(
        "    client killed (goal: back within 5 s): threads back %s (at most %ld meanwhile), RSS "
        "back %s%s; then %ld threads, RSS %ld KiB\n",
        took(f.threads_back).c_str(), f.peak_threads, took(f.rss_back).c_str(),
        exec ? (", the processes gone " + took(f.work_back)).c_str() : "", f.after.threads,
        f.after.rss_kib);
  }
}

// A container that writes `bytes` of 8,000-byte lines as fast as it can once /go exists in it,
// then a mark.
std::vector<std::string> FastWriter(size_t bytes) {
  return {"/bin/sh", "-c",
          "while [ ! -e /go ]; do /bin/busybox sleep 0.02; done; /bin/busybox yes $(/bin/busybox "
          "head -c 7999 /dev/zero | /bin/busybox tr '\\0' x) | /bin/busybox head -c " +
              std::to_string(bytes) + "; echo all-written; exec /bin/busybox sleep 1000"};
}

void Go(gen::VuzuvivozService::Stub& stub, const std::string& id) {
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  auto stream = stub.ContainerExec(&ctx);
  gen::ContainerExecRequest first;
  first.set_id(id);
  first.set_command("/bin/busybox");
  first.add_arguments("touch");
  first.add_arguments("/go");
  stream->Write(first);
  gen::ContainerExecResponse reply;
  while (stream->Read(&reply)) {
  }
  if (auto s = stream->Finish(); !s.ok()) Die("go: " + s.error_message());
}

// The log of container `id` under `log_dir`: its size, and whether it ends with the mark.
struct LogEnd {
  off_t size = 0;
  bool written = false;
};
LogEnd LogAt(const std::string& log_dir, const std::string& id) {
  LogEnd e;
  UniqueFd fd(::open((log_dir + "/" + id).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) return e;
  e.size = st.st_size;
  char tail[32];
  if (e.size >= 32 && ::pread(fd.Get(), tail, sizeof tail, e.size - 32) == 32) {
    e.written = std::string_view(tail, sizeof tail).ends_with(" stdout F all-written\n");
  }
  return e;
}

// 5. The output held for readers that read nothing: 300 attaches and 1,000 log followers, each
// kind against a container of its own writing 400 MB fast. The agent's peak resident memory
// against its own before the streams opened, with the budget of all streams together (the
// default, 256 MiB) and 64 MiB more as the goal.
void HeldOutput(gen::VuzuvivozService::Stub& stub, AgentProcess& agent, const std::string& image,
                const std::string& cfg, const std::string& log_dir) {
  constexpr size_t kBudgetKiB = size_t(256) << 10;
  for (const auto& [kind, count] :
       std::vector<std::pair<std::string, int>>{{"silent-attach", 300}, {"silent-log", 1000}}) {
    const std::string id = "bench-held-" + kind.substr(7) + "-" + std::to_string(::getpid());
    Run(stub, id, image, FastWriter(400'000'000), false);
    const Usage before = Settled(agent.Pid());
    StreamHolder holder(kind, count, id, 7331, cfg);
    const Usage open = Settled(agent.Pid());
    Go(stub, id);
    long peak = open.rss_kib;
    const auto t0 = Clock::now();
    while (!LogAt(log_dir, id).written && Clock::now() - t0 < 300s) {
      peak = std::max(peak, UsageOf(agent.Pid()).rss_kib);
      std::this_thread::sleep_for(5ms);
    }
    const long goal = before.rss_kib + static_cast<long>(kBudgetKiB) + (64 << 10);
    std::printf(
        "held output, %d %s streams reading nothing, 400 MB written: agent RSS before %ld KiB, "
        "with the streams open %ld, peak %ld (goal <= %ld: before + budget 256 MiB + 64 MiB), "
        "%.2f of the goal (%d ended before all were open)\n",
        count, kind.c_str() + 7, before.rss_kib, open.rss_kib, peak, goal,
        static_cast<double>(peak) / static_cast<double>(goal), holder.Ended());
    holder.Kill();
    Remove(stub, id);
  }
}

// A container that writes `bursts` bursts of 1 MB of 1,000-byte lines, one a second, once /go
// exists in it, then a mark.
std::vector<std::string> BurstWriter(int bursts) {
  return {"/bin/sh", "-c",
          "while [ ! -e /go ]; do /bin/busybox sleep 0.02; done; i=0; while [ $i -lt " +
              std::to_string(bursts) +
              " ]; do /bin/busybox yes $(/bin/busybox head -c 999 /dev/zero | /bin/busybox tr "
              "'\\0' x) | /bin/busybox head -c 1000000; /bin/busybox sleep 1; i=$((i+1)); done; "
              "echo all-written; exec /bin/busybox sleep 1000"};
}

// A client that reads every message of one stream at once, on a thread of its own, until it
// has `want()` bytes or its call ends.
class GoodReader {
 public:
  // An attach to `id`, or a follower of its log.
  GoodReader(gen::VuzuvivozService::Stub& stub, const std::string& id, bool follow) {
    SetDeadline(ctx_);
    if (follow) {
      gen::ContainerLogRequest r;
      r.set_id(id);
      r.mutable_show()->set_follow(true);
      log_ = stub.ContainerLog(&ctx_, r);
    } else {
      attach_ = stub.ContainerAttach(&ctx_);
      gen::ContainerAttachRequest first;
      first.set_id(id);
      attach_->Write(first);
    }
    thread_ = std::thread([this] {
      gen::ContainerLogResponse l;
      gen::ContainerAttachResponse a;
      for (;;) {
        size_t n = 0;
        if (log_) {
          if (!log_->Read(&l)) break;
          n = l.output().size();
        } else {
          if (!attach_->Read(&a)) break;
          n = a.output().size();
        }
        read_ += n;
      }
      const grpc::Status s = log_ ? log_->Finish() : attach_->Finish();
      std::lock_guard lock(mu_);
      status_ = s.error_message();
      ended_ = true;
    });
  }
  ~GoodReader() { Stop(); }
  size_t Read() const { return read_; }
  // Whether its call ended before Stop, and how.
  std::optional<std::string> Ended() {
    std::lock_guard lock(mu_);
    if (!ended_) return std::nullopt;
    return status_;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    ctx_.TryCancel();
    thread_.join();
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<gen::ContainerLogResponse>> log_;
  std::unique_ptr<
      grpc::ClientReaderWriter<gen::ContainerAttachRequest, gen::ContainerAttachResponse>>
      attach_;
  std::atomic<size_t> read_{0};
  std::mutex mu_;
  std::string status_;
  bool ended_ = false;
  std::thread thread_;
};

// 7b. The budget cuts only readers that stopped: 3 containers writing 1 MB bursts a second, with
// 300 attaches and 1,000 log followers that read nothing spread over them, beside one attach and
// one follower per container that read every message at once. Per round: whether every good
// reader got every byte (the attach the container's output, the follower its whole log), and
// the agent's peak resident memory against its own before, with the budget and 64 MiB more as
// the goal.
void BurstsBesideSilentReaders(gen::VuzuvivozService::Stub& stub, AgentProcess& agent,
                               const std::string& image, const std::string& cfg,
                               const std::string& log_dir) {
  constexpr int kRounds = 5, kContainers = 3, kBursts = 20;
  constexpr long kBudgetKiB = 256 << 10;
  constexpr size_t kOutput = size_t(kBursts) * 1'000'000 + sizeof("all-written\n") - 1;
  int whole_rounds = 0;
  double worst = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> ids;
    for (int c = 0; c < kContainers; ++c) {
      ids.push_back("bench-burst-" + std::to_string(round) + "-" + std::to_string(c) + "-" +
                    std::to_string(::getpid()));
      Run(stub, ids.back(), image, BurstWriter(kBursts), false);
    }
    const Usage before = Settled(agent.Pid());
    std::vector<std::unique_ptr<StreamHolder>> holders;
    std::vector<std::unique_ptr<GoodReader>> good;
    for (int c = 0; c < kContainers; ++c) {
      holders.push_back(std::make_unique<StreamHolder>("silent-attach", 100, ids[c], 7331, cfg));
      holders.push_back(
          std::make_unique<StreamHolder>("silent-log", c == 0 ? 334 : 333, ids[c], 7331, cfg));
      good.push_back(std::make_unique<GoodReader>(stub, ids[c], false));
      good.push_back(std::make_unique<GoodReader>(stub, ids[c], true));
    }
    // The good readers are attached once a unary call is answered after them.
    {
      grpc::ClientContext ctx;
      SetDeadline(ctx);
      gen::ContainerListResponse reply;
      (void)stub.ContainerList(&ctx, google::protobuf::Empty(), &reply);
    }
    for (const auto& id : ids) Go(stub, id);
    long peak = before.rss_kib;
    auto all_written = [&] {
      for (const auto& id : ids) {
        if (!LogAt(log_dir, id).written) return false;
      }
      return true;
    };
    auto all_read = [&] {
      for (int c = 0; c < kContainers; ++c) {
        if (good[2 * c]->Read() < kOutput) return false;
        if (good[2 * c + 1]->Read() < static_cast<size_t>(LogAt(log_dir, ids[c]).size)) {
          return false;
        }
      }
      return true;
    };
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 120s && !(all_written() && all_read())) {
      peak = std::max(peak, UsageOf(agent.Pid()).rss_kib);
      std::this_thread::sleep_for(5ms);
    }
    int whole = 0;
    std::string faults;
    for (int c = 0; c < kContainers; ++c) {
      const size_t log_size = static_cast<size_t>(LogAt(log_dir, ids[c]).size);
      for (int k = 0; k < 2; ++k) {
        GoodReader& g = *good[2 * c + k];
        const size_t want = k == 0 ? kOutput : log_size;
        if (g.Read() == want && !g.Ended()) {
          ++whole;
        } else {
          faults += std::string(" [") + (k == 0 ? "attach" : "follower") + " of container " +
                    std::to_string(c) + ": " + std::to_string(g.Read()) + " of " +
                    std::to_string(want) + " bytes" +
                    (g.Ended() ? ", ended: " + *g.Ended() : std::string()) + "]";
        }
      }
    }
    const long goal = before.rss_kib + kBudgetKiB + (64 << 10);
    worst = std::max(worst, static_cast<double>(peak) / static_cast<double>(goal));
    if (whole == 2 * kContainers) ++whole_rounds;
    std::printf(
        "bursts beside 300 silent attaches and 1,000 silent followers, round %d: good readers "
        "with every byte %d of %d;%s agent RSS before %ld KiB, peak %ld (goal <= %ld: before + "
        "budget 256 MiB + 64 MiB), %.2f of the goal\n",
        round + 1, whole, 2 * kContainers, faults.c_str(), before.rss_kib, peak, goal,
        static_cast<double>(peak) / static_cast<double>(goal));
    good.clear();
    holders.clear();
    for (const auto& id : ids) Remove(stub, id);
  }
  std::printf(
      "bursts beside silent readers: good readers got every byte in %d of %d rounds (goal %d of "
      "%d); peak RSS at most %.2f of the goal (goal <= 1)\n",
      whole_rounds, kRounds, kRounds, kRounds, worst);
}

// Reads attach messages of container `id` at `rate` bytes a second at most, on a thread of its
// own, until the call ends or Stop.
class PacedAttach {
 public:
  PacedAttach(gen::VuzuvivozService::Stub& stub, const std::string& id, double rate) {
    stream_ = stub.ContainerAttach(&ctx_);
    gen::ContainerAttachRequest first;
    first.set_id(id);
    stream_->Write(first);
    thread_ = std::thread([this, rate] {
      gen::ContainerAttachResponse m;
      const auto t0 = Clock::now();
      while (stream_->Read(&m)) {
        read_ += m.output().size();
        // Ahead of the pace: wait until the bytes read are due.
        const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(double(read_) / rate));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
      }
      status_ = stream_->Finish();
    });
  }
  ~PacedAttach() { Stop(); }
  void Stop() {
    ctx_.TryCancel();
    if (thread_.joinable()) thread_.join();
  }
  size_t Read() const { return read_; }
  const grpc::Status& Status() const { return status_; }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<
      grpc::ClientReaderWriter<gen::ContainerAttachRequest, gen::ContainerAttachResponse>>
      stream_;
  std::atomic<size_t> read_{0};
  grpc::Status status_;
  std::thread thread_;
};

// The seconds from the first byte in the logs of `ids` to each one's mark.
std::vector<double> WrittenSeconds(const std::string& log_dir,
                                   const std::vector<std::string>& ids) {
  std::vector<double> took(ids.size(), -1);
  std::vector<Clock::time_point> first(ids.size());
  const auto limit = Clock::now() + 300s;
  for (size_t left = ids.size(); left > 0 && Clock::now() < limit;) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (took[i] >= 0) continue;
      const LogEnd e = LogAt(log_dir, ids[i]);
      if (e.size > 0 && first[i] == Clock::time_point{}) first[i] = Clock::now();
      if (e.written) {
        took[i] = std::chrono::duration<double>(Clock::now() - first[i]).count();
        --left;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return took;
}

// 6. Twin containers writing 60 MB of 8,000-byte lines at once, one without readers, the other
// with two attached readers that each read at a quarter of the rate the twins write alone
// (measured first): the output rate of the one read against its twin's (goal >= 0.8), medians
// of 5. At that pace the readers stay within their 64 MiB.
void Twins(gen::VuzuvivozService::Stub& stub, const std::string& image,
           const std::string& log_dir) {
  constexpr size_t kTwinBytes = 60'000'000;
  auto twin = [&](const std::string& name, int round) {
    const std::string id =
        "bench-twin-" + name + "-" + std::to_string(round) + "-" + std::to_string(::getpid());
    Run(stub, id, image, FastWriter(kTwinBytes), false);
    return id;
  };
  // The pace: both twins alone.
  double alone = 0;
  {
    std::vector<std::string> ids = {twin("a", 0), twin("b", 0)};
    for (const auto& id : ids) Go(stub, id);
    const auto took = WrittenSeconds(log_dir, ids);
    if (took[0] < 0 || took[1] < 0) Die("twins never wrote all");
    alone = double(kTwinBytes) / std::max(took[0], took[1]);
    for (const auto& id : ids) Remove(stub, id);
  }
  constexpr int kRounds = 5;
  std::vector<double> ratios, read_rates, bare_rates;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<std::string> ids = {twin("bare", round), twin("read", round)};
    std::vector<std::unique_ptr<PacedAttach>> readers;
    for (int i = 0; i < 2; ++i)
      readers.push_back(std::make_unique<PacedAttach>(stub, ids[1], alone / 4));
    // The readers are attached once a unary call is answered after them.
    {
      grpc::ClientContext ctx;
      SetDeadline(ctx);
      gen::ContainerListResponse reply;
      (void)stub.ContainerList(&ctx, google::protobuf::Empty(), &reply);
    }
    // Told to start in turn, each twin first every other round.
    Go(stub, ids[round % 2]);
    Go(stub, ids[1 - round % 2]);
    const auto took = WrittenSeconds(log_dir, ids);
    if (took[0] < 0 || took[1] < 0) Die("twins never wrote all");
    bare_rates.push_back(double(kTwinBytes) / took[0] / 1e6);
    read_rates.push_back(double(kTwinBytes) / took[1] / 1e6);
    ratios.push_back(took[0] / took[1]);
    for (auto& r : readers) r->Stop();
    for (const auto& id : ids) Remove(stub, id);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(read_rates.begin(), read_rates.end());
  std::sort(bare_rates.begin(), bare_rates.end());
  std::printf(
      "twin containers, 60 MB of 8,000-byte lines each (alone %.0f MB/s): with two readers at a "
      "quarter of that %.0f MB/s, without readers %.0f MB/s (medians of %d): ratio %.2f (goal >= "
      "0.8; rounds %.2f to %.2f)\n",
      alone / 1e6, read_rates[kRounds / 2], bare_rates[kRounds / 2], kRounds, ratios[kRounds / 2],
      ratios.front(), ratios.back());
}

}  // namespace

// One exec of `sh -c script` timed from `t0`: to its first output and to its end.
struct TimedExec {
  double first_ms = -1, end_ms = -1;
  int code = -1;
  grpc::Status status;
};

TimedExec TimeExec(gen::VuzuvivozService::Stub& stub, const std::string& id,
                   const std::vector<std::string>& command, Clock::time_point t0) {
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  auto stream = stub.ContainerExec(&ctx);
  gen::ContainerExecRequest first;
  first.set_id(id);
  first.set_command(command[0]);
  for (size_t i = 1; i < command.size(); ++i) first.add_arguments(command[i]);
  stream->Write(first);
  TimedExec t;
  gen::ContainerExecResponse m;
  while (stream->Read(&m)) {
    if (m.has_output() && t.first_ms < 0) t.first_ms = Ms(Clock::now() - t0);
    if (m.has_exit_code()) t.code = m.exit_code();
  }
  t.status = stream->Finish();
  t.end_ms = Ms(Clock::now() - t0);
  return t;
}

// `count` execs at once, round robin over `ids` and `stubs`.
std::vector<TimedExec> ExecsAtOnce(
    const std::vector<std::unique_ptr<gen::VuzuvivozService::Stub>>& stubs,
    const std::vector<std::string>& ids, const std::vector<std::string>& command, int count) {
  std::vector<TimedExec> out(static_cast<size_t>(count));
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      out[static_cast<size_t>(i)] = TimeExec(*stubs[static_cast<size_t>(i) % stubs.size()],
                                             ids[static_cast<size_t>(i) % ids.size()], command, t0);
    });
  }
  for (auto& c : clients) c.join();
  return out;
}

std::vector<std::unique_ptr<gen::VuzuvivozService::Stub>> Connections(const std::string& cfg,
                                                                      int n) {
  std::vector<std::unique_ptr<gen::VuzuvivozService::Stub>> stubs;
  for (int i = 0; i < n; ++i) stubs.push_back(OwnConnection(cfg, 7331));
  return stubs;
}

constexpr int kParallelExecs = 40;

// 40 execs of /bin/true at once over 3 containers, through the API and by hand.
void ParallelExecs(gen::VuzuvivozService::Stub& stub, pid_t agent, const std::string& cfg,
                   const std::string& crun_root, const std::string& image) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back("bench-par-" + std::to_string(i) + "-" + std::to_string(::getpid()));
    Run(stub, ids.back(), image, {"/bin/busybox", "sleep", "1000"}, false);
  }
  auto stubs = Connections(cfg, 4);
  std::vector<TempDir> dirs(kParallelExecs);
  std::vector<std::unique_ptr<CrunExecByHand>> by_hand;
  for (int i = 0; i < kParallelExecs; ++i) {
    by_hand.push_back(
        std::make_unique<CrunExecByHand>(agent, crun_root, ids[i % ids.size()], dirs[i].Path()));
  }
  std::vector<double> api, bare;
  for (int run = 0; run < 4; ++run) {
    const auto execs = ExecsAtOnce(stubs, ids, {"/bin/true"}, kParallelExecs);
    double last = 0;
    for (const auto& e : execs) {
      if (!e.status.ok() || e.code != 0) Die("parallel exec: " + e.status.error_message());
      last = std::max(last, e.end_ms);
    }
    std::vector<std::thread> hands;
    const auto t0 = Clock::now();
    for (auto& h : by_hand) hands.emplace_back([&h] { h->RunMs(); });
    for (auto& h : hands) h.join();
    const double hand_ms = Ms(Clock::now() - t0);
    if (run == 0) continue;  // warm-up
    api.push_back(last);
    bare.push_back(hand_ms);
  }
  const bench::Stats a = bench::Summarize(api), b = bench::Summarize(bare);
  std::printf(
      "%d execs of /bin/true at once over 3 containers, until the last ended: API median "
      "%.0f ms, crun exec by hand median %.0f ms, ratio %.2f (goal <= 1.2)\n",
      kParallelExecs, a.median, b.median, a.median / b.median);
  // Newest first: each helper holds the ends of the earlier ones' pipes that it was forked with.
  while (!by_hand.empty()) by_hand.pop_back();
  for (const auto& id : ids) Remove(stub, id);
}

// An agent of its own over `compute` (on the same port), whose crun is `runtime`.
std::unique_ptr<AgentProcess> StandInAgent(const SlowExecRuntime& runtime, const TempDir& compute,
                                           const std::string& what) {
  AgentOptions o = runtime.Options();
  o.config_yaml =
      "standalone: true\nservices:\n  compute:\n    directory: " + compute / "compute" + "\n";
  o.made_under = {compute.Path()};
  auto agent = std::make_unique<AgentProcess>(o);
  if (!agent->WaitForPort(7331, 60s)) Die(what + " agent did not start: " + agent->Stderr());
  return agent;
}

// An agent of its own whose crun is a stand-in with an exec that waits 4 s before it starts.
void SlowRuntimeExecs(const std::string& image) {
  constexpr double kDelay = 4;
  SlowExecRuntime runtime(kDelay);
  TempDir compute;
  auto agent = StandInAgent(runtime, compute, "slow-runtime");
  const std::string cfg = agent->ConfigDir();
  auto stub = gen::VuzuvivozService::NewStub(Channel(cfg, 7331));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back("bench-slow-" + std::to_string(i) + "-" + std::to_string(::getpid()));
    Run(*stub, ids.back(), image, {"/bin/busybox", "sleep", "1000"}, false);
  }
  const std::vector<std::string> command = {"/bin/sh", "-c", "echo started"};
  const TimedExec one = TimeExec(*stub, ids[0], command, Clock::now());
  if (!one.status.ok() || one.first_ms < 0) Die("slow exec: " + one.status.error_message());
  auto stubs = Connections(cfg, 4);
  const auto execs = ExecsAtOnce(stubs, ids, command, kParallelExecs);
  double last = 0;
  int cancelled = 0, without_code = 0;
  for (const auto& e : execs) {
    last = std::max(last, e.first_ms < 0 ? e.end_ms : e.first_ms);
    if (e.status.error_code() == grpc::StatusCode::CANCELLED) ++cancelled;
    if (e.code != 0) ++without_code;
  }
  std::printf(
      "runtime whose exec waits %.0f s: one exec's first output after %.0f ms, %d at once "
      "over 3 containers: the last first output after %.0f ms, ratio %.2f (goal <= 3); "
      "CANCELLED %d, without their exit code %d (goal 0)\n",
      kDelay, one.first_ms, kParallelExecs, last, last / one.first_ms, cancelled, without_code);
  for (const auto& id : ids) Remove(*stub, id);
  if (agent->Stop(SIGTERM, 120s) != 0) Die("slow-runtime agent stop: " + agent->Stderr());
}

// An agent of its own whose crun is a stand-in with an exec that never returns for one
// container: 32 and then 40 starts hung there, and an exec into another container beside them.
void HungExecStarts(const std::string& image) {
  SlowExecRuntime runtime(0);
  TempDir compute;
  auto agent = StandInAgent(runtime, compute, "hung-runtime");
  const std::string cfg = agent->ConfigDir();
  auto stub = gen::VuzuvivozService::NewStub(Channel(cfg, 7331));
  const std::string held = "bench-hung-" + std::to_string(::getpid());
  const std::string other = "bench-beside-" + std::to_string(::getpid());
  Run(*stub, held, image, {"/bin/busybox", "sleep", "1000"}, false);
  Run(*stub, other, image, {"/bin/busybox", "sleep", "1000"}, false);
  runtime.Hold(held);
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<
      grpc::ClientReaderWriter<gen::ContainerExecRequest, gen::ContainerExecResponse>>>
      calls;
  for (size_t hung : {32, 40}) {
    while (calls.size() < hung) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      calls.push_back(stub->ContainerExec(contexts.back().get()));
      gen::ContainerExecRequest first;
      first.set_id(held);
      first.set_command("/bin/true");
      calls.back()->Write(first);
    }
    const auto limit = Clock::now() + 60s;
    while (runtime.HeldRuns() < hung) {
      if (Clock::now() > limit) Die("the hung starts never reached the runtime");
      std::this_thread::sleep_for(10ms);
    }
    const TimedExec beside = TimeExec(*stub, other, {"/bin/sh", "-c", "echo beside"}, Clock::now());
    std::printf(
        "%zu exec starts hung in one container: another container's exec has its first output "
        "after %.0f ms (goal <= 1000), exit code %d\n",
        hung, beside.first_ms, beside.code);
  }
  for (auto& c : contexts) c->TryCancel();
  for (auto& c : calls) {
    gen::ContainerExecResponse m;
    while (c->Read(&m)) {
    }
    (void)c->Finish();
  }
  runtime.Release();
  Remove(*stub, held);
  Remove(*stub, other);
  if (agent->Stop(SIGTERM, 120s) != 0) Die("hung-runtime agent stop: " + agent->Stderr());
}

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == kHold) HoldMain(argv);
  if (argc == 4 && std::string(argv[1]) == kBareServe) BareServeMain(argv);
  std::set<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    const std::string part = argv[i];
    if (part != "exec" && part != "log" && part != "forward" && part != "scale" &&
        part != "parallel" && part != "slow" && part != "held" && part != "bursts" &&
        part != "twins" && part != "hung") {
      Die("usage: streams_bench [exec] [log] [forward] [scale] [parallel] [slow] [held] [bursts] "
          "[twins] [hung]");
    }
    parts.insert(part);
  }
  auto want = [&](const char* part) { return parts.empty() || parts.contains(part); };
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (::geteuid() != 0) Die("needs root");
  if (!EnterNewNetworkNamespace()) Die("cannot make a network namespace");
  // Thousands of streams: the agent inherits the hard limit of descriptors as its soft one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Goes after the agent: the cgroup parents crun made for the containers, when empty.
  ow::container::testing::CgroupParentsCleanup cgroup_parents;
  TempDir work, compute;
  if (auto r = ocibundle::testing::MakeImage(work / "tree", work / "busybox.sif"); !r) {
    Die("image: " + r.error().Text());
  }
  const std::string image = work / "busybox.sif";
  AgentOptions o;
  // Room for the stream scale's 3,000 streams and its probes.
  o.config_yaml =
      "standalone: true\ngrpc:\n  max-open-streams: 5000\nservices:\n  compute:\n"
      "    directory: " +
      compute / "compute" + "\n";
  AgentProcess agent(o);
  if (!agent.WaitForPort(7331, 60s)) Die("agent did not start: " + agent.Stderr());
  const std::string cfg = agent.ConfigDir();
  auto stub = gen::VuzuvivozService::NewStub(Channel(cfg, 7331));

  // 1. exec round trips.
  if (want("exec")) {
    const std::string id = "bench-exec-" + std::to_string(::getpid());
    Run(*stub, id, image, {"/bin/busybox", "sleep", "1000"}, false);
    TempDir by_hand_dir;
    CrunExecByHand by_hand(agent.Pid(), compute / "compute/container", id, by_hand_dir.Path());
    // The transport's own share: the same call to a bare grpc++ server that answers at once.
    constexpr int kBareExecPort = 7443;
    Process bare_server = StartBareServer(cfg, kBareExecPort);
    auto bare_exec = gen::VuzuvivozService::NewStub(Channel(cfg, kBareExecPort));
    for (int i = 0; i < 3; ++i) {  // warm-up
      ExecTrue(*stub, id);
      by_hand.RunMs();
      ExecTrue(*bare_exec, id);
    }
    std::vector<double> api, bare, transport;
    // Enough pairs that the medians hold still: one run of crun varies by a third.
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      if (ExecTrue(*stub, id) != 0) Die("exec of /bin/true did not exit 0");
      api.push_back(Ms(Clock::now() - t0));
      bare.push_back(by_hand.RunMs());
      t0 = Clock::now();
      if (ExecTrue(*bare_exec, id) != 0) Die("the bare exec did not answer 0");
      transport.push_back(Ms(Clock::now() - t0));
    }
    StopBareServer(bare_server);
    const bench::Stats a = bench::Summarize(api), b = bench::Summarize(bare),
                       t = bench::Summarize(transport);
    std::printf(
        "exec /bin/true: API median %.2f ms, crun exec median %.2f ms, ratio %.2f (goal <= 1.1)\n",
        a.median, b.median, a.median / b.median);
    bench::PrintSides("API", a, "crun exec", b, "ms");
    std::printf(
        "    the same call to a bare grpc++ server answering at once: median %.2f ms (min %.2f); "
        "API less crun exec: %.2f ms\n",
        t.median, t.min, a.median - b.median);
  }

  // The baselines of the follower and the forward, in this process.
  constexpr int kBarePort = 7441;
  std::optional<BareStreams> bare;
  std::unique_ptr<gen::VuzuvivozService::Stub> bare_stub;
  if (want("log") || want("forward")) {
    bare.emplace(cfg, kBarePort);
    bare_stub = gen::VuzuvivozService::NewStub(Channel(cfg, kBarePort));
  }

  // 2. the log relay; short lines cost the most (each record adds a time and a kind of about
  // 40 bytes).
  if (want("log")) {
    for (size_t line : {1000, 100}) {
      LogRelay(*stub, *bare, *bare_stub, image, agent.Pid(), compute / "compute/log", line,
               line == 1000 ? 7 : 3);
    }
  }

  // 3. port forward.
  if (want("forward")) PortForward(*stub, *bare, *bare_stub, image);

  // 4. stream scale, against a container of its own.
  if (want("scale")) {
    const std::string scale_id = "bench-scale-" + std::to_string(::getpid());
    Run(*stub, scale_id, image, {"/bin/busybox", "sleep", "1000"}, false);
    StreamScale(*stub, agent.Pid(), cfg, scale_id);
    Remove(*stub, scale_id);
  }

  // 5. parallel execs.
  if (want("parallel")) {
    ParallelExecs(*stub, agent.Pid(), cfg, compute / "compute/container", image);
  }

  // 7. output held for readers that read nothing.
  if (want("held")) HeldOutput(*stub, agent, image, cfg, compute / "compute/log");
  if (want("bursts")) BurstsBesideSilentReaders(*stub, agent, image, cfg, compute / "compute/log");

  // 8. twin containers, one of them read.
  if (want("twins")) Twins(*stub, image, compute / "compute/log");

  if (agent.Stop(SIGTERM, 120s) != 0) Die("agent stop: " + agent.Stderr());

  // 6. a slow runtime, in an agent of its own (on the same port).
  if (want("slow")) SlowRuntimeExecs(image);
  // 9. hung exec starts, in an agent of its own.
  if (want("hung")) HungExecStarts(image);
  return 0;
}
