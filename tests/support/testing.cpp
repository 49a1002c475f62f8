/*
 * Gives tests scratch files, captured standard error, forked children without root, private
 * network namespaces, held loopback ports and readings from /proc. Most helpers report trouble as
 * text, where an empty string means success or nothing to report, so a caller can pass it straight
 * to a skip or failure message. TempDir underlies the stderr capture, whose file is read back
 * through ReadFile. The process and namespace helpers depend on call order, because forking and
 * unsharing act on the state of the calling thread at that moment.
 */
#include "tests/support/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ow::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ow-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary directory: %s\n", std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempDir::WriteFile(std::string_view name, std::string_view content, int mode) const {
  const std::string path = *this / name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is written before
  // chmod sets the mode, which the umask does not reduce.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CapturedStderr::CapturedStderr() {
  UniqueFd file(::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // Text buffered before the capture must reach the old descriptor, not the file.
  std::fflush(stderr);
  // The saved copy is close-on-exec, but the descriptor dup2 makes is not, so programs started
  // meanwhile write to the file too.
  saved_.Reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!file || !saved_ || ::dup2(file.Get(), STDERR_FILENO) < 0) {
    ADD_FAILURE() << "cannot capture standard error: " << std::strerror(errno);
  }
}

CapturedStderr::~CapturedStderr() { Restore(); }

void CapturedStderr::Restore() {
  // saved_ doubles as the "still capturing" flag, which makes the destructor harmless after an
  // explicit Restore.
  if (!saved_) return;
  std::fflush(stderr);
  ::dup2(saved_.Get(), STDERR_FILENO);
  saved_.Reset();
}

std::string CapturedStderr::Text() const { return ReadFile(dir_ / "stderr"); }

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

std::string ProgramMissing(const std::string& path) {
  if (::access(path.c_str(), X_OK) == 0) return "";
  return path + " is not installed";
}

std::string RootMissing(std::string_view why) {
  return ::geteuid() == 0 ? std::string() : std::string(why);
}

namespace {

// Drops root for kUnprivilegedId in a forked child; false when any step fails.
bool DropRoot() {
  if (::geteuid() != 0) return true;
  const gid_t gid = kUnprivilegedId;
  // Groups go first, since changing them needs the root user id that setresuid gives up. The
  // closing setuid(0) has to fail, proving that root cannot be regained.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) == 0 &&
         ::geteuid() == kUnprivilegedId && ::setuid(0) != 0;
}

}  // namespace

std::string RunUnprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  UniqueFd reader(fds[0]), writer(fds[1]);
  // Output still buffered here would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    reader.Reset();
    if (!DropRoot()) ::_exit(3);
    const std::string text = body();
    // A pipe may accept only part of a long text, so the loop goes on from the offset reached.
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(writer.Get(), text.data() + off, text.size() - off);
      if (n <= 0) ::_exit(4);
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  // While the parent holds a write end, its read would never see end of file.
  writer.Reset();
  std::string text;
  char buf[4096];
  // The pipe is drained before waitpid, as a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(reader.Get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 is reserved for DropRoot. Others are reported as the raw wait status, so exit code
  // 4 appears as 1024.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return "the child could not drop root";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status);
  }
  return text;
}

std::string InNewNetworkNamespace(const std::function<void()>& body) {
  std::string failure;
  // unshare moves only this thread, leaving the caller's namespace alone. Joining at once keeps
  // the captured references valid.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    body();
  }).join();
  return failure;
}

namespace {

// Fails the program's tests before any runs.
class FailingEnvironment : public ::testing::Environment {
 public:
  explicit FailingEnvironment(std::string why) : why_(std::move(why)) {}
  // A fatal failure in a global environment's SetUp makes GoogleTest skip running the tests and
  // report failure.
  void SetUp() override { FAIL() << why_; }

 private:
  std::string why_;
};

}  // namespace

bool EnterNewNetworkNamespace() {
  const char* step = "unshare(CLONE_NEWNET)";
  bool ok = ::unshare(CLONE_NEWNET) == 0;
  if (ok) {
    step = "bringing the loopback device up";
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that adding IFF_UP keeps the others.
    ok = s && ::ioctl(s.Get(), SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s.Get(), SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) {
    ::testing::AddGlobalTestEnvironment(
        new FailingEnvironment(std::string("no network namespace of the test's own: ") + step +
                               ": " + std::strerror(errno)));
  }
  return ok;
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

ReservedPort::ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int one = 1;
  // Port 0 lets the kernel choose; getsockname then writes the chosen port back into a.
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof(a);
  if (!fd_ || ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot reserve a loopback port: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
}

std::string ProcStatusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon check demands the whole field name: "Vm" does not match "VmRSS:".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      const auto value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

long ResidentKiB(pid_t pid) {
  const std::string rss = ProcStatusField(pid, "VmRSS");
  // stol stops at the unit, so "1234 kB" gives 1234.
  return rss.empty() ? -1 : std::stol(rss);
}

}  // namespace ow::testing
