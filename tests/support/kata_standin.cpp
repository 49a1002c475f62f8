// A stand-in for kata-runtime in tests: it records every call and plays the runtime's side
// with plain processes instead of virtual machines. The "machine" is a child that waits on a
// FIFO until "start" and then runs the bundle's process chrooted into the bundle's root.
//
// Everything lives beside the program (the directory of /proc/self/exe):
//   calls          one JSON line per call: {"args": [...], "uid": N, "gid": N}
//   fail-<sub>     when present, <sub> prints its content on standard error and exits 1
//   stats.json     what "events --stats" prints (a sample when absent)
//   status         when present, "state" reports this status
//   state/<id>.*   the containers' records
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Set once at the start of main, without a trailing slash, before anything builds a path from it.
std::string dir;

// `ok` reports whether the file could be opened, which tells an empty file from a missing one; the
// text is empty in both cases. The optional control files rely on this.
std::string ReadFile(const std::string& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok != nullptr) *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Ends the process, so callers need no error path: the message goes to standard error and the exit
// code is 1.
[[noreturn]] void Die(const std::string& text) {
  std::cerr << text << std::endl;
  std::exit(1);
}

// `what` brings its own dot: id "c1" with ".json" gives <dir>/state/c1.json.
std::string StatePath(const std::string& id, const char* what) {
  return dir + "/state/" + id + what;
}

// Doubles as the existence check of the subcommands: an id without a record ends the program here.
nlohmann::json LoadState(const std::string& id) {
  bool ok = false;
  std::string text = ReadFile(StatePath(id, ".json"), &ok);
  if (!ok) Die("container " + id + " does not exist");
  return nlohmann::json::parse(text);
}

// The process's start time (in clock ticks since boot) and whether it is a zombie; none when
// there is no such process.
std::optional<std::pair<uint64_t, bool>> ProcessStart(pid_t pid) {
  bool ok = false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat", &ok);
  if (!ok) return std::nullopt;
  // The command name stands in parentheses and may itself contain spaces or ")", so the split
  // starts after the last one. Two characters are skipped, the parenthesis and the space.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> after;  // from the state (field 3) on
  while (fields >> field) after.push_back(field);
  // after[0] is field 3, so the start time, field 22 of the stat line, is after[19], and at least
  // 20 entries are needed.
  if (after.size() < 20) return std::nullopt;
  return std::pair<uint64_t, bool>{std::stoull(after[19]), after[0] == "Z"};
}

// Whether the machine's process is still there, perhaps ended but not yet waited for: the pid
// it was made with, started then (a pid the host gave to another process since is not the
// machine's, nor is its group).
bool Ours(const nlohmann::json& state, bool* zombie = nullptr) {
  const auto start = ProcessStart(state["pid"].get<pid_t>());
  if (!start) return false;
  if (zombie != nullptr) *zombie = start->second;
  // Create leaves "start" out when it could not read the time; such a record is matched by pid
  // alone.
  return !state.contains("start") || state["start"].get<uint64_t>() == start->first;
}

// Stricter than Ours: a machine that has ended but was not yet waited for does not count as alive.
bool Alive(const nlohmann::json& state) {
  bool zombie = false;
  return Ours(state, &zombie) && !zombie;
}

std::string Status(const std::string& id, const nlohmann::json& state) {
  // The order decides: a forced status wins, then a dead process is "stopped" whatever markers
  // remain. ".paused" comes before ".started" because pausing leaves the latter in place. With
  // neither marker the container is "created".
  bool ok = false;
  std::string forced = ReadFile(dir + "/status", &ok);
  if (ok) return forced.substr(0, forced.find('\n'));
  if (!Alive(state)) return "stopped";
  if (::access(StatePath(id, ".paused").c_str(), F_OK) == 0) return "paused";
  return ::access(StatePath(id, ".started").c_str(), F_OK) == 0 ? "running" : "created";
}

int SignalNumber(const std::string& name) {
  // Only these full names are known; "TERM" or "15" ends the program as an unknown signal.
  static const std::pair<const char*, int> kSignals[] = {
      {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},    {"SIGQUIT", SIGQUIT}, {"SIGKILL", SIGKILL},
      {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},  {"SIGTERM", SIGTERM}, {"SIGCONT", SIGCONT},
      {"SIGSTOP", SIGSTOP}, {"SIGWINCH", SIGWINCH}};
  for (const auto& [n, s] : kSignals) {
    if (name == n) return s;
  }
  Die("unknown signal " + name);
}

