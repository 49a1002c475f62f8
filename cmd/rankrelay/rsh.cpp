// The remote-shell agent and the relay's local request socket. Agent and relay server of one
// container meet on an abstract socket named after their mount namespace.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/rankrelay/relay.h"
#include "internal/pkg/util/encoding/encoding.h"
#include "lib/base/accept_errors.h"
#include "lib/base/slots.h"
#include "lib/base/thread.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::rankrelay {

namespace {

using lib::gocompat::ErrnoText;

Result<ino_t> MountNamespace(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail("while getting " + path + " information: stat " + path + ": " + ErrnoText(errno));
  }
  return st.st_ino;
}

// The address of an "@name" socket: a zero byte, then the name, no terminating zero.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string rest = name.substr(1);
  std::memcpy(addr.sun_path + 1, rest.data(), std::min(rest.size(), sizeof(addr.sun_path) - 1));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + rest.size());
}

// ssh's options: the launchers pass some of them; all are read and ignored.
constexpr std::string_view kBoolOptions = "46AaCfGgKkMNnqsTtVvXxYy";
constexpr std::string_view kValueOptions = "BbcDEeFIiJLlmOopQRSWw";

std::string Usage(const std::string& program) {
  std::string all = std::string(kBoolOptions) + std::string(kValueOptions);
  std::sort(all.begin(), all.end());
  std::string text = "Usage of " + program + ":\n";
  for (char c : all) {
    if (kBoolOptions.find(c) != std::string_view::npos) {
      text += std::string("  -") + c + "\tfake option\n";
    } else {
      text += std::string("  -") + c + " string\n    \tfake option\n";
    }
  }
  return text;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

Result<> WriteAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error("write: " + ErrnoText(errno)));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether the peer of `fd` lives in the mount namespace `ours`; otherwise why not.
std::string PeerRefusal(int fd, ino_t ours) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return "cannot read the peer's credentials: " + ErrnoText(errno);
  }
  if (cred.pid <= 0) return "the peer's process is not visible here";
  const std::string path = "/proc/" + std::to_string(cred.pid) + "/ns/mnt";
  auto theirs = MountNamespace(path);
  if (!theirs) return "process " + std::to_string(cred.pid) + ": " + theirs.error().Text();
  if (*theirs != ours) {
    return "process " + std::to_string(cred.pid) + " is in another mount namespace";
  }
  return "";
}

// Requests read (and waiting for the relay's loop) at once at most: the launchers start one
// daemon per host, each with one request, so a few suffice; further peers wait in the listen
// queue, where they hold none of our descriptors.
constexpr std::ptrdiff_t kMaxRequestTasks = 8;
// A peer has this long from its turn to send its whole request and close its end.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// Larger than any real request (a host and one daemon's command line).
constexpr std::size_t kMaxRequestSize = 1 << 20;
// How long accepting rests while the process is out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void LogRefusal(const std::string& why) {
  LogLine("refused a request on the local socket: " + why);
}

// Refused peers of other namespaces are logged, but one that floods the socket does not flood
// the job's output: a few lines every ten seconds, and the count of the others with the next
// window's first.
void LogForeignRefusal(const std::string& why) {
  constexpr auto kWindow = std::chrono::seconds(10);
  constexpr int kLinesPerWindow = 5;
  static std::mutex mu;
  static std::chrono::steady_clock::time_point window_start{};
  static int logged = 0;
  static std::uint64_t quiet = 0;
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (logged == 0 || now - window_start >= kWindow) {
    if (quiet > 0) {
      LogLine("refused " + std::to_string(quiet) + " more requests on the local socket");
    }
    window_start = now;
    logged = 0;
    quiet = 0;
  }
  if (logged < kLinesPerWindow) {
    ++logged;
    LogRefusal(why);
  } else {
    ++quiet;
  }
}

// Reads one request of a peer of our mount namespace within its deadline, and hands it to the
// relay's loop; the ticket is held until the loop has taken it, and gives its place back then.
void ServeConnection(UniqueFd conn, std::chrono::steady_clock::time_point deadline,
                     [[maybe_unused]] Slots::Ticket ticket, std::shared_ptr<RequestChan> requests) {
  std::vector<std::uint8_t> data;
  std::uint8_t buf[4096];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      LogRefusal("no whole request within " + lib::gocompat::FormatDuration(kRequestDeadline));
      return;
    }
    pollfd p{conn.Get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      LogRefusal("poll: " + ErrnoText(errno));
      return;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(conn.Get(), buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      LogRefusal("read: " + ErrnoText(errno));
      return;
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxRequestSize) {
      LogRefusal("larger than " + std::to_string(kMaxRequestSize) + " bytes");
      return;
    }
    data.insert(data.end(), buf, buf + n);
  }
  (void)conn.Close();
  auto request = ParseRequest(data);
  if (!request) {
    LogRefusal(request.error().Text());
    return;
  }
  requests->Send(std::move(*request));
}

