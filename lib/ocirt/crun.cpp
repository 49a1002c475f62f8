#include "lib/ocirt/crun.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "lib/base/fs.h"
#include "lib/base/json.h"
#include "lib/base/random.h"
#include "lib/gocompat/gocompat.h"
#include "lib/ocirt/cgroups.h"

namespace ow::lib::ocirt {
namespace {

using gocompat::ErrnoText;

}  // namespace

std::string LastLogError(const std::string& log) {
  std::string last;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    try {
      auto j = ParseJson(line);
      if (j.value("level", "") == "error" || last.empty()) last = j.value("msg", line);
    } catch (const nlohmann::json::exception&) {
      last = line;
    }
  }
  return last;
}

namespace {

// What the child of a spawn needs, all prepared before the clone.
struct SpawnArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  int ns_fd;
  int fds[3];
  int error;  // set by the child when it cannot exec (shares our memory)
};

void UnpoisonStack([[maybe_unused]] void* stack, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(stack, size);
#endif
}

int SpawnChild(void* arg) {
  auto* a = static_cast<SpawnArgs*>(arg);
  // Signals the agent ignores (SIGPIPE) must not stay ignored in containers.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (a->ns_fd >= 0 && ::setns(a->ns_fd, CLONE_NEWNS) != 0) {
    a->error = errno;
    _exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(a->fds[i], i) < 0) {
      a->error = errno;
      _exit(127);
    }
  }
  // Descriptors some library opened without close-on-exec never reach crun.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(a->path, a->argv, a->envp);
  a->error = errno;
  _exit(127);
}

}  // namespace

namespace {

// Whether the newest mount at `dir` is a bind of `dir` onto itself (an earlier run's that a kill
// left in place): the same file system as the mount it lies on, and the same directory of it.
bool BoundOntoItself(const std::string& path) {
  // The mount table names directories by their real paths.
  std::error_code ec;
  const std::string dir = std::filesystem::canonical(path, ec).string();
  if (ec) return false;
  const std::vector<MountInfo> mounts = ReadMountInfo();
  const MountInfo* top = nullptr;
  for (const MountInfo& m : mounts) {
    if (m.point == dir) top = &m;
  }
  if (top == nullptr) return false;
  const MountInfo* below = nullptr;
  for (const MountInfo& m : mounts) {
    if (m.id == top->parent) below = &m;
  }
  if (below == nullptr || below->device != top->device) return false;
  // `dir` as a directory of the file system below: that mount's root joined with the rest of
  // the path past its mount point.
  std::string rest;
  if (below->point != dir) {
    const std::string prefix = below->point == "/" ? "/" : below->point + "/";
    if (!dir.starts_with(prefix)) return false;
    rest = dir.substr(prefix.size());
  }
  std::string own = below->root;
  if (!rest.empty()) own += (own == "/" ? "" : "/") + rest;
  return top->root == own;
}

}  // namespace

bool IsHybridCgroupHost() {
  struct statfs root {};
  if (::statfs("/sys/fs/cgroup", &root) != 0) return false;
  if (static_cast<unsigned long>(root.f_type) == CGROUP2_SUPER_MAGIC) return false;
  struct statfs unified {};
  if (::statfs("/sys/fs/cgroup/unified", &unified) != 0 ||
      static_cast<unsigned long>(unified.f_type) != CGROUP2_SUPER_MAGIC) {
    return false;
  }
  std::string controllers = ow::ReadFile("/sys/fs/cgroup/unified/cgroup.controllers").value_or("");
  return controllers.find_first_not_of(" \n") != std::string::npos;
}