// Opens a terminal and sends its master side over the console socket at `path`.
int OpenTerminal(const std::string& path) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave side cannot be opened until it is granted and unlocked, so both come before its name
  // is used.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) Die("openpt failed");
  std::string slave = ::ptsname(master);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps room for the closing zero byte: with Linux's 108-byte sun_path the longest path is
  // 107 characters.
  if (path.size() >= sizeof addr.sun_path) Die("console socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die("connect " + path + ": " + std::strerror(errno));
  }
  char name[] = "console";
  // A stream socket needs at least one byte of ordinary data to carry a descriptor; here it is the
  // 7 bytes of "console" without the closing zero.
  iovec iov{name, sizeof name - 1};
  // The buffer is read through a cmsghdr pointer, so it needs that type's alignment, which a plain
  // char array does not promise.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &master, sizeof master);
  if (::sendmsg(sock, &msg, 0) < 0) Die(std::string("sendmsg: ") + std::strerror(errno));
  ::close(sock);
  ::close(master);
  // Our master is closed by now, but the copy sent over the socket keeps the terminal in being.
  int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) Die("open " + slave);
  return fd;
}

// In the child: the terminal as controlling terminal and standard descriptors.
void UseTerminal(int slave) {
  ::ioctl(slave, TIOCSCTTY, 0);
  ::dup2(slave, 0);
  ::dup2(slave, 1);
  ::dup2(slave, 2);
  // A slave that already was descriptor 0, 1 or 2 must stay open, as it is itself one of the
  // standard streams.
  if (slave > 2) ::close(slave);
}

// In the child: runs `args` of the bundle's process inside its root.
[[noreturn]] void RunInRoot(const nlohmann::json& config, const std::vector<std::string>& args) {
  std::string root = config["root"]["path"].get<std::string>();
  // A relative root is taken from the bundle directory; the "bundle" key comes from ReadConfig,
  // not from the file.
  if (!root.empty() && root[0] != '/') root = config["bundle"].get<std::string>() + "/" + root;
  std::vector<std::string> env;
  if (config["process"].contains("env"))
    env = config["process"]["env"].get<std::vector<std::string>>();
  std::string cwd = config["process"].value("cwd", "/");
  // chdir follows chroot so that cwd is resolved inside the new root and the process does not keep
  // a directory outside it.
  if (::chroot(root.c_str()) != 0 || ::chdir(cwd.empty() ? "/" : cwd.c_str()) != 0) _exit(126);
  // These arrays only point into `args` and `env`, which must stay unchanged until execve.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string program = args.at(0);
  // PATH is not searched: "sh" runs /bin/sh, while argv[0] remains "sh".
  if (program.find('/') == std::string::npos) program = "/bin/" + program;
  ::execve(program.c_str(), argv.data(), envp.data());
  // Reached only when execve fails. 126 above means the root or directory could not be entered,
  // and 125 in Create that no start byte came.
  _exit(127);
}

nlohmann::json ReadConfig(const std::string& bundle) {
  nlohmann::json config = nlohmann::json::parse(ReadFile(bundle + "/config.json"));
  // Adds the bundle's path to the parsed configuration, where RunInRoot looks for it.
  config["bundle"] = bundle;
  return config;
}

int Create(const std::string& bundle, const std::string& console, const std::string& id) {
  nlohmann::json config = ReadConfig(bundle);
  std::string fifo = StatePath(id, ".fifo");
  // mkfifo fails on an existing path, so this one step both makes the start gate and turns away a
  // second create of a container still waiting to start.
  if (::mkfifo(fifo.c_str(), 0600) != 0) Die("container " + id + " already exists");
  // Opened before the fork so that a console failure ends the create call itself, not just the
  // child.
  int slave = console.empty() ? -1 : OpenTerminal(console);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The setsid above made the child a session leader without a terminal, which taking this one
    // as controlling terminal requires. It also leads its own process group, which "kill --all",
    // "pause" and "resume" address as -pid.
    if (slave >= 0) UseTerminal(slave);
    // Opening for reading blocks until "start" opens the other end. Close-on-exec keeps the FIFO
    // out of the container's program.
    int wait = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    if (wait < 0 || ::read(wait, &byte, 1) != 1) _exit(125);
    // The configuration was parsed before the fork, so editing config.json between create and
    // start has no effect on this process.
    RunInRoot(config, config["process"]["args"].get<std::vector<std::string>>());
  }
  if (pid < 0) Die("fork failed");
  nlohmann::json state = {
      {"ociVersion", "1.0.2"}, {"id", id}, {"status", "created"}, {"pid", pid}, {"bundle", bundle}};
  // execve keeps both pid and start time, so the pair still identifies the machine after it has
  // become the container's program.
  if (auto start = ProcessStart(pid)) state["start"] = start->first;
  WriteFile(StatePath(id, ".json"), state.dump());
  return 0;
}

