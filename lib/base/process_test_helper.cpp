// A child for the process runner tests, so that they need no shell:
//   exit N | signal N        end that way
//   info                     "<pid> <process group>" and the open descriptors
//   output N M               N bytes on standard output, M on standard error
//   tree PIDFILE [term|deaf] fork a grandchild that waits forever, write its pid to
//                            PIDFILE and wait forever too; with "term" exit 7 on
//                            SIGTERM, with "deaf" ignore SIGTERM
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void WriteAll(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(100);
    done += static_cast<std::size_t>(n);
  }
}

int Info() {
  std::string text = std::to_string(::getpid()) + " " + std::to_string(::getpgid(0)) + "\n";
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 101;
  std::string fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    fds += std::string(fds.empty() ? "" : " ") + e->d_name;
  }
  ::closedir(d);
  WriteAll(1, text + fds + "\n");
  return 0;
}

int Tree(const char* pidfile, const char* mode) {
  const pid_t grandchild = ::fork();
  if (grandchild < 0) return 102;
  if (grandchild == 0) {
    for (;;) ::pause();
  }
  if (std::strcmp(mode, "term") == 0) {
    ::signal(SIGTERM, [](int) { ::_exit(7); });
  } else if (std::strcmp(mode, "deaf") == 0) {
    ::signal(SIGTERM, SIG_IGN);
  }
  // Written under another name and renamed, so that a reader sees all or nothing.
  const std::string tmp = std::string(pidfile) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 103;
  WriteAll(fd, std::to_string(grandchild) + "\n");
  ::close(fd);
  if (::rename(tmp.c_str(), pidfile) != 0) return 104;
  WriteAll(1, "started\n");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 99;
  const std::string what = argv[1];
  if (what == "exit" && argc == 3) return std::atoi(argv[2]);
  if (what == "signal" && argc == 3) {
    ::raise(std::atoi(argv[2]));
    return 98;
  }
  if (what == "info") return Info();
  if (what == "output" && argc == 4) {
    WriteAll(1, std::string(std::strtoul(argv[2], nullptr, 10), 'o'));
    WriteAll(2, std::string(std::strtoul(argv[3], nullptr, 10), 'e'));
    return 0;
  }
  if (what == "tree" && argc >= 3) return Tree(argv[2], argc >= 4 ? argv[3] : "");
  return 99;
}
