// The remote-shell agent and the relay's local request socket. Agent and relay server of one
// container meet on an abstract socket named after their mount namespace.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "cmd/rankrelay/relay.h"
#include "internal/pkg/util/encoding/encoding.h"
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

void ServeConnection(UniqueFd conn, ino_t ours, std::shared_ptr<RequestChan> requests) {
  std::vector<std::uint8_t> data;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(conn.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LogLine("refused a request on the local socket: read: " + ErrnoText(errno));
      return;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  // The agent waits for our close, so it is still there to be looked at.
  if (std::string why = PeerRefusal(conn.Get(), ours); !why.empty()) {
    LogLine("refused a request on the local socket: " + why);
    return;
  }
  (void)conn.Close();
  auto request = ParseRequest(data);
  if (!request) {
    LogLine("refused a request on the local socket: " + request.error().Text());
    return;
  }
  requests->Send(std::move(*request));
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
  // The relay checks who sent the request while we are still there: it closes its end once it
  // has the whole request, and we wait for that.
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
  std::thread([fd = listener.Release(), ours = *ours, requests] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        requests->Send(std::nullopt);
        return;
      }
      std::thread(ServeConnection, UniqueFd(conn), ours, requests).detach();
    }
  }).detach();
  return requests;
}

}  // namespace ow::rankrelay
