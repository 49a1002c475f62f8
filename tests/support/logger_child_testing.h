// Test support: the process-wide logger (and what writes through it) is fixed once made, so
// tests run their steps in a child process and read what it wrote to standard error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace ow::logger::testing {

struct Child {
  int exit_code = -1;
  std::vector<std::string> lines;  // standard error, line by line

  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const std::string& l : lines) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& j : Entries()) out.push_back(j["msg"]);
    return out;
  }
};

inline Child RunInChild(const std::function<void()>& steps) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    steps();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Child c;
  c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) c.lines.push_back(line);
  return c;
}

// In a child, a failed step ends it with status 2 (the parent checks the status).
inline void Require(bool ok) {
  if (!ok) ::_exit(2);
}

}  // namespace ow::logger::testing