Result<std::unique_ptr<Crun>> Crun::New(CrunConfig config) {
  if (config.root.empty()) return Fail("crun: no state directory given");
  std::unique_ptr<Crun> crun(new Crun(std::move(config)));
  std::error_code ec;
  std::filesystem::create_directories(crun->config_.root, ec);
  if (ec) return Fail("mkdir " + crun->config_.root + ": " + ec.message());
  ::chmod(crun->config_.root.c_str(), 0700);
  crun->run_dir_ = crun->config_.root + "/.run";
  if (::mkdir(crun->run_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("mkdir " + crun->run_dir_ + ": " + ErrnoText(errno));
  }
  // What a killed run left (logs, pid files, process descriptions of calls under way) is
  // nobody's now; names of this run never meet them again, whatever is left.
  for (const auto& e : std::filesystem::directory_iterator(crun->run_dir_, ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
  crun->run_token_ = fmt::format("{:016x}", ThreadRandom()());
  if (IsHybridCgroupHost()) {
    if (auto r = crun->PrepareHelperNamespace(); !r) {
      return Fail(Wrap("prepare crun mount namespace", r.error()));
    }
  }
  return crun;
}

Crun::~Crun() {
  helper_hold_.Reset();
  if (helper_) {
    (void)helper_->Signal(SIGKILL);
    // Its stack goes only once it has surely ended.
    auto ended = helper_->Wait(std::chrono::milliseconds(5000));
    if (ended && ended->has_value() && helper_stack_.first != nullptr) {
      ::munmap(helper_stack_.first, helper_stack_.second);
    }
  }
  for (auto it = shared_mounts_.rbegin(); it != shared_mounts_.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH);
  }
}

Result<> Crun::PrepareHelperNamespace() {
  for (const auto& dir : config_.shared_dirs) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail("mkdir " + dir + ": " + ec.message());
    // A run killed before it could undo its bind left it: it is kept, for another bind on
    // top would repeat every bundle mount below once more (in the same peer group).
    if (!BoundOntoItself(dir) &&
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return Fail("bind " + dir + ": " + ErrnoText(errno));
    }
    shared_mounts_.push_back(dir);
    if (::mount(nullptr, dir.c_str(), nullptr, MS_SHARED, nullptr) != 0) {
      return Fail("make " + dir + " shared: " + ErrnoText(errno));
    }
  }
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  UniqueFd ready_r(ready[0]), ready_w(ready[1]);
  if (::pipe2(hold, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  UniqueFd hold_r(hold[0]), hold_w(hold[1]);
  // The helper shares the agent's memory instead of forking a copy of it: a copy that lives as
  // long as the agent would turn every later first write to a page into a copy-on-write fault
  // with a TLB shoot-down across the agent's threads. It runs on a stack of its own with every
  // signal blocked, making only system calls.
  constexpr size_t kHelperStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kHelperStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail("mmap: " + ErrnoText(errno));
  helper_stack_ = {stack, kHelperStackSize};
  struct HelperArgs {
    pid_t parent;
    int ready, hold, hold_write;
  } args{::getpid(), ready_w.Get(), hold_r.Get(), hold_w.Get()};
  auto helper = [](void* p) -> int {
    // A copy on the helper's own stack: the frame holding the arguments ends once the agent
    // has read the report below, while the helper still needs the descriptors after it.
    const HelperArgs a = *static_cast<const HelperArgs*>(p);
    sigset_t all;
    sigfillset(&all);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof(uint64_t));
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != a.parent) _exit(1);
    int err = 0;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
        ::umount2("/sys/fs/cgroup/unified", MNT_DETACH) != 0) {
      err = errno;
    }
    (void)!::write(a.ready, &err, sizeof err);
    if (err != 0) _exit(1);
    ::close(a.hold_write);
    char c;
    (void)!::read(a.hold, &c, 1);  // ends when the agent closes the write end, or dies
    _exit(0);
  };
  pid_t pid;
  Result<OwnedChild> child = Fail("clone");
  {
    SpawnGuard spawning;
    pid = ::clone(helper, static_cast<char*>(stack) + kHelperStackSize, CLONE_VM | SIGCHLD, &args);
    if (pid < 0) return Fail("clone: " + ErrnoText(errno));
    child = OwnedChild::Adopt(pid);
  }
  ready_w.Reset();
  hold_r.Reset();
  int err = -1;
  ssize_t n;
  do {
    n = ::read(ready_r.Get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (!child) return Fail(child.error());
  helper_.emplace(std::move(*child));
  if (n != sizeof err || err != 0) {
    return Fail("helper: " + (n == sizeof err ? ErrnoText(err) : std::string("ended early")));
  }
  std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
  ns_fd_.Reset(::open(ns.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns_fd_) return Fail("open " + ns + ": " + ErrnoText(errno));
  helper_hold_ = std::move(hold_w);
  return {};
}

std::string Crun::TempPath(const std::string& id, std::string_view what) {
  return fmt::format("{}/{}.{}-{}.{}", run_dir_, id, run_token_, seq_.fetch_add(1), what);
}

Result<OwnedChild> Crun::Spawn(const std::vector<std::string>& args, const std::string& log_path,
                               Stdio stdio, int out_fd) {
  std::vector<std::string> argv = {config_.binary, "--root",       config_.root, "--log",
                                   log_path,       "--log-format", "json"};
  if (config_.systemd_cgroup) argv.push_back("--systemd-cgroup");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string path_env = "PATH=" + std::string(kFixedPath);
  char* envp[] = {path_env.data(), nullptr};

  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return Fail("open /dev/null: " + ErrnoText(errno));
  SpawnArgs spawn{};
  spawn.path = config_.binary.c_str();
  spawn.argv = cargv.data();
  spawn.envp = envp;
  spawn.ns_fd = ns_fd_.Get();
  spawn.fds[0] = stdio.in >= 0 ? stdio.in : null.Get();
  spawn.fds[1] = out_fd >= 0 ? out_fd : stdio.out >= 0 ? stdio.out : null.Get();
  spawn.fds[2] = stdio.err >= 0 ? stdio.err : null.Get();
  // dup2 onto 0..2 must not read a source that an earlier dup2 replaced.
  UniqueFd moved[3];
  for (int i = 0; i < 3; ++i) {
    if (spawn.fds[i] < 3) {
      moved[i].Reset(::fcntl(spawn.fds[i], F_DUPFD_CLOEXEC, 3));
      if (!moved[i]) return Fail("dup: " + ErrnoText(errno));
      spawn.fds[i] = moved[i].Get();
    }
  }
  // The child runs on this frame while the caller waits (CLONE_VFORK). Not thread_local: a static
  // TLS block is cleared in every thread the process starts, whether it ever runs crun or not.
  alignas(16) char stack[64 * 1024];
  Result<OwnedChild> child = Fail("clone");
  {
    SpawnGuard spawning;
    pid_t pid = ::clone(SpawnChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &spawn);
    // The child's frames marked parts of `stack` in the address sanitizer's shadow (it shares
    // our memory); the frames of later calls reuse these addresses.
    UnpoisonStack(stack, sizeof stack);
    if (pid < 0) return Fail("fork/exec " + config_.binary + ": " + ErrnoText(errno));
    child = OwnedChild::Adopt(pid);
  }
  runs_.fetch_add(1);
  if (!child) return Fail(child.error());
  // The vfork child has exec'd or given up by now.
  if (spawn.error != 0) {
    (void)child->Wait(std::nullopt);
    return Fail("fork/exec " + config_.binary + ": " + ErrnoText(spawn.error));
  }
  return child;
}

namespace {

// crun's outcome once it has ended: its log's error text, else how it ended.
Result<> Outcome(const std::string& verb, const std::string& log_path,
                 const Result<std::optional<ExitStatus>>& status, bool timed_out) {
  auto done = [&](Result<> r) {
    ::unlink(log_path.c_str());
    return r;
  };
  if (!status) return done(Fail(status.error()));
  if (!*status || timed_out) {
    return done(Fail(Error("crun " + verb + ": timed out").WithKind(kErrTimedOut)));
  }
  if ((*status)->Success()) return done({});
  std::string msg = LastLogError(ow::ReadFile(log_path).value_or(""));
  if (msg.empty()) msg = "crun " + verb + ": " + (*status)->Text();
  return done(Fail(msg));
}

}  // namespace

Result<> Crun::Run(const std::vector<std::string>& args, Stdio stdio, std::string* out,
                   std::optional<std::chrono::milliseconds> limit) {
  std::string log_path = TempPath(args.empty() ? "crun" : args.back(), "log");
  UniqueFd out_r, out_w;
  if (out != nullptr) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
    out_r.Reset(p[0]);
    out_w.Reset(p[1]);
  }
  auto child = Spawn(args, log_path, stdio, out != nullptr ? out_w.Get() : -1);
  out_w.Reset();
  if (!child) {
    ::unlink(log_path.c_str());
    return Fail(child.error());
  }
  if (out != nullptr) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_r.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
  }
  auto status = child->Wait(limit.value_or(config_.call_timeout));
  if (status && !*status) {
    (void)child->Signal(SIGKILL);
    (void)child->Wait(std::nullopt);
  }
  return Outcome(args.front(), log_path, status, false);
}

namespace {
Result<pid_t> ReadPidFile(const std::string& path) {
  std::string text = ow::ReadFile(path).value_or("");
  ::unlink(path.c_str());
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || pid <= 0) return Fail("read pid file " + path + ": no pid");
  return static_cast<pid_t>(pid);
}
}  // namespace

