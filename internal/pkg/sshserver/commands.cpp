/*
 * Runs the exec requests of SSH sessions against a fixed table of commands. sessionHandler turns
 * away subsystems and shells and hands a command to commandWrapper, which looks up its first word,
 * runs the argument check and then the internal function, or runProgram when the entry has none.
 * Errors travel back as results and end as text on the session's stderr with exit code 1. The
 * check has to come first, because internal functions read Command()[1] without testing the size.
 * Sessions share the copy buffers and the registry invalidator, each under its own mutex.
 */
#include "internal/pkg/sshserver/commands.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/pkg/logger/logger.h"
#include "internal/pkg/netutil/ip.h"
#include "internal/pkg/sshserver/remove.h"
#include "lib/base/context.h"
#include "lib/base/process.h"
#include "lib/base/thread.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::sshserver {
namespace {

using lib::gocompat::ErrnoText;

// Reusable 64 KiB buffers for the scp copy tasks, one per task.
class BufferPool {
 public:
  static constexpr size_t kSize = 64 * 1024;
  // Holds one buffer and gives it back to the pool when it goes out of scope, so a copy task
  // returns it however its loop ends. The pool must outlive its leases.
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<char[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    ~Lease() { pool_.Put(std::move(buf_)); }
    // Without copy or move a lease can only be built in place in the caller, so one buffer is
    // returned exactly once.
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::span<char> Span() { return {buf_.get(), kSize}; }

   private:
    BufferPool& pool_;
    std::unique_ptr<char[]> buf_;
  };
  // Allocates only when no buffer is free, so the pool grows to the largest number in use at once
  // and does not shrink. A reused buffer still holds old bytes: use only as many as the last read
  // gave.
  Lease Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return Lease(*this, std::make_unique<char[]>(kSize));
    auto buf = std::move(free_.back());
    free_.pop_back();
    return Lease(*this, std::move(buf));
  }

 private:
  void Put(std::unique_ptr<char[]> buf) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buf));
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& streamBufferPool() {
  static BufferPool pool;
  return pool;
}

// Guards invalidator, which is set and called from different places.
std::mutex invalidator_mu;
std::function<void()> invalidator;

// One word must be exactly "-t" or "-f": "scp -r -t /dir" passes, "scp -rt /dir" does not.
Result<void> scpCheckArgs(Session& s) {
  for (const auto& w : s.Command()) {
    if (w == "-t" || w == "-f") return {};
  }
  return Fail("scp arguments -t/-f not specified");
}

Result<void> getifCheckArgs(Session& s) {
  if (s.Command().size() < 2) return Fail("getif requires either an IP address or a hostname");
  return {};
}

// Refuses a bad path before anything runs; the cleaned path is dropped here, so remove computes it
// again.
Result<void> removeCheckArgs(Session& s) {
  if (s.Command().size() < 2) return Fail("remove requires a file or directory as argument");
  auto cleaned = CheckRemovePath(s.Command()[1]);
  if (!cleaned) return std::unexpected(cleaned.error());
  return {};
}

Result<void> remove(Session& s) {
  auto cleaned = CheckRemovePath(s.Command()[1]);
  if (!cleaned) return std::unexpected(cleaned.error());
  return RemoveBeneath(*cleaned);
}

Result<void> getpid(Session& s) {
  (void)s.Write(std::to_string(::getpid()) + "\n");
  return {};
}

Result<void> invalidateImageRegistry(Session&) {
  // The function is copied under the lock and called without it, so a slow call does not hold up
  // SetRegistriesCacheInvalidator and may even call it without a deadlock. With none set, the
  // command succeeds and does nothing.
  std::function<void()> fn;
  {
    std::lock_guard lock(invalidator_mu);
    fn = invalidator;
  }
  if (fn) fn();
  return {};
}

// An IP address in 16 bytes (IPv4 as IPv4-mapped IPv6), as Go's net.IP keeps it.
struct Ip {
  unsigned char b[16] = {};
  bool v4() const {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, prefix, 12) == 0;
  }
};

// For IPv4 only the last 6 bytes are written, so ip must come in zeroed, as a new Ip is.
bool ParseIp(const std::string& text, Ip* ip) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip->b[10] = ip->b[11] = 0xff;
    std::memcpy(ip->b + 12, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip->b, &a6, 16);
    return true;
  }
  return false;
}

// Takes IPv4 and IPv6 only; a null address or another family gives false and leaves ip as it was.
// The IPv4 case clears ip first because callers reuse one variable for several addresses.
bool FromSockaddr(const sockaddr* sa, Ip* ip) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    *ip = Ip{};
    ip->b[10] = ip->b[11] = 0xff;
    std::memcpy(ip->b + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip->b, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return true;
  }
  return false;
}

