// Test support: a real Go memberlist peer, built from Debian's golang-go and
// golang-github-hashicorp-memberlist-dev (GOPATH mode, nothing downloaded) and driven over its
// standard input and output. Include in one test source per binary, after defining
// OW_GOPEER_SOURCE (the path of testdata/gopeer/main.go).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/memberlist/delegate.h"

extern char** environ;

namespace ow::lib::memberlist::testing {

using namespace std::chrono_literals;

inline const char* GoPeerSource() { return OW_GOPEER_SOURCE; }

inline std::string Hex(std::span<const uint8_t> b) {
  // An empty value is written as "-", which Unhex turns back into no bytes.
  if (b.empty()) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

inline Bytes Unhex(std::string_view s) {
  Bytes out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string Base64(std::span<const uint8_t> b) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kTable[(v >> s) & 63];
  }
  // One or two bytes are left over. The single byte 0x4d gives indexes 19 and 16 and then two
  // pads, "TQ=="; with two bytes the third character carries data and one pad follows.
  if (i < b.size()) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (i + 1 < b.size()) v |= uint32_t{b[i + 1]} << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < b.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The same size and seed give the same bytes, so a receiver's copy can be checked without keeping
// the original. Values wrap at 256: seed 250 starts 250, 1, 8.
inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// Runs a program to completion with its output in `log`; returns the exit status.
inline int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& dir, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added, so standard error joins the log only because descriptor 1
  // already points to it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for a program that could not be started or was ended by a signal; other values are
  // its own exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The built Go peer program, shared by all tests of this binary.
struct GoBuild {
  std::filesystem::path dir;
  std::filesystem::path binary;
  // Empty after a good build. When go build fails, dir is set as well, so the directory can still
  // be removed.
  std::string error;
};

inline GoBuild& Build() {
  // The static's initializer runs once, so a failed build is remembered in error and not tried
  // again.
  static GoBuild build = [] {
    GoBuild b;
    char tmpl[] = "/tmp/ow-memberlist-gopeer-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      b.error = "mkdtemp failed";
      return b;
    }
    b.dir = tmpl;
    auto src = b.dir / "src" / "gopeer";
    std::filesystem::create_directories(src);
    std::filesystem::copy_file(GoPeerSource(), src / "main.go");
    b.binary = b.dir / "gopeer";
    std::string log = (b.dir / "build.log").string();
    // The temporary directory comes first in GOPATH and holds src/gopeer; the installed packages
    // are found through the second entry. Cache and home lie inside it too, so removing that one
    // directory clears up everything.
    int rc = RunProgram({"/usr/bin/go", "build", "-o", b.binary.string(), "."},
                        {"GO111MODULE=off", "GOPATH=" + b.dir.string() + ":/usr/share/gocode",
                         "GOCACHE=" + (b.dir / "cache").string(), "GOPROXY=off",
                         "GOFLAGS=", "HOME=" + b.dir.string(), "PATH=/usr/bin:/bin"},
                        src.string(), log);
    if (rc != 0) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      b.error = "go build failed (" + std::to_string(rc) + "): " + ss.str();
    }
    return b;
  }();
  return build;
}

// Why the Go peer cannot run here, or empty when it can. Builds it on first use.
inline std::string GoPeerUnavailable() {
  if (!std::filesystem::exists("/usr/bin/go") ||
      !std::filesystem::exists("/usr/share/gocode/src/github.com/hashicorp/memberlist")) {
    return "golang-go or golang-github-hashicorp-memberlist-dev is not installed";
  }
  return "";
}

// Removes the build directory once every test has run.
class GoBuildCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    // dir stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!Build().dir.empty()) std::filesystem::remove_all(Build().dir);
  }
};