// Accepts until accepting fails for good. The peer is checked before anything is read, so a
// process of another container costs one accept and a close; a shortage of descriptors or
// memory only pauses accepting.
void AcceptRequests(UniqueFd listener, ino_t ours, std::shared_ptr<RequestChan> requests) {
  Slots slots(kMaxRequestTasks);
  bool short_logged = false;
  for (;;) {
    const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    UniqueFd conn(fd);
    if (!conn) {
      if (IsConnectionAcceptError(err)) continue;
      if (IsExhaustedAcceptError(err)) {
        if (!short_logged) LogLine("accepting on the local socket paused: " + ErrnoText(err));
        short_logged = true;
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      requests->Send(std::nullopt);
      return;
    }
    short_logged = false;
    if (std::string why = PeerRefusal(conn.Get(), ours); !why.empty()) {
      LogForeignRefusal(why);
      continue;  // closed here
    }
    // The deadline runs from the peer's turn: a request that waited for a place is not late.
    Slots::Ticket ticket;
    while (!(ticket = slots.Take(std::chrono::seconds(1)))) {
    }
    const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
    // Refused, the connection closes and the place goes back with the task's captures.
    StartDetached(
        [conn = std::move(conn), deadline, ticket = std::move(ticket), requests]() mutable {
          ServeConnection(std::move(conn), deadline, std::move(ticket), std::move(requests));
        },
        [](const Error& why) { LogRefusal("no task for it: " + why.Text()); });
  }
}

}  // namespace

Result<std::string> GetAbstractSocket() {
  auto ino = MountNamespace("/proc/self/ns/mnt");
  if (!ino) return std::unexpected(std::move(ino.error()));
  return "@rankrelay-" + std::to_string(*ino);
}

Result<std::vector<std::string>> ParseRshOptions(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "" : args[0];
  auto failure = [&](std::string text) {
    std::string out = text + "\n" + Usage(program);
    [[maybe_unused]] ssize_t n = ::write(2, out.data(), out.size());
    return Fail(std::move(text));
  };
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool known = name.size() == 1 && (kBoolOptions.find(name[0]) != std::string_view::npos ||
                                            kValueOptions.find(name[0]) != std::string_view::npos);
    if (!known) {
      if (name == "help" || name == "h") {
        std::string out = Usage(program);
        [[maybe_unused]] ssize_t n = ::write(2, out.data(), out.size());
        return Fail("flag: help requested");
      }
      return failure("flag provided but not defined: -" + name);
    }
    if (kBoolOptions.find(name[0]) != std::string_view::npos) {
      if (value && !lib::gocompat::ParseBool(*value)) {
        return failure("invalid boolean value " + lib::gocompat::Quote(*value) + " for -" + name +
                       ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
      ++i;  // the whole next argument is the value, whatever it begins with
    }
  }
  return std::vector<std::string>(
      args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
}

Result<> RshWrapper(const mpi::Environment& env, const std::vector<std::string>& args) {
  auto request = ParseRshOptions(args);
  if (!request) return std::unexpected(std::move(request.error()));
  if (RunAsRoot() && (env.MpiImplementation.empty() || env.MpiImplementation == "pmix")) {
    request->push_back("--allow-run-as-root");
  }
  for (std::string& word : *request) word = TrimSpace(word);
  if (request->size() > 1) {
    std::string& first = (*request)[1];
    if (std::size_t blank = first.rfind(' '); blank != std::string::npos) {
      first = first.substr(blank + 1);
    }
  }
  auto name = GetAbstractSocket();
  if (!name) return std::unexpected(std::move(name.error()));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr;
  socklen_t len = AbstractAddress(*name, addr);
  if (!fd || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return Fail(Error("while connecting to " + *name + ": dial unix " + *name +
                      ": connect: " + ErrnoText(errno)));
  }
  auto bytes = util::encoding::EncodeRecord(*request);
  if (!bytes) return Fail(Wrap("while encoding rsh arguments", bytes.error()));
  if (auto ok = WriteAll(fd.Get(), *bytes); !ok) {
    return Fail(Wrap("while sending rsh arguments", ok.error()));
  }
  // The relay closes its end once it has the whole request; we leave after that.
  if (::shutdown(fd.Get(), SHUT_WR) == 0) {
    char byte;
    while (::read(fd.Get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (int err = fd.Close(); err != 0) return Fail("close: " + ErrnoText(err));
  return {};
}

Result<std::shared_ptr<RequestChan>> HandleRshWrapperClients() {
  auto requests = std::make_shared<RequestChan>(0);
  auto name = GetAbstractSocket();
  if (!name) return std::unexpected(std::move(name.error()));
  auto ours = MountNamespace("/proc/self/ns/mnt");
  if (!ours) return std::unexpected(std::move(ours.error()));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Fail("listen unix " + *name + ": socket: " + ErrnoText(errno));
  sockaddr_un addr;
  socklen_t len = AbstractAddress(*name, addr);
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return Fail("listen unix " + *name + ": bind: " + ErrnoText(errno));
  }
  if (::listen(listener.Get(), SOMAXCONN) != 0) {
    return Fail("listen unix " + *name + ": listen: " + ErrnoText(errno));
  }
  // The socket lives until the process ends.
  auto started = StartDetached([listener = std::move(listener), ours = *ours, requests]() mutable {
    AcceptRequests(std::move(listener), ours, std::move(requests));
  });
  if (!started) return Fail(Wrap("listen unix " + *name, started.error()));
  return requests;
}

}  // namespace ow::rankrelay