int Exec(const std::string& id, const std::string& console, const std::vector<std::string>& args) {
  nlohmann::json state = LoadState(id);
  // A container that was created but not started passes too, since its waiting child is alive.
  if (!Alive(state)) Die("container " + id + " is not running");
  nlohmann::json config = ReadConfig(state["bundle"].get<std::string>());
  // Without a console this very process becomes the program: it inherits the caller's standard
  // streams, its exit status is the program's, and the call does not return.
  if (console.empty()) RunInRoot(config, args);
  int slave = OpenTerminal(console);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    UseTerminal(slave);
    RunInRoot(config, args);
  }
  ::close(slave);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell convention: an exit code passes through, and death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Two JSON documents in a row: the first spans several lines, the second has another id and no
// data. A reader cannot assume one document per line here.
const char* kSampleStats = R"({"type":"stats","id":"sample","data":{
"cpu":{"usage":{"total":1000,"percpu":[600,400],"kernel":300,"user":700},
"throttling":{"periods":5,"throttledPeriods":2,"throttledTime":9}},
"memory":{"cache":4096,"usage":{"limit":1073741824,"usage":2048,"max":8192,"failcnt":1},
"swap":{"limit":2,"usage":3,"max":4,"failcnt":5},"kernel":{"usage":6},"kernelTCP":{"usage":7},
"raw":{"rss":11,"mapped_file":12}},
"pids":{"current":3,"limit":100},
"blkio":{"ioServiceBytesRecursive":[{"major":8,"minor":0,"op":"Read","value":512},
{"major":8,"minor":0,"op":"Write","value":1024}],"sectorsRecursive":[{"major":8,"minor":1,"op":"","value":2}]},
"hugetlb":{"2MB":{"usage":1,"max":2,"failcnt":3}}}}
{"type":"stats","id":"second"})";

}  // namespace