// A running Go peer, driven through its standard input and output.
class GoPeer {
 public:
  GoPeer(const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps these pipe ends out of other spawned programs, where a stray copy would
    // hold a pipe open. The copies made on 0 and 1 below do not carry the flag, so the peer keeps
    // those two.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = Build().binary.string();
    std::vector<char*> argv{bin.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The peer gets this process's environment, unlike the build, which runs with a fixed one.
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The peer's ends must be closed here: while this process held out[1], the reader would never
    // see the end of the output.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    // Started last, when the mutex, condition and line list it uses are already constructed.
    // ReadLines takes over the descriptor and closes it.
    reader_ = std::thread([this, fd = out[0]] { ReadLines(fd); });
  }

  ~GoPeer() {
    // The peer gets up to 3 seconds to answer the shutdown with BYE, then is killed and reaped in
    // any case. The reader is joined last, since its read ends only when the peer's output closes.
    if (pid_ > 0 && !killed_) {
      Send("shutdown");
      WaitFrom(
          0, [](const std::string& l) { return l == "BYE"; }, 3s);
    }
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !killed_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    [[maybe_unused]] ssize_t n = write(in_, l.data(), l.size());
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The index the next line will get. Lines are only appended, so a mark stays valid, and a wait
  // from it ignores earlier output.
  size_t Mark() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

  // The first line from index `from` on that matches.
  std::optional<std::string> WaitFrom(size_t from,
                                      const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // Each wake-up scans again from `from`, and looks at the lines before eof_, so a line printed
    // just before the peer exited is still found. Timeout and end of output both give an empty
    // result. pred runs with mu_ held and must not call Lines, Mark or a wait.
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (pred(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  std::optional<std::string> WaitPrefix(size_t from, const std::string& prefix,
                                        std::chrono::milliseconds timeout = 10s) {
    return WaitFrom(
        from, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
  }

  // Sends a command and waits for the reply starting with one of the prefixes.
  std::string Command(const std::string& cmd, std::vector<std::string> prefixes,
                      std::chrono::milliseconds timeout = 10s) {
    // The mark is taken before sending; taken after, it could already lie past a quick reply. No
    // reply in time gives an empty string.
    size_t mark = Mark();
    Send(cmd);
    auto l = WaitFrom(
        mark,
        [&](const std::string& line) {
          for (const auto& p : prefixes) {
            if (line.rfind(p, 0) == 0) return true;
          }
          return false;
        },
        timeout);
    return l.value_or("");
  }

  // name -> "host:port=metahex" as the Go member lists its members.
  std::map<std::string, std::string> Members() {
    std::string line = Command("members", {"MEMBERS"});
    std::map<std::string, std::string> out;
    // Skips the 7 characters of "MEMBERS"; the min keeps substr within an empty reply, which gives
    // an empty map.
    std::istringstream in(line.substr(std::min<size_t>(line.size(), 7)));
    std::string item;
    while (in >> item) {
      size_t eq = item.find('=');
      out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
  }

  // Waits for the peer's start-up line, so "READY 7000" gives 7000. A FATAL line, an early exit or
  // 20 seconds without either gives 0. It searches from the first line, so it can be called again
  // later.
  int Port() {
    auto l = WaitFrom(
        0,
        [](const std::string& s) { return s.rfind("READY ", 0) == 0 || s.rfind("FATAL", 0) == 0; },
        20s);
    if (!l || l->rfind("READY ", 0) != 0) return 0;
    return std::stoi(l->substr(6));
  }

  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Tells the destructor that the process is already reaped, so it does not signal a pid the
    // system may have given to another process.
    killed_ = true;
  }

 private:
  void ReadLines(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      // A read can end in the middle of a line; the rest stays in buf until its newline arrives.
      // "REA" followed by "DY 1\nX" yields "READY 1" and keeps "X".
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, pos));
        buf.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
    close(fd);
    // eof_ changes under the lock, so a waiter cannot miss it between its check and its sleep.
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  bool killed_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, as is eof_: the reader thread writes both while test threads read them.
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// Removes the build directory once every test has run.
inline const auto* const kGoBuildCleanup = ::testing::AddGlobalTestEnvironment(new GoBuildCleanup);

}  // namespace ow::lib::memberlist::testing
