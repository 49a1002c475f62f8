// Test support: runs a piece of work in a forked child and reports what it
// cost there, CPU time and growth of the peak resident set, so that a test can
// bound both. The child runs under address-space and CPU-time limits, so work
// that would take far too much fails fast instead of pressing on the machine.
// Header-only; call it from a test process without other running threads.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace ow::testing {

// Sanitized debug builds run the same work up to ten times slower; time bounds
// are multiplied by this.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kCostSlowdown = 10;
#else
inline constexpr int kCostSlowdown = 1;
#endif

struct ChildCost {
  // The child finished the work and reported; false when it crashed, threw or
  // ran into a limit.
  bool ran = false;
  // What the work returned.
  bool result = false;
  std::chrono::microseconds cpu{0};
  std::chrono::microseconds wall{0};
  // Bytes by which the child's peak resident set grew during the work.
  uint64_t peak_rss_growth = 0;
};

namespace cost_detail {

inline std::chrono::microseconds CpuTime(const rusage& u) {
  auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

// The process's virtual size in bytes (first field of /proc/self/statm).
inline uint64_t VirtualSize() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long pages = 0;
  if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace cost_detail

// `headroom`: address space the child may add; `cpu_limit`: CPU seconds it may use.
inline ChildCost MeasureInChild(const std::function<bool()>& work,
                                uint64_t headroom = uint64_t{1} << 30, rlim_t cpu_limit = 20) {
  ChildCost cost;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return cost;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return cost;
  }
  if (pid == 0) {
    ::close(fds[0]);
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer reserves far more address space than it uses.
    (void)headroom;
#else
    const uint64_t limit = cost_detail::VirtualSize() + headroom;
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
#endif
    const rlimit cpu{cpu_limit, cpu_limit};
    ::setrlimit(RLIMIT_CPU, &cpu);
    ChildCost out;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    try {
      out.result = work();
    } catch (...) {
      ::_exit(1);
    }
    const auto end = std::chrono::steady_clock::now();
    ::getrusage(RUSAGE_SELF, &after);
    out.ran = true;
    out.cpu = cost_detail::CpuTime(after) - cost_detail::CpuTime(before);
    out.wall = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
    out.peak_rss_growth = static_cast<uint64_t>(after.ru_maxrss - before.ru_maxrss) * 1024;
    const bool written = ::write(fds[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  ChildCost got;
  std::size_t have = 0;
  auto* bytes = reinterpret_cast<char*>(&got);
  while (have < sizeof got) {
    const ssize_t n = ::read(fds[0], bytes + have, sizeof got - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (have == sizeof got && WIFEXITED(status) && WEXITSTATUS(status) == 0) cost = got;
  return cost;
}

// Records the figures as properties of the running test (in its XML report).
inline void RecordCost(const std::string& what, const ChildCost& cost) {
  ::testing::Test::RecordProperty(what + " cpu_us", std::to_string(cost.cpu.count()));
  ::testing::Test::RecordProperty(what + " wall_us", std::to_string(cost.wall.count()));
  ::testing::Test::RecordProperty(what + " peak_rss_growth", std::to_string(cost.peak_rss_growth));
}

}  // namespace ow::testing
