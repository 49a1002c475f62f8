// rankrelay: the MPI launch relay. The role follows the last element of the program path.
#include <malloc.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cmd/rankrelay/relay.h"
#include "internal/pkg/mpi/environment.h"

namespace ow::rankrelay {

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  line += '\n';
  [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No destructors: tasks of the relay may still wait on its queues.
  ::_exit(status);
}

void Fatal(const Error& error) {
  std::string marker(kMarker);
  marker += '\n';
  [[maybe_unused]] ssize_t n = ::write(1, marker.data(), marker.size());
  // One line, whatever the cause carries (a multi-error's list, a program's output): each line
  // break, with the blanks around it, becomes one blank, so the reason stays next to its time
  // stamp in the job's log.
  std::string text;
  bool wrap = false;
  for (char c : error.Text()) {
    if (c == '\n' || c == '\r') {
      wrap = true;
      continue;
    }
    if (wrap && (c == ' ' || c == '\t')) continue;
    if (wrap) {
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
      if (!text.empty()) text += ' ';
      wrap = false;
    }
    text += c;
  }
  while (wrap && !text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  LogLine(text);
  Exit(1);
}

namespace {

// The relay lives inside the job's memory limit for the whole job. glibc gives each thread that
// allocates while another holds an arena an arena of its own, and each arena keeps the top it
// freed: after a burst of large streams on the gossip port (one thread each) every one of them
// stays resident. Once a large block is freed, the threshold for mappings of their own also
// rises to that block, so the next ones come from the arenas too. One arena, fixed thresholds:
// blocks from 1 MiB up are mapped and unmapped, and a free top past 1 MiB is given back.
void TuneAllocator() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos && path.size() > 1) {
    return path.substr(slash + 1);
  }
  return path;
}

}  // namespace

}  // namespace ow::rankrelay

int main(int argc, char** argv) {
  using namespace ow::rankrelay;
  TuneAllocator();
  // The job image's OpenSSL configuration is none of ours.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::vector<std::string> args(argv, argv + argc);
  auto env = ow::mpi::GetEnvironment();
  if (!env) Fatal(env.error());
  const std::string role = args.empty() ? "" : BaseName(args[0]);
  ow::Result<> result;
  if (role == "rankrelay") {
    result = StartServer(*env, args);
  } else if (role == "rsh-wrapper") {
    result = RshWrapper(*env, args);
  }
  if (!result) Fatal(result.error());
  Exit(0);
}