// A create killed past its time limit may have left the container's processes waiting in its
// cgroups, where they hold its mounts and its image's loop device: they go, and the cgroups
// with them. crun has no record of such a container yet, so its delete would not find them.
void Crun::TakeDownCreation(const std::string& bundle) {
  auto config = ow::ReadFile(bundle + "/config.json");
  if (!config) return;
  auto spec = specs::SpecFromJson(*config);
  if (!spec || !spec->linux || spec->linux->cgroups_path.empty()) return;
  KillCgroups(ContainerCgroupDirs(spec->linux->cgroups_path, config_.systemd_cgroup),
              std::chrono::seconds(5));
}

Result<OwnedChild> Crun::Create(const std::string& id, const std::string& bundle,
                                const std::string& console_socket, Stdio stdio) {
  std::string pid_file = TempPath(id, "pid");
  std::vector<std::string> args = {"create", "--bundle", bundle, "--pid-file", pid_file};
  if (!console_socket.empty()) {
    args.push_back("--console-socket");
    args.push_back(console_socket);
  }
  args.push_back(id);
  // The init becomes our child when crun ends, before we read its pid.
  ExitWatch exits;
  if (auto r = Run(args, stdio, nullptr); !r) {
    ::unlink(pid_file.c_str());
    if (r.error().Is(kErrTimedOut)) TakeDownCreation(bundle);
    return Fail(r.error());
  }
  auto pid = ReadPidFile(pid_file);
  if (!pid) return Fail(pid.error());
  return exits.Claim(*pid);
}

