// Support shared by the tests of every directory: polling with a deadline, temporary
// directories, standard error captured into a file, the guard for outside programs a test
// needs, a child process without privileges, loopback ports held for a program that binds them
// later, and a network namespace of the test's own.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/unique_fd.h"

namespace ow::testing {

// Polls `done` every `step` (with `step` 0, as often as the thread gets its turn) until it
// holds, true, or until `limit` has passed, false.
template <typename F>
bool Eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (step.count() > 0) {
      std::this_thread::sleep_for(step);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

// A fresh directory below the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` below the directory.
  std::string operator/(std::string_view name) const;
  // Writes `content` to `name` below the directory (making missing parents), with `mode`;
  // returns its path.
  std::string WriteFile(std::string_view name, std::string_view content, int mode = 0644) const;

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Standard error (descriptor 2) goes to a file of its own while this lives: what the code
// under test logs there can be read back.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Puts the earlier standard error back; later writes are no longer captured.
  void Restore();
  // Everything written so far.
  std::string Text() const;

 private:
  TempDir dir_;
  UniqueFd saved_;
};

// Whether the environment variable CI is set and not empty. There a test whose outside peer
// or program is missing fails: a skip would read as a pass.
bool InCI();

// Why the program at `path` cannot run here, or "" when it can.
std::string ProgramMissing(const std::string& path);

// `why` when the test does not run as root, else "".
std::string RootMissing(std::string_view why);

// Skips the test when `reason` (a text) is not empty, or fails it when CI is set. For a test
// body or SetUp.
#define OW_REQUIRE_OR_SKIP(reason)                                       \
  switch (0)                                                             \
  case 0:                                                                \
  default:                                                               \
    if (const std::string ow_missing_ = (reason); ow_missing_.empty()) { \
    } else if (::ow::testing::InCI()) {                                  \
      FAIL() << ow_missing_ << " (required where CI is set)";            \
    } else                                                               \
      GTEST_SKIP() << ow_missing_

// The same for an outside program the test runs.
#define OW_REQUIRE_PROGRAM(path) OW_REQUIRE_OR_SKIP(::ow::testing::ProgramMissing(path))

// The same for root, which CI has; `why` says what needs it.
#define OW_REQUIRE_ROOT(why) OW_REQUIRE_OR_SKIP(::ow::testing::RootMissing(why))

// The user and group a test running as root gives its unprivileged child ("nobody").
inline constexpr uid_t kUnprivilegedId = 65534;

// Runs `body` in a forked child that, when the test runs as root, first gives root up for
// kUnprivilegedId (user, group, no supplementary groups, no capabilities left). Returns the
// text `body` returned, or what kept the child from running it. Files the child must reach
// need to be open to that user. The test must not run threads of its own at the call.
std::string RunUnprivileged(const std::function<std::string()>& body);

// Runs `body` on a thread of its own in a new network namespace (needs root): the thread and
// the programs it starts see only a loopback device, which is down. The namespace goes with
// the thread. Returns "" or why the namespace could not be made.
std::string InNewNetworkNamespace(const std::function<void()>& body);

// Moves the calling thread into a new network namespace whose loopback device is up (needs
// root). Called from a namespace-scope initializer, before the program starts any thread, it
// moves the whole test program with every child it starts: fixed and reserved ports are then
// its own. When the namespace cannot be made every test of the program fails with the cause.
bool EnterNewNetworkNamespace();

// The address of `port` on 127.0.0.1.
sockaddr_in LoopbackAddress(int port);

// A TCP port of 127.0.0.1 kept for a program the test starts later: a socket bound to it with
// SO_REUSEADDR that never listens. Other binds to port 0 and outgoing connections pass the
// port by, while a listener that sets SO_REUSEADDR (the agent's, gRPC's, Go's) still takes it.
class ReservedPort {
 public:
  ReservedPort();
  int Port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// The value of field `name` in /proc/<pid>/status ("" when it cannot be read).
std::string ProcStatusField(pid_t pid, std::string_view name);
// The resident memory of process `pid` in KiB (VmRSS), -1 when it cannot be read.
long ResidentKiB(pid_t pid);

}  // namespace ow::testing