// Each call is logged first, then checked against its fail file, and only then carried out, so
// failing and unknown commands show up in the log too.
int main(int argc, char** argv) {
  char self[4096];
  // readlink does not add a closing zero, so one byte is held back for it. The link names the real
  // file, so a symlink to this program still leads to the program's own directory.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  dir = self;
  dir = dir.substr(0, dir.rfind('/'));
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    nlohmann::json call = {{"args", args}, {"uid", ::getuid()}, {"gid", ::getgid()}};
    // Append mode and a single write per line keep concurrent calls from overwriting each other's
    // entries. If the log cannot be opened, the call goes on.
    int fd = ::open((dir + "/calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    std::string line = call.dump() + "\n";
    if (fd >= 0) (void)!::write(fd, line.data(), line.size());
    if (fd >= 0) ::close(fd);
  }
  size_t i = 0;
  // Accepted only as the first word and otherwise ignored; it still appears in the logged
  // arguments.
  if (i < args.size() && args[i] == "--systemd-cgroup") ++i;
  if (i >= args.size()) Die("no command");
  const std::string sub = args[i++];
  bool failing = false;
  // Keyed by subcommand: "fail-create" stops "create" before any state is touched. An empty file
  // fails the call as well, with a blank message.
  std::string failure = ReadFile(dir + "/fail-" + sub, &failing);
  if (failing) Die(failure);
  ::mkdir((dir + "/state").c_str(), 0700);
  auto rest = [&](size_t at) { return std::vector<std::string>(args.begin() + at, args.end()); };

  if (sub == "kata-check") return 0;
  if (sub == "create") {
    std::string bundle, console;
    // Options are taken as pairs of name and value, and unknown pairs are skipped. For "create
    // --bundle /b c1", i goes from 1 to 3 and the check below finds exactly one word left, the id.
    for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
      if (args[i] == "--bundle") bundle = args[i + 1];
      if (args[i] == "--console-socket") console = args[i + 1];
    }
    if (i + 1 != args.size() || bundle.empty()) Die("usage: create --bundle B ID");
    return Create(bundle, console, args[i]);
  }
  if (sub == "exec") {
    std::string console;
    if (i < args.size() && args[i] == "--tty") {
      // Exactly three words are consumed: "--tty", "--console-socket" and the path.
      if (i + 2 >= args.size() || args[i + 1] != "--console-socket") Die("usage: exec --tty");
      console = args[i + 2];
      i += 3;
    }
    // At least one word must follow the id, because RunInRoot takes args.at(0) as the program.
    if (i + 1 >= args.size()) Die("usage: exec ID ARGS");
    return Exec(args[i], console, rest(i + 1));
  }
  // The word count is part of the condition here and in most later branches: a wrong count falls
  // through to the "unknown command" ending.
  if (sub == "start" && i + 1 == args.size()) {
    const std::string& id = args[i];
    nlohmann::json state = LoadState(id);
    // The machine opens its end after create has returned: a busy host can be a moment late.
    int fd = -1;
    for (int tries = 0; tries < 10000; ++tries) {
      // A non-blocking open for writing fails with ENXIO while nobody reads, instead of hanging.
      // That case is retried each millisecond, about ten seconds in all; another error or a dead
      // machine ends the wait at once.
      fd = ::open(StatePath(id, ".fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 || errno != ENXIO || !Alive(state)) break;
      ::usleep(1000);
    }
    // The value of the byte does not matter; the child only checks that one arrived.
    if (fd < 0 || ::write(fd, "s", 1) != 1) Die("container " + id + " is not created");
    ::close(fd);
    // With the FIFO removed next, a second "start" fails to open it and reports that the container
    // is not created.
    WriteFile(StatePath(id, ".started"), "");
    ::unlink(StatePath(id, ".fifo").c_str());
    return 0;
  }
  if (sub == "kill") {
    bool all = i < args.size() && args[i] == "--all";
    if (all) ++i;
    if (i + 2 != args.size()) Die("usage: kill [--all] ID SIGNAL");
    nlohmann::json state = LoadState(args[i]);
    pid_t pid = state["pid"].get<pid_t>();
    // Ours rather than Alive, so signalling a machine that has ended but was not yet waited for
    // still succeeds, while a reused pid gets the "no such process" text.
    if (!Ours(state)) Die(std::string("kill: ") + std::strerror(ESRCH));
    // A negative pid addresses the whole process group the machine leads.
    if (::kill(all ? -pid : pid, SignalNumber(args[i + 1])) != 0) {
      Die(std::string("kill: ") + std::strerror(errno));
    }
    return 0;
  }
  if (sub == "state" && i + 1 == args.size()) {
    nlohmann::json state = LoadState(args[i]);
    // The stored status stays "created"; the current one is worked out for the output and not
    // written back.
    state["status"] = Status(args[i], state);
    std::cout << state.dump(2) << std::endl;
    return 0;
  }
  if (sub == "events" && i + 2 == args.size() && args[i] == "--stats") {
    // The result is unused: the call is there to end the program when the id is unknown.
    LoadState(args[i + 1]);
    bool ok = false;
    std::string stats = ReadFile(dir + "/stats.json", &ok);
    std::cout << (ok ? stats : std::string(kSampleStats)) << std::endl;
    return 0;
  }
  if ((sub == "pause" || sub == "resume") && i + 1 == args.size()) {
    nlohmann::json state = LoadState(args[i]);
    // The signal goes to the whole group. For a machine that is gone only the marker changes, and
    // "state" still says "stopped", as liveness is checked first.
    if (Ours(state)) ::kill(-state["pid"].get<pid_t>(), sub == "pause" ? SIGSTOP : SIGCONT);
    if (sub == "pause") {
      WriteFile(StatePath(args[i], ".paused"), "");
    } else {
      ::unlink(StatePath(args[i], ".paused").c_str());
    }
    return 0;
  }
  if (sub == "delete" && i + 1 == args.size()) {
    const std::string& id = args[i];
    nlohmann::json state = LoadState(id);
    // Created and paused containers are refused too, since their process is alive; they have to be
    // killed first.
    if (Alive(state)) Die("cannot delete container " + id + ": it is running");
    // Which files exist depends on how far the container got; unlink on a missing one fails
    // harmlessly. With all four gone the id can be created anew.
    for (const char* what : {".json", ".fifo", ".started", ".paused"}) {
      ::unlink(StatePath(id, what).c_str());
    }
    return 0;
  }
  Die("unknown command " + sub);
}