Result<> Crun::Start(const std::string& id) { return Run({"start", id}, {}, nullptr); }

Result<std::unique_ptr<PendingExec>> Crun::BeginExec(const std::string& id,
                                                     const specs::Process& process,
                                                     const std::string& console_socket,
                                                     Stdio stdio) {
  std::string pid_file = TempPath(id, "pid");
  std::string process_file = TempPath(id, "process.json");
  {
    UniqueFd fd(::open(process_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return Fail("open " + process_file + ": " + ErrnoText(errno));
    std::string json = specs::ToJson(process);
    if (::write(fd.Get(), json.data(), json.size()) != static_cast<ssize_t>(json.size())) {
      ::unlink(process_file.c_str());
      return Fail("write " + process_file + ": " + ErrnoText(errno));
    }
  }
  std::vector<std::string> args = {"exec",       "--detach",   "--process",
                                   process_file, "--pid-file", pid_file};
  if (!console_socket.empty()) {
    args.push_back("--console-socket");
    args.push_back(console_socket);
  }
  args.push_back(id);
  auto exits = std::make_unique<ExitWatch>();
  std::string log_path = TempPath(id, "log");
  auto child = Spawn(args, log_path, stdio, -1);
  if (!child) {
    ::unlink(process_file.c_str());
    ::unlink(log_path.c_str());
    return Fail(child.error());
  }
  return std::unique_ptr<PendingExec>(new PendingExec(std::move(exits), std::move(*child),
                                                      std::move(log_path), std::move(pid_file),
                                                      config_.call_timeout, process_file));
}

PendingExec::~PendingExec() {
  if (!taken_) {
    (void)crun_.Signal(SIGKILL);
    (void)crun_.Wait(std::nullopt);
    endStarted();
    ::unlink(log_path_.c_str());
    ::unlink(pid_file_.c_str());
    ::unlink(process_file_.c_str());
  }
}

void PendingExec::endStarted() {
  auto pid = ReadPidFile(pid_file_);
  if (!pid) return;
  auto child = exits_->Claim(*pid);
  if (!child) return;
  (void)child->Signal(SIGKILL);
  (void)child->Wait(std::chrono::seconds(5));
}

void PendingExec::TimeOut() {
  timed_out_ = true;
  (void)crun_.Signal(SIGKILL);
}

Result<OwnedChild> PendingExec::Take() {
  taken_ = true;
  auto status = crun_.Wait(limit_);
  if (status && !*status) {
    timed_out_ = true;
    (void)crun_.Signal(SIGKILL);
    (void)crun_.Wait(std::nullopt);
  }
  ::unlink(process_file_.c_str());
  if (auto r = Outcome("exec", log_path_, status, timed_out_); !r) {
    endStarted();
    return Fail(r.error());
  }
  auto pid = ReadPidFile(pid_file_);
  if (!pid) return Fail(pid.error());
  return exits_->Claim(*pid);
}

Result<OwnedChild> Crun::Exec(const std::string& id, const specs::Process& process,
                              const std::string& console_socket, Stdio stdio) {
  auto pending = BeginExec(id, process, console_socket, stdio);
  if (!pending) return Fail(pending.error());
  return (*pending)->Take();
}

Result<> Crun::ExecOnLoop(EventLoop& loop, const std::string& id, const specs::Process& process,
                          const std::string& console_socket, Stdio stdio,
                          std::function<void(Result<OwnedChild>)> done) {
  auto pending = BeginExec(id, process, console_socket, stdio);
  if (!pending) return Fail(pending.error());
  struct Watch {
    std::mutex mu;  // the handles are set before the loop may use them
    std::unique_ptr<PendingExec> pending;
    std::function<void(Result<OwnedChild>)> done;
    EventLoop::Handle watch = 0, timer = 0;
  };
  auto w = std::make_shared<Watch>();
  w->pending = std::move(*pending);
  w->done = std::move(done);
  std::lock_guard lock(w->mu);
  // crun's end, or its kill at the time limit, turns its pidfd readable.
  auto watched = loop.Watch(w->pending->PidFd(), EPOLLIN, [&loop, w](uint32_t) {
    std::unique_lock held(w->mu);
    if (!w->pending) return;
    loop.Unwatch(w->watch);
    loop.Cancel(w->timer);
    std::unique_ptr<PendingExec> pending = std::move(w->pending);
    auto done = std::move(w->done);
    held.unlock();
    done(pending->Take());
  });
  if (!watched) return Fail(watched.error());
  w->watch = *watched;
  w->timer = loop.After(w->pending->limit_, [w] {
    std::lock_guard held(w->mu);
    if (w->pending) w->pending->TimeOut();
  });
  return {};
}

Result<> Crun::Kill(const std::string& id, int signal, bool all,
                    std::optional<std::chrono::milliseconds> limit) {
  std::vector<std::string> args = {"kill"};
  if (all) args.push_back("--all");
  args.push_back(id);
  args.push_back(std::to_string(signal));
  return Run(args, {}, nullptr, limit);
}

Result<CrunState> ParseState(const std::string& json) {
  try {
    auto j = ParseJson(json);
    CrunState s;
    s.id = j.value("id", "");
    s.status = j.value("status", "");
    s.pid = j.value("pid", 0);
    s.bundle = j.value("bundle", "");
    return s;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Result<CrunState> Crun::State(const std::string& id) {
  std::string out;
  if (auto r = Run({"state", id}, {}, &out); !r) return Fail(r.error());
  auto state = ParseState(out);
  if (!state) return Fail(Wrap("crun state", state.error()));
  return state;
}

Result<> Crun::Update(const std::string& id, const specs::LinuxResources& resources) {
  std::string file = TempPath(id, "resources.json");
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return Fail("open " + file + ": " + ErrnoText(errno));
    std::string json = specs::ToJson(resources);
    if (::write(fd.Get(), json.data(), json.size()) != static_cast<ssize_t>(json.size())) {
      ::unlink(file.c_str());
      return Fail("write " + file + ": " + ErrnoText(errno));
    }
  }
  auto r = Run({"update", "-r", file, id}, {}, nullptr);
  ::unlink(file.c_str());
  return r;
}

Result<> Crun::Delete(const std::string& id, bool force) {
  Result<> deleted =
      force ? Run({"delete", "--force", id}, {}, nullptr) : Run({"delete", id}, {}, nullptr);
  if (deleted) return deleted;
  // Its state directory gone (removed by hand, or by a delete killed at its time limit), crun
  // no longer knows the container: what is left of it is the caller's to take down.
  struct stat st {};
  if (::lstat((config_.root + "/" + id).c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(Error(deleted.error().Text(), deleted.error()).WithKind(kErrNoSuchContainer));
  }
  return deleted;
}

}  // namespace ow::lib::ocirt
