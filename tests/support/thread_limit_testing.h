// Puts a process (the test's own by default) into a pids cgroup of its own whose limit leaves
// room for only a few more threads, as a service manager's task limit does, and takes it out
// again at the end.
// Needs root and a pids controller (cgroup v1 hierarchy or v2 root); Ok() says whether it took.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace ow::testing {

// Threads of a process now.
inline int ThreadCount(pid_t pid = ::getpid()) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class ThreadLimit {
 public:
  // At most `more` threads beyond those that run now.
  explicit ThreadLimit(int more, pid_t pid = ::getpid()) : pid_(pid) {
    if (::geteuid() != 0) return;
    bool v1 = false;
    if (::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) {
      root_ = "/sys/fs/cgroup/pids";
      v1 = true;
    } else if (HasV2Pids()) {
      root_ = "/sys/fs/cgroup";
    } else {
      return;
    }
    std::ifstream self("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(self, line);) {
      auto colon = line.find(':');
      auto second = line.find(':', colon + 1);
      if (colon == std::string::npos || second == std::string::npos) continue;
      std::string controllers = line.substr(colon + 1, second - colon - 1);
      bool ours = v1 ? controllers == "pids" : line.rfind("0::", 0) == 0;
      if (ours) original_ = line.substr(second + 1);
    }
    dir_ = root_ + "/ow-thread-limit-" + std::to_string(pid);
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      dir_.clear();
      return;
    }
    ok_ = Write(dir_ + "/pids.max", std::to_string(ThreadCount(pid) + more)) &&
          Write(dir_ + "/cgroup.procs", std::to_string(pid));
  }
  ~ThreadLimit() {
    if (dir_.empty()) return;
    // Everything in it goes back: the process, and any child it started meanwhile (a child
    // left inside would keep the group from being removed).
    for (int round = 0; round < 200; ++round) {
      Write(root_ + original_ + "/cgroup.procs", std::to_string(pid_));
      std::ifstream procs(dir_ + "/cgroup.procs");
      for (std::string pid; std::getline(procs, pid);) {
        if (!pid.empty()) Write(root_ + original_ + "/cgroup.procs", pid);
      }
      if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return;
      ::usleep(10'000);  // a process that was ending leaves the group a moment later
    }
  }
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

  bool Ok() const { return ok_; }

 private:
  static bool HasV2Pids() {
    std::ifstream f("/sys/fs/cgroup/cgroup.subtree_control");
    std::string word;
    while (f >> word) {
      if (word == "pids") return true;
    }
    return false;
  }
  static bool Write(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
  }

  pid_t pid_;
  std::string root_, original_, dir_;
  bool ok_ = false;
};

}  // namespace ow::testing