// Whether the network `addr`/`mask` (same family) holds `target`.
bool Contains(const Ip& addr, const Ip& mask, bool v4, const Ip& target) {
  if (target.v4() != v4) return false;
  const int from = v4 ? 12 : 0;
  for (int i = from; i < 16; ++i) {
    if ((addr.b[i] & mask.b[i]) != (target.b[i] & mask.b[i])) return false;
  }
  return true;
}

// A literal address is used without a lookup; a host name may give several addresses, and a match
// on one of them is enough for getInterface.
Result<std::vector<Ip>> Targets(const std::string& arg) {
  Ip ip;
  if (ParseIp(arg, &ip)) return std::vector<Ip>{ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With a single socket type, getaddrinfo does not repeat each address for stream, datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(arg.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string cause = "lookup " + arg + ": ";
    // Only EAI_SYSTEM leaves the cause in errno; the other codes have their text in gai_strerror.
    cause += (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host"
             : rc == EAI_SYSTEM                     ? ErrnoText(errno)
                                                    : gai_strerror(rc);
    return Fail("DNS lookup failed for " + arg + ": " + cause);
  }
  std::vector<Ip> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (FromSockaddr(a->ai_addr, &ip)) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

// A program whose output or input has no task to copy it: it goes, and the command fails.
Error EndWithoutCopy(Process& process, const Error& why) {
  (void)process.Kill(SIGKILL);
  (void)process.Wait(*Context::Background());
  return Error("command execution error: " + why.Text());
}

// Runs the program of a permitted command without an internal implementation (scp), once its
// arguments have passed their check.
Result<void> runProgram(Session& s) {
  const auto& words = s.Command();
  auto path = LookPath(words[0]);
  if (!path) return std::unexpected(path.error());
  int out[2], in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    return Fail("output pipe error: " + ErrnoText(errno));
  }
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return Fail("input pipe error: " + ErrnoText(errno));
  }
  UniqueFd in_w(in[0]), in_r(in[1]);
  // Written once the program has ended, to wake the input task out of a Read that waits for the
  // client.
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return Fail("command execution error: " + ErrnoText(errno));
  auto process = Process::Start({.path = *path,
                                 .argv = words,
                                 .env = InheritedEnvironment(),
                                 .in = Stdio::Fd(in_r.Get()),
                                 .out = Stdio::Fd(out_w.Get()),
                                 .err = Stdio::Fd(s.StderrFd())});
  if (!process) return Fail(Wrap("command execution error", process.error()));
  // The program has its own copies of these ends. While this process kept out_w open, the output
  // task would never read an end of file.
  in_r.Reset();
  out_w.Reset();
  // Program output to the session, then the output pipe is closed.
  auto output = TryStartThread([&] {
    auto buf = streamBufferPool().Get();
    for (;;) {
      const ssize_t n = ::read(out_r.Get(), buf.Span().data(), buf.Span().size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!s.Write(std::string_view(buf.Span().data(), static_cast<size_t>(n)))) break;
    }
    // If the session stopped taking output, closing this end makes the program's next write fail
    // instead of blocking on a full buffer.
    out_r.Reset();
  });
  if (!output) return Fail(EndWithoutCopy(*process, output.error()));
  // Session input to the program until the client ends it (or the program is gone).
  auto input = TryStartThread([&] {
    auto buf = streamBufferPool().Get();
    for (;;) {
      auto n = s.Read(buf.Span(), stop.Get());
      if (!n || *n == 0) break;
      if (!SendAll(in_w.Get(), std::string_view(buf.Span().data(), *n))) break;
    }
    // The program sees the end of its input here, which it may be waiting for before it exits.
    in_w.Reset();
  });
  if (!input) {
    // The output task is already running and uses locals of this function, so it has to be joined
    // before the return; killing the program first lets its read come to an end.
    in_w.Reset();
    Error ended = EndWithoutCopy(*process, input.error());
    output->join();
    return Fail(std::move(ended));
  }
  // The program (and what it started) dies with the connection.
  pollfd fds[2] = {{process->PidFd(), POLLIN, 0}, {s.DoneFd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // Kills only a program that is still running: if it ended at the same moment as the connection,
  // its own exit status stands.
  if (fds[0].revents == 0 && fds[1].revents != 0) (void)process->Kill(SIGKILL);
  auto status = process->Wait(*Context::Background());
  // Joined after the program's end, so output still in the socket reaches the session before the
  // command returns.
  output->join();
  const uint64_t one = 1;
  // An eventfd takes exactly 8 bytes. This must come before the join below, which could otherwise
  // wait as long as the client keeps its input open.
  [[maybe_unused]] auto w = ::write(stop.Get(), &one, sizeof(one));
  input->join();
  if (!status) return Fail(Wrap("command execution error", status.error()));
  if (!status->Success()) return Fail("command execution error: " + status->Text());
  return {};
}

}  // namespace

// In each entry the first member is the internal function, null for scp, which runs as a program;
// the second is the argument check, null where arguments do not matter. The transparent
// std::less<> lets find take a string_view without building a string.
const std::map<std::string, command, std::less<>>& permittedCommands() {
  static const std::map<std::string, command, std::less<>> table = {
      {"scp", {nullptr, scpCheckArgs}},
      {"getif", {getInterface, getifCheckArgs}},
      {"remove", {remove, removeCheckArgs}},
      {"getpid", {getpid, nullptr}},
      {"invalidate-image-registry", {invalidateImageRegistry, nullptr}},
  };
  return table;
}

// Null for a name outside the table; otherwise a pointer into the static table, which stays valid
// until the process exits.
const command* getPermittedCommand(std::string_view name) {
  const auto& table = permittedCommands();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// Adds a newline only when the message lacks one, so texts that already end in one are not
// followed by a blank line.
void sessionErrorf(Session& session, std::string message) {
  if (message.empty() || message.back() != '\n') message.push_back('\n');
  (void)session.WriteStderr(message);
  session.Exit(1);
}

// A request without a command is answered by its kind: a subsystem is named in the refusal, a
// terminal request is told that there is no shell, and anything else returns with no message.
void sessionHandler(Session& session) {
  if (session.Command().empty()) {
    const auto& request = session.Request();
    if (!request.subsystem.empty()) {
      sessionErrorf(session, "subsystem " + request.subsystem + " is not supported");
    } else if (request.pty) {
      sessionErrorf(session, "shell access is not supported");
    }
    return;
  }
  if (auto r = commandWrapper(session); !r) sessionErrorf(session, r.error().Text());
}

Result<void> commandWrapper(Session& session) {
  // Wrapped in a lambda so that refusals, failed checks and command errors all pass the one
  // logging step below.
  auto run = [&]() -> Result<void> {
    const command* cmd = getPermittedCommand(session.Command()[0]);
    if (cmd == nullptr) {
      return Fail("could not execute " + lib::gocompat::Quote(session.RawCommand()) +
                  ": not permitted");
    }
    if (cmd->checkArgsFn) {
      if (auto r = cmd->checkArgsFn(session); !r) return r;
    }
    if (cmd->internalFn) return cmd->internalFn(session);
    return runProgram(session);
  };
  Result<void> result = run();
  if (result) {
    logger::Debug("SSH exec request", logger::String("command", session.RawCommand()));
  } else {
    logger::Debug("SSH exec request", logger::String("command", session.RawCommand()),
                  logger::Err(result.error()));
  }
  return result;
}

// Writes the name of the first interface, in if_nameindex order, with an address whose network
// holds one of the targets. Later interfaces are not looked at.
Result<void> getInterface(Session& session) {
  const std::string& arg = session.Command()[1];
  auto targets = Targets(arg);
  if (!targets) return std::unexpected(targets.error());
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return Fail("while listing network interfaces: " + ErrnoText(errno));
  std::vector<std::string> interfaces;
  // The array ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* i = names; i->if_index != 0 || i->if_name != nullptr; ++i) {
    interfaces.emplace_back(i->if_name);
  }
  ::if_freenameindex(names);
  for (const auto& name : interfaces) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return Fail("while getting IP addresses for " + name + ": " + ErrnoText(errno));
    }
    bool found = false;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
      if (a->ifa_name == nullptr || name != a->ifa_name) continue;
      Ip addr, mask;
      // Skips entries without an IP address or netmask, such as the link-layer ones getifaddrs
      // also lists.
      if (!FromSockaddr(a->ifa_addr, &addr) || !FromSockaddr(a->ifa_netmask, &mask)) continue;
      if (!netutil::IsGlobalUnicast(addr.b)) continue;
      const bool v4 = a->ifa_addr->sa_family == AF_INET;
      for (const auto& t : *targets) {
        if (Contains(addr, mask, v4, t)) {
          found = true;
          break;
        }
      }
    }
    ::freeifaddrs(list);
    if (found) return session.Write(name + "\n");
  }
  return Fail("no global network interface associated to " + arg);
}

// Replaces the earlier function; an empty one turns the invalidate command into a no-op.
void SetRegistriesCacheInvalidator(std::function<void()> invalidate) {
  std::lock_guard lock(invalidator_mu);
  invalidator = std::move(invalidate);
}

}  // namespace ow::sshserver
