/*
 * Attaches network namespaces to CNI networks and detaches them again, keeping host ports,
 * descriptors and on-disk records in step. PlanNetworks checks a request, SetupNetworks reserves
 * its ports, runs the ADDs and stores an Entry under the container ID, and CleanupNetworks runs
 * the DELs before it drops the entry, the ports and the record. The entries and the ports in use
 * are guarded by mu_, which is not held while plug-ins run: state is copied out under the lock and
 * written back afterwards. With a result directory set, a record is written before the first ADD
 * and removed once nothing is attached, so CleanupKeptNetworks can delete what an earlier process
 * left. Work that switches namespaces runs through OnOwnThread, so the caller's thread stays where
 * it is.
 */
#include "internal/pkg/network/network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include "internal/pkg/logger/logger.h"
#include "lib/base/atomic_file.h"
#include "lib/base/cut_text.h"
#include "lib/base/fs.h"
#include "lib/base/json.h"
#include "lib/base/rollback.h"
#include "lib/base/thread.h"
#include "lib/gocompat/gocompat.h"

namespace ow::network {
namespace {

using lib::cni::Json;
using lib::gocompat::ErrnoText;
using lib::gocompat::MultiErrorText;
using lib::gocompat::Quote;

// Runs `job` on a thread of its own and waits for it: namespace membership belongs to a
// thread, and the thread ends with its job, so one that could not come back serves nothing.
template <class F>
auto OnOwnThread(F job) -> decltype(job()) {
  // Written by the new thread and read only after the join, which is also why jobs may capture the
  // caller's locals by reference. If the thread cannot start, the job has not run and the start
  // error is returned.
  std::optional<decltype(job())> out;
  auto thread = TryStartThread([&] { out.emplace(job()); });
  if (!thread) return std::unexpected(thread.error());
  thread->join();
  return std::move(*out);
}

int SocketType(const std::string& protocol) {
  if (protocol == "tcp") return SOCK_STREAM;
  if (protocol == "udp") return SOCK_DGRAM;
  return -1;
}

// A socket bound to `port` on every local address (both families where IPv6 is there).
Result<UniqueFd> BindAll(const std::string& protocol, int port) {
  const int type = SocketType(protocol);
  if (type < 0) return Fail("unknown protocol " + protocol);
  const std::string what = fmt::format("listen {} :{}: ", protocol, port);
  // An IPv6 socket is preferred because it can serve both families. IPv4 is used only when that
  // socket cannot be created; a failed bind on it is final and does not fall back.
  UniqueFd fd(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  int rc;
  if (fd) {
    // With IPV6_V6ONLY off, the socket bound to the IPv6 wildcard also takes the port for IPv4.
    int off = 0;
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    fd.Reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(what + "socket: " + ErrnoText(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) return Fail(what + "bind: " + ErrnoText(errno));
  // A bound UDP socket already holds its port; a TCP one is also put into the listening state.
  // Nothing here accepts connections: the socket only occupies the port.
  if (type == SOCK_STREAM && ::listen(fd.Get(), 16) != 0) {
    return Fail(what + "listen: " + ErrnoText(errno));
  }
  return fd;
}

// Port 0 in BindAll lets the kernel choose, and this reads the choice back in host byte order; 0
// means it could not be read.
int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The probe socket closes on return, so the number is only a candidate: ReservePort binds it again
// and reports an error if that fails.
Result<int> GetRandomPort(const std::string& protocol) {
  auto fd = BindAll(protocol, 0);
  if (!fd) return Fail(fd.error());
  return BoundPort(fd->Get());
}

// A network namespace's identity: device and inode of its namespace file.
std::string NamespaceID(int fd) {
  // An empty text stands for an unknown identity, which FindNamespace answers with "no process".
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

// "/proc/<pid>/ns/net" of a process inside the namespace `id`, or "" when none is.
std::string FindNamespace(const std::string& id) {
  if (id.empty()) return "";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string path = "/proc/" + name + "/ns/net";
    struct stat st {};
    // A process may end between the listing and this call, so a failure just moves on to the next
    // one. stat follows the link to the namespace file itself, as fstat on an open descriptor
    // does.
    if (::stat(path.c_str(), &st) != 0) continue;
    // The text has to be built exactly as NamespaceID builds it, since identities are compared,
    // and kept in records, as strings.
    if (fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                    static_cast<unsigned long long>(st.st_ino)) == id) {
      return path;
    }
  }
  return "";
}

// DeleteKept reads these keys back, so the two change together. The configuration is stored as its
// original bytes and parsed again later, and the arguments are stored as pairs to keep their
// order. The "netns" path is not read back: it holds a process and descriptor number, so a later
// run finds the namespace by "netnsID".
Json NetworkToJson(const std::vector<std::string>& dirs, const lib::cni::NetworkConfigList& list,
                   const lib::cni::RuntimeConf& rt, const Json& result) {
  Json args = Json::array();
  for (const auto& [k, v] : rt.args) args.push_back(Json::array({k, v}));
  return Json{{"pluginDirs", dirs}, {"config", list.bytes}, {"ifname", rt.ifname},
              {"netns", rt.netns},  {"args", args},         {"capabilityArgs", rt.capability_args},
              {"result", result}};
}

}  // namespace

namespace {

// CNI's rule for container identifiers and network names: [A-Za-z0-9][A-Za-z0-9_.-]*.
bool IsCniName(const std::string& name) {
  // The cast matters: std::isalnum is undefined for the negative values a plain char may hold with
  // bytes above 0x7f.
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  return !name.empty() && alnum(name[0]) && std::all_of(name.begin(), name.end(), [&](char c) {
    return alnum(c) || c == '_' || c == '.' || c == '-';
  });
}

}  // namespace

// The ID also becomes the record's file name. The rule allows no slash and no leading dot, so a
// record stays directly in the result directory and is not skipped as a dot file by
// CleanupKeptNetworks.
Result<void> CheckContainerID(const std::string& id) {
  if (id.empty()) return Fail("empty container ID");
  if (!IsCniName(id)) return Fail("invalid container ID " + Quote(id));
  return {};
}

Result<void> CheckNetworkName(const std::string& name) {
  if (!IsCniName(name)) return Fail("invalid network name " + Quote(CutText(name)));
  // Plug-ins name a file by it (host-local's store, one directory per network).
  if (name.size() > kMaxNetworkName) {
    return Fail(fmt::format("invalid network name {}: longer than {} bytes",
                            Quote(CutText(name, 64)), kMaxNetworkName));
  }
  return {};
}

// Each option owns its value and copies it into the configuration instead of moving it, so the
// same option can be applied more than once.
ManagerOption WithPluginPath(std::string path) {
  return [path = std::move(path)](ManagerConfig& c) { c.plugin_path = path; };
}
ManagerOption WithResultDirectory(std::string dir) {
  return [dir = std::move(dir)](ManagerConfig& c) { c.result_dir = dir; };
}
ManagerOption WithAgentPorts(std::vector<AgentPort> ports) {
  return [ports = std::move(ports)](ManagerConfig& c) { c.agent_ports = ports; };
}
ManagerOption WithExecTimeout(std::chrono::milliseconds timeout) {
  return [timeout](ManagerConfig& c) { c.exec_timeout = timeout; };
}
ManagerOption WithProtectedDirectories(std::vector<std::string> dirs) {
  return [dirs = std::move(dirs)](ManagerConfig& c) { c.protected_dirs = dirs; };
}

// The path names this process by number because plug-ins are processes of their own, for which
// /proc/self would mean themselves. It holds only while this process keeps the descriptor open
// under that number.
std::string NamespacePath(int fd) { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd); }

Result<std::unique_ptr<Manager>> NewManager(const std::vector<ManagerOption>& options) {
  ManagerConfig config;
  // Options apply in order, so a later one overrides an earlier one for the same setting; the
  // defaults below fill only what is still empty.
  for (const auto& option : options) option(config);
  if (config.plugin_path.empty()) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail("while retrieving executable path: " + ec.message());
    // For an executable /opt/x/bin/agent this gives /opt/x/bin/cni/amd64.
    config.plugin_path = (exe.parent_path() / "cni" / "amd64").string();
  }
  if (!config.result_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config.result_dir, ec);
    // The mode is set explicitly because create_directories leaves an existing directory's mode
    // alone and applies the umask to a new one.
    if (ec || ::chmod(config.result_dir.c_str(), 0700) != 0) {
      return Fail("while creating " + config.result_dir + ": " +
                  (ec ? ec.message() : ErrnoText(errno)));
    }
  }
  return std::make_unique<Manager>(std::move(config));
}

Manager::Manager(ManagerConfig config) : config_(std::move(config)) {
  host_port_in_use_["tcp"];
  host_port_in_use_["udp"];
}

Manager::~Manager() {
  if (host_netns_ >= 0) ::close(host_netns_);
}

// setns moves only the calling thread. It needs host_netns_, which NewNetworkNamespace opens.
Result<void> Manager::EnterHostNetworkNamespace() const {
  if (::setns(host_netns_, CLONE_NEWNET) != 0) {
    return Fail("while restoring host network namespace: " + ErrnoText(errno));
  }
  return {};
}

Result<void> Manager::EnterContainerNetworkNamespace(const std::string& container_id) const {
  // The pointer is copied under the lock so that setns runs outside it and the object outlives an
  // entry erased meanwhile.
  std::shared_ptr<UniqueFd> nsfd;
  {
    std::shared_lock lock(mu_);
    auto it = container_interfaces_.find(container_id);
    // An entry without a descriptor is what a failed set-up left behind: it exists for clean-up
    // and cannot be entered.
    if (it == container_interfaces_.end() || !it->second.nsfd) {
      return Fail("container doesn't have network interfaces");
    }
    nsfd = it->second.nsfd;
  }
  if (::setns(nsfd->Get(), CLONE_NEWNET) != 0) {
    return Fail("while entering in container network namespace: " + ErrnoText(errno));
  }
  return {};
}

Result<UniqueFd> Manager::NewNetworkNamespace() {
  std::optional<Error> first_error;
  // Opened before any unshare here, on the caller's own thread, so it names the namespace that
  // thread is in. call_once makes concurrent first callers wait until the descriptor is set.
  std::call_once(host_once_, [&] {
    host_netns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_netns_ < 0) {
      first_error = Error("while opening /proc/self/ns/net: " + ErrnoText(errno));
    }
  });
  if (first_error) return Fail(*first_error);
  return OnOwnThread([this]() -> Result<UniqueFd> {
    if (::unshare(CLONE_NEWNET) != 0) {
      return Fail("while creating network namespace: " + ErrnoText(errno));
    }
    // From here the thread is outside the host namespace: it goes back, or it ends unused.
    const std::string path =
        fmt::format("/proc/self/task/{}/ns/net", static_cast<long>(::syscall(SYS_gettid)));
    // /proc/self/ns/net would show the main thread's namespace, not this thread's new one, hence
    // the path by thread ID. The open descriptor keeps the new namespace alive once this thread
    // has left it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail("while opening " + path + ": " + ErrnoText(errno));
    // Created after the unshare, so the ioctls below act on the new namespace's loopback, which
    // starts out down.
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = sock && ::ioctl(sock.Get(), SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    // The flags are read first and written back with IFF_UP added, so the others survive. After a
    // failed step the next call is skipped, which leaves errno at the step that failed.
    up = up && ::ioctl(sock.Get(), SIOCSIFFLAGS, &req) == 0;
    if (!up) return Fail("while creating loopback interface: " + ErrnoText(errno));
    (void)EnterHostNetworkNamespace();
    return fd;
  });
}

Result<UniqueFd> Manager::DialFromContainerNamespace(const std::string& container_id,
                                                     const std::string& protocol,
                                                     const std::string& address) {
  return OnOwnThread([&]() -> Result<UniqueFd> {
    if (auto ok = EnterContainerNetworkNamespace(container_id); !ok) {
      return Fail(Wrap("container namespace error", ok.error()));
    }
    auto dial = [&]() -> Result<UniqueFd> {
      const std::string what = "dial " + protocol + " " + address + ": ";
      const int type = SocketType(protocol);
      if (type < 0) return Fail(what + "unknown network " + protocol);
      // The last colon splits host and port, so an IPv6 literal keeps its own: "[::1]:80" gives
      // "[::1]" and "80", and the brackets are stripped next.
      const auto colon = address.rfind(':');
      if (colon == std::string::npos) return Fail(what + "missing port in address");
      std::string host = address.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      const std::string port_text = address.substr(colon + 1);
      // The limit of five digits keeps std::stoi within int; "99999" gets through to the
      // comparison and is refused there.
      if (port_text.empty() || port_text.size() > 5 ||
          !std::all_of(port_text.begin(), port_text.end(), ::isdigit) ||
          std::stoi(port_text) > 65535) {
        return Fail(what + "invalid port");
      }
      const auto port = htons(static_cast<uint16_t>(std::stoi(port_text)));
      sockaddr_storage ss{};
      socklen_t len;
      // An address such as ":80" means the container's own loopback, as the thread is already in
      // its namespace.
      if (host.empty()) host = "127.0.0.1";
      auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
      // Only literals are accepted: nothing is resolved, so a host name ends in "no such host".
      if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        len = sizeof *v4;
      } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        len = sizeof *v6;
      } else {
        return Fail(what + "no such host");
      }
      // A socket belongs to the namespace it was created in, so the connection stays in the
      // container's after the thread has gone back.
      UniqueFd fd(::socket(ss.ss_family, type | SOCK_CLOEXEC, 0));
      if (!fd) return Fail(what + "socket: " + ErrnoText(errno));
      int rc;
      do {
        rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return Fail(what + "connect: " + ErrnoText(errno));
      return fd;
    };
    auto conn = dial();
    (void)EnterHostNetworkNamespace();
    return conn;
  });
}

// Knows only the ports this manager has reserved, not those held by other processes; an unknown
// protocol counts as unused.
bool Manager::IsPortUsed(const std::string& protocol, int port) const {
  std::shared_lock lock(mu_);
  auto it = host_port_in_use_.find(protocol);
  return it != host_port_in_use_.end() &&
         std::find(it->second.begin(), it->second.end(), port) != it->second.end();
}

void Manager::ReleasePorts(const std::vector<std::pair<std::string, int>>& ports) {
  std::unique_lock lock(mu_);
  for (const auto& [protocol, port] : ports) {
    auto& list = host_port_in_use_[protocol];
    // The last reservation of the port goes: a port is listed at most once per protocol.
    for (auto it = list.end(); it != list.begin();) {
      // The step back comes before the read because end() cannot be dereferenced. The loop stops
      // right after the erase, which invalidates the iterator.
      --it;
      if (*it == port) {
        list.erase(it);
        break;
      }
    }
  }
}

Result<void> Manager::Keep(const std::string& container_id, const std::string& netns_id,
                           const std::vector<Network>& networks) const {
  // Without a result directory nothing is recorded, and that counts as success.
  if (config_.result_dir.empty()) return {};
  // Each call replaces the whole record, so the caller passes every network that should still be
  // in it.
  Json doc{{"containerID", container_id}, {"netnsID", netns_id}, {"networks", Json::array()}};
  for (const Network& n : networks) {
    doc["networks"].push_back(NetworkToJson(n.plugin_dirs, n.list, n.rt, n.result));
  }
  auto ok = WriteFileAtomic(config_.result_dir + "/" + container_id, doc.dump(),
                            WriteFileOptions{.mode = 0600});
  if (!ok) return Fail(Wrap("while keeping the network results", ok.error()));
  return {};
}

void Manager::Forget(const std::string& container_id) const {
  // Without this test the path would become "/" followed by the ID, outside any result directory.
  if (config_.result_dir.empty()) return;
  ::unlink((config_.result_dir + "/" + container_id).c_str());
}

Result<void> Manager::DeleteEach(const std::vector<Network>& networks,
                                 const std::vector<std::size_t>& which,
                                 std::vector<bool>& done) const {
  // Every network is deleted, whatever the others answer, each with a deadline of its own:
  // however many networks there are and however slow their plug-ins, each gets the time to be
  // deleted.
  std::vector<Error> failures;
  // The order of `which` is the order of deletion. Only successes are marked in `done`, and the
  // other elements keep the value the caller gave them.
  for (const std::size_t k : which) {
    const Network& n = networks[k];
    lib::cni::Client client(n.plugin_dirs, config_.protected_dirs);
    auto [ctx, cancel] = Context::Background()->WithTimeout(config_.exec_timeout);
    if (auto ok = client.DelNetworkList(*ctx, n.list, n.rt, n.result); ok) {
      done[k] = true;
    } else {
      failures.push_back(std::move(ok.error()));
    }
    cancel();
  }
  if (failures.empty()) return {};
  // A single failure is returned whole, without the wrapping a list of several gets.
  if (failures.size() == 1) return Fail(std::move(failures[0]));
  // The first failure stays the cause, with its status code.
  return Fail(Error(MultiErrorText(failures), failures[0]));
}

// The ID is checked first, then the request by itself, and only then the plug-ins on disk. Nothing
// is reserved or attached yet, so a plan can simply be dropped. The first two kinds of fault are
// the request's; a failure to find plug-ins is passed on without being marked as an invalid
// argument here.
Result<Manager::Plan> Manager::PlanNetworks(
    const std::string& container_id, const std::vector<api::NetworkInterface>& interfaces) const {
  if (auto ok = CheckContainerID(container_id); !ok) {
    return Fail(std::move(ok.error()).WithCode(grpc::StatusCode::INVALID_ARGUMENT));
  }
  auto plan = CheckNetworks(container_id, interfaces);
  if (!plan) return Fail(plan.error());
  if (auto ok = FindPlugins(*plan); !ok) return Fail(BoundedError(ok.error(), kErrorTextLimit));
  return plan;
}

// Takes one host port in three steps: choose it, enter it in the shared list, bind it. What was
// taken is left in `reserved` and `listeners`, which the caller releases, also when a later step
// fails.
Result<void> Manager::ReservePort(const PortRequest& request, Network& n,
                                  std::vector<std::pair<std::string, int>>& reserved,
                                  std::vector<UniqueFd>& listeners) {
  const std::string& protocol = request.protocol;
  int port = request.host_port;
  if (port == 0) {
    auto random = GetRandomPort(protocol);
    if (!random) {
      return Fail(fmt::format("could not allocate {} port: {}", protocol, random.error().Text()));
    }
    port = *random;
  }
  // CheckNetworks has compared only the ports a request names; one picked at random meets the
  // agent's ports here for the first time.
  for (const AgentPort& own : config_.agent_ports) {
    if (own.protocol == protocol && own.port == port) {
      return Fail(fmt::format("could not use {} port {}: used by the agent", protocol, port));
    }
  }
  {
    // The search and the insertion share one exclusive lock, so two set-ups cannot both find the
    // port free and take it.
    std::unique_lock lock(mu_);
    auto& in_use = host_port_in_use_[protocol];
    if (std::find(in_use.begin(), in_use.end(), port) != in_use.end()) {
      return Fail(fmt::format("could not use {} port {}: already used", protocol, port));
    }
    in_use.push_back(port);
  }
  // Recorded after the insertion and before the bind: a failed bind then gives the port back,
  // while a port found in use above is not in the list and stays with its holder.
  reserved.emplace_back(protocol, port);
  // The shared list covers only this manager; the bind shows whether another process has the port.
  // The listener holds it until the set-up returns.
  auto listener = BindAll(protocol, port);
  if (!listener) {
    return Fail(
        fmt::format("could not use {} port {}: {}", protocol, port, listener.error().Text()));
  }
  listeners.push_back(std::move(*listener));
  // The port actually chosen is stored, not the 0 of the request, so the plug-ins and Status both
  // see the real number.
  n.rt.capability_args["portMappings"].push_back(
      Json{{"hostPort", port}, {"containerPort", request.container_port}, {"protocol", protocol}});
  return {};
}

Result<void> Manager::SetupNetworks(const std::string& container_id, UniqueFd& nsfd,
                                    const std::vector<api::NetworkInterface>& interfaces) {
  auto plan = PlanNetworks(container_id, interfaces);
  if (!plan) return Fail(plan.error());
  return SetupNetworks(nsfd, std::move(*plan));
}

Result<void> Manager::SetupNetworks(UniqueFd& nsfd, Plan plan) {
  // This refers into `plan`, of which only the networks are moved out below, so it stays good to
  // the end.
  const std::string& container_id = plan.container_id_;
  {
    std::shared_lock lock(mu_);
    if (container_interfaces_.contains(container_id)) {
      return Fail("container " + container_id + " already has network interfaces");
    }
  }
  std::vector<std::pair<std::string, int>> reserved;
  std::vector<UniqueFd> listeners;  // closed on every way out
  // The reserved ports go back on every way out, unless kept for networks still attached.
  Rollback release_ports;
  // The list is captured by reference, so the release covers ports added to it later. It is
  // declared before the rollback and thus still exists when the rollback runs.
  release_ports.Add("release ports", [this, &reserved] { ReleasePorts(reserved); });
  const std::string netns = NamespacePath(nsfd.Get());
  const std::string netns_id = NamespaceID(nsfd.Get());
  std::vector<Network> networks;
  for (PlannedNetwork& planned : plan.networks_) {
    planned.network.rt.netns = netns;
    for (const PortRequest& port : planned.ports) {
      if (auto ok = ReservePort(port, planned.network, reserved, listeners); !ok) return ok;
    }
    networks.push_back(std::move(planned.network));
  }
  // Set by Undo: left[k] is true when network k could not be deleted after a failure.
  std::vector<bool> left(networks.size(), false);
  if (auto ok = AddNetworks(container_id, netns_id, networks, left); !ok) {
    // What the rollback could not delete is kept, with its host ports, for CleanupNetworks
    // (and its record for the next start's): the namespace stays the caller's, so the DELs
    // reach it by a process inside it, if any, never by the caller's descriptor number.
    if (std::find(left.begin(), left.end(), true) != left.end()) {
      // The entry's nsfd stays unset, which marks it as a leftover: Status and
      // EnterContainerNetworkNamespace refuse it, and CleanupNetworks looks for the namespace by
      // its identity.
      Entry entry;
      entry.networks = std::move(networks);
      entry.deleted.reserve(left.size());
      // The flags are inverted: left {false, true} becomes deleted {true, false}, so clean-up
      // starts with the second network.
      for (const bool l : left) entry.deleted.push_back(!l);
      entry.ports = reserved;
      entry.netns_id = netns_id;
      std::unique_lock lock(mu_);
      container_interfaces_.emplace(container_id, std::move(entry));
      release_ports.Commit();
    }
    return Fail(BoundedError(std::move(ok.error()), kErrorTextLimit));
  }
  {
    std::unique_lock lock(mu_);
    Entry entry;
    entry.networks = std::move(networks);
    entry.deleted.assign(entry.networks.size(), false);
    // The descriptor is taken from the caller only here, after all ADDs have succeeded. Its number
    // does not change with the move, so the path in each network's rt.netns stays valid.
    entry.nsfd = std::make_shared<UniqueFd>(std::move(nsfd));
    entry.ports = reserved;
    entry.netns_id = netns_id;
    container_interfaces_.emplace(container_id, std::move(entry));
  }
  release_ports.Commit();
  return {};
}

Result<void> Manager::AddNetworks(const std::string& container_id, const std::string& netns_id,
                                  std::vector<Network>& networks, std::vector<bool>& left) const {
  if (networks.empty()) return {};
  // Kept before the first ADD: a crash from here on leaves a record to clean up from.
  if (auto ok = Keep(container_id, netns_id, networks); !ok) return ok;
  // One deadline covers all the ADDs together, unlike the DELs.
  auto [ctx, cancel] = Context::Background()->WithTimeout(config_.exec_timeout);
  for (std::size_t i = 0; i < networks.size(); ++i) {
    lib::cni::Client client(networks[i].plugin_dirs, config_.protected_dirs);
    lib::cni::AddProgress progress;
    auto result = client.AddNetworkList(*ctx, networks[i].list, networks[i].rt, &progress);
    if (result) {
      networks[i].result = std::move(*result);
      continue;
    }
    cancel();
    // The failing network may be half attached (unless none of its plug-ins started): it is
    // deleted along with those before it, last first, each DEL with a deadline of its own
    // (the ADDs may have spent the time).
    std::vector<std::size_t> attached;
    // With a failure at i = 1 and a plug-in started, k runs from 1 down to 0 and both are deleted;
    // if none had started, only network 0 is.
    for (std::size_t k = i + (progress.started > 0 ? 1 : 0); k-- > 0;) attached.push_back(k);
    return Undo(container_id, netns_id, networks, attached, std::move(result.error()), left);
  }
  cancel();
  // Written a second time because the record now also holds the ADD results, which the DELs are
  // given.
  if (auto ok = Keep(container_id, netns_id, networks); !ok) {
    // Without a record a crash would leak them: undo rather than run unrecorded.
    std::vector<std::size_t> attached;
    for (std::size_t k = networks.size(); k-- > 0;) attached.push_back(k);
    return Undo(container_id, netns_id, networks, attached, std::move(ok.error()), left);
  }
  return {};
}

Result<void> Manager::Undo(const std::string& container_id, const std::string& netns_id,
                           const std::vector<Network>& networks,
                           const std::vector<std::size_t>& attached, Error cause,
                           std::vector<bool>& left) const {
  // All networks start as not deleted; with an empty `attached` the deletion succeeds at once and
  // the record goes, as when the first ADD starts no plug-in.
  std::vector<bool> done(networks.size(), false);
  auto undone = DeleteEach(networks, attached, done);
  if (undone) {
    // Nothing stays attached (or nothing was): the record goes at once.
    Forget(container_id);
    return Fail(std::move(cause));
  }
  std::vector<Network> remaining;
  for (const std::size_t k : attached) {
    if (done[k]) continue;
    left[k] = true;
  }
  // Walks all networks rather than `attached`, which runs backwards, so the record keeps the
  // set-up order.
  for (std::size_t k = 0; k < networks.size(); ++k) {
    if (left[k]) remaining.push_back(networks[k]);
  }
  // The record names only what is still attached.
  (void)Keep(container_id, netns_id, remaining);
  logger::Warn(
      "could not delete the networks of a failed set-up; they are deleted by the container's "
      "clean-up, and their record is kept for the next start",
      logger::String("id", container_id),
      logger::String("record", config_.result_dir + "/" + container_id),
      logger::Err(undone.error()));
  // The failure that made the set-up fail comes first: the DEL's alone would hide why.
  return Fail(Error(cause.Text() + "; and the networks it attached could not be deleted: " +
                        undone.error().Text(),
                    cause));
}

// Also true for what a failed set-up left, so a caller can tell that clean-up is still due.
bool Manager::HoldsNetworks(const std::string& container_id) const {
  std::shared_lock lock(mu_);
  return container_interfaces_.contains(container_id);
}

Result<void> Manager::CleanupNetworks(const std::string& container_id) {
  // Shared with the entry, so the mutex outlives an entry erased while another call waits on it.
  // It is locked after mu_ is released; otherwise a waiting call would hold mu_ for as long as the
  // plug-ins run.
  std::shared_ptr<std::mutex> cleaning;
  {
    std::shared_lock lock(mu_);
    auto it = container_interfaces_.find(container_id);
    if (it == container_interfaces_.end()) return {};
    cleaning = it->second.cleaning;
  }
  // One clean-up of a container at a time: a second one waits, then finds what the first left.
  std::lock_guard one_at_a_time(*cleaning);
  std::vector<Network> networks;
  std::vector<bool> done;
  std::shared_ptr<UniqueFd> nsfd;
  std::vector<std::pair<std::string, int>> ports;
  std::string netns_id;
  {
    // Read again after the wait: the earlier call may have erased the entry, which is then a
    // success, or have deleted some of its networks.
    std::shared_lock lock(mu_);
    auto it = container_interfaces_.find(container_id);
    if (it == container_interfaces_.end()) return {};
    networks = it->second.networks;
    done = it->second.deleted;
    nsfd = it->second.nsfd;
    ports = it->second.ports;
    netns_id = it->second.netns_id;
  }
  // What a failed set-up left: its namespace was its caller's, and the descriptor's number may
  // name another one now. A process still inside gives a path to it; without one the plug-ins
  // release what lives outside, and the namespace is gone.
  if (!nsfd) {
    const std::string netns = FindNamespace(netns_id);
    for (Network& n : networks) n.rt.netns = netns;
  }
  // From the first network not yet deleted: a retry does not repeat what an earlier call did.
  std::vector<std::size_t> which;
  for (std::size_t k = 0; k < networks.size(); ++k) {
    if (!done[k]) which.push_back(k);
  }
  auto deleted = DeleteEach(networks, which, done);
  if (!deleted) {
    std::vector<Network> remaining;
    {
      std::unique_lock lock(mu_);
      if (auto it = container_interfaces_.find(container_id); it != container_interfaces_.end()) {
        // Looked up anew because mu_ was free while the plug-ins ran. The entry, its ports and its
        // descriptor stay, so that a retry has what it needs.
        it->second.deleted = done;
      }
    }
    // The record is rewritten only if this call got further: with networks 1 and 2 due and 1
    // deleted, one remains of two and is written; with none deleted the record is already right.
    for (std::size_t k = 0; k < networks.size(); ++k) {
      if (!done[k]) remaining.push_back(networks[k]);
    }
    // The next start deletes only what is still attached.
    if (remaining.size() < which.size()) (void)Keep(container_id, netns_id, remaining);
    return Fail(BoundedError(std::move(deleted.error()), kErrorTextLimit));
  }
  {
    std::unique_lock lock(mu_);
    container_interfaces_.erase(container_id);
  }
  // The ports are given back only after every DEL has succeeded, as a mapping still in place would
  // clash with their next user.
  ReleasePorts(ports);
  Forget(container_id);
  // Closed last, because the DELs reach the namespace through this descriptor's path.
  if (nsfd) {
    if (int err = nsfd->Close(); err != 0) return Fail("close: " + ErrnoText(err));
  }
  return {};
}

std::optional<api::NetworkStatus> Manager::Status(const std::string& container_id) const {
  std::vector<Network> networks;
  {
    std::shared_lock lock(mu_);
    auto it = container_interfaces_.find(container_id);
    // What a failed set-up left is attached to no container.
    if (it == container_interfaces_.end() || !it->second.nsfd) return std::nullopt;
    networks = it->second.networks;
  }
  api::NetworkStatus status;
  for (const Network& n : networks) {
    // Added before the conversion, so each network has its place in the answer; one whose result
    // cannot be converted stays an empty entry.
    api::InterfaceStatus* s = status.add_interfaces();
    // The 0.4.0 form is asked for because its "ips" carry the "version" field that sorts the
    // addresses below; the 1.0.0 form has dropped it.
    auto result = lib::cni::ConvertResult(n.result, "0.4.0");
    if (!result) continue;
    s->set_name(n.rt.ifname);
    if (auto pms = n.rt.capability_args.find("portMappings"); pms != n.rt.capability_args.end()) {
      for (const Json& pm : *pms) {
        api::PortMapping* out = s->add_port_mappings();
        out->set_host_port(pm.value("hostPort", 0u));
        out->set_container_port(pm.value("containerPort", 0u));
        out->set_protocol(pm.value("protocol", "") == "udp" ? api::PortMapping::PROTOCOL_UDP
                                                            : api::PortMapping::PROTOCOL_TCP);
      }
    }
    if (auto ips = result->find("ips"); ips != result->end() && ips->is_array()) {
      for (const Json& ip : *ips) {
        const std::string version = ip.value("version", ""), address = ip.value("address", "");
        if (version == "4") s->add_ipv4(address);
        if (version == "6") s->add_ipv6(address);
      }
    }
  }
  return status;
}

Result<void> Manager::CleanupKeptNetworks() {
  if (config_.result_dir.empty()) return {};
  // The names are gathered before any clean-up, since that removes, replaces or renames files in
  // the directory being listed.
  std::vector<std::string> names;
  {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(config_.result_dir, ec)) {
      // Records kept aside (kKeptAside) and temporary files start with a dot.
      const std::string name = e.path().filename().string();
      if (!name.empty() && name[0] != '.') names.push_back(name);
    }
    if (ec) return Fail("while reading " + config_.result_dir + ": " + ec.message());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> errors;
  // One container's failure does not stop the others; the errors are reported together at the end.
  for (const std::string& id : names) {
    if (auto done = CleanupKeptNetwork(id); !done) {
      errors.push_back("container " + id + ": " + done.error().Text());
    }
  }
  if (!errors.empty()) return Fail(MultiErrorText(errors));
  return {};
}

Result<void> Manager::CleanupKeptNetwork(const std::string& id) {
  if (config_.result_dir.empty()) return {};
  {
    std::shared_lock lock(mu_);
    // An entry in memory means this run owns the networks, so the record is not a leftover.
    if (container_interfaces_.contains(id)) return {};
  }
  struct stat st {};
  // A missing record means there is nothing to do. Any other error is left to the read in
  // DeleteKept, which reports it.
  if (::lstat((config_.result_dir + "/" + id).c_str(), &st) != 0 && errno == ENOENT) return {};
  // Declared outside the try block so that CountFailedCleanup gets whatever was parsed, even when
  // DeleteKept ends in an exception. It stays null if the record could not be read or parsed.
  Json doc;
  Result<void> done;
  try {
    done = DeleteKept(id, doc);
  } catch (const Json::exception& e) {
    done = Fail(std::string("malformed kept results: ") + e.what());
  }
  if (done) {
    Forget(id);
    return {};
  }
  CountFailedCleanup(id, doc, done.error());
  return done;
}

Result<void> Manager::DeleteKept(const std::string& id, Json& doc) const {
  auto text = ReadFile(config_.result_dir + "/" + id);
  if (!text) return Fail(Wrap("while reading the kept results", text.error()));
  try {
    doc = ParseJson(*text);
  } catch (const Json::exception& e) {
    return Fail(std::string("while reading the kept results: ") + e.what());
  }
  // The descriptor died with the agent that held it, and its number may name something
  // else now. A process still inside the namespace (the container's) gives a path to it;
  // without one the plug-ins release what lives outside, and the namespace is gone.
  const std::string netns = FindNamespace(doc.value("netnsID", ""));
  std::vector<Network> networks;
  Json kept = Json::array();  // the record of each of `networks`
  // A missing key or a wrong type throws out of at() or get(); CleanupKeptNetwork catches that and
  // counts it as a failed try.
  for (const Json& j : doc.at("networks")) {
    Network n;
    n.plugin_dirs = j.at("pluginDirs").get<std::vector<std::string>>();
    auto list = lib::cni::ParseConfigList(j.at("config").get<std::string>());
    if (!list) return Fail(list.error());
    n.list = std::move(*list);
    n.rt.container_id = id;
    n.rt.netns = netns;
    n.rt.ifname = j.at("ifname").get<std::string>();
    for (const Json& kv : j.at("args")) {
      n.rt.args.emplace_back(kv.at(0).get<std::string>(), kv.at(1).get<std::string>());
    }
    n.rt.capability_args = j.at("capabilityArgs");
    n.result = j.at("result");
    // The plug-ins refuse a name of CNI's rules before doing anything, at ADD as at DEL: such a
    // network was never attached, and no DEL would ever get through.
    if (auto named = CheckNames(id, n); !named) {
      logger::Warn("a kept network the plug-ins refuse by its name is dropped, not deleted",
                   logger::String("id", id), logger::String("network", n.list.name),
                   logger::Err(named.error()));
      continue;
    }
    networks.push_back(std::move(n));
    kept.push_back(j);
  }
  std::vector<std::size_t> which;
  // Last attached goes first, as in Undo: three networks give 2, 1, 0.
  for (std::size_t k = networks.size(); k-- > 0;) which.push_back(k);
  std::vector<bool> done(networks.size(), false);
  auto deleted = DeleteEach(networks, which, done);
  if (!deleted) {
    // The record keeps only what is still attached: the next try starts there.
    Json remaining = Json::array();
    for (std::size_t k = 0; k < networks.size(); ++k) {
      if (!done[k]) remaining.push_back(kept[k]);
    }
    // The comparison is with the record's own list, so networks dropped by name count as well: of
    // three, one dropped and one deleted leave one. The document in memory is shortened too,
    // because CountFailedCleanup may write it again.
    if (remaining.size() != doc.at("networks").size()) {
      doc["networks"] = std::move(remaining);
      (void)WriteFileAtomic(config_.result_dir + "/" + id, doc.dump(),
                            WriteFileOptions{.mode = 0600});
    }
  }
  return deleted;
}

Result<void> Manager::CheckNames(const std::string& container_id, const Network& n) {
  if (auto ok = CheckContainerID(container_id); !ok) return ok;
  if (auto ok = CheckNetworkName(n.list.name); !ok) return ok;
  return CheckInterfaceName(n.rt.ifname);
}

void Manager::CountFailedCleanup(const std::string& id, Json& doc, const Error& error) const {
  const std::string path = config_.result_dir + "/" + id;
  // A record that cannot be read never will be; one whose DEL failed at kCleanupTries starts
  // is not tried at every start forever.
  int tries = kCleanupTries;
  // Only a document with a network list is worth another try; anything else keeps the full count
  // and is put aside at once. A record without a counter gives 0 + 1 = 1.
  if (doc.is_object() && doc.contains("networks")) {
    auto it = doc.find("cleanupFailures");
    tries = (it != doc.end() && it->is_number_integer() ? it->get<int>() : 0) + 1;
  }
  if (tries < kCleanupTries) {
    // The count lives in the record itself, which is how it survives from one start to the next.
    doc["cleanupFailures"] = tries;
    (void)WriteFileAtomic(path, doc.dump(), WriteFileOptions{.mode = 0600});
    logger::Warn(
        "could not delete the networks of an earlier run's container; tried again at "
        "the next start",
        logger::String("id", id), logger::String("record", path), logger::Int("tries", tries),
        logger::Err(error));
    return;
  }
  const std::string aside_dir = config_.result_dir + "/" + std::string(kKeptAside);
  const std::string aside = aside_dir + "/" + id;
  // An existing directory is fine. If either step fails, the record stays where it is and the next
  // start finds it again; the rename replaces an older record put aside under the same ID.
  if ((::mkdir(aside_dir.c_str(), 0700) != 0 && errno != EEXIST) ||
      ::rename(path.c_str(), aside.c_str()) != 0) {
    logger::Error("could not keep a network record aside", logger::String("id", id),
                  logger::String("record", path), logger::String("cause", ErrnoText(errno)),
                  logger::Err(error));
    return;
  }
  logger::Error(
      "the networks of an earlier run's container could not be deleted; their record "
      "is kept aside and no longer tried",
      logger::String("id", id), logger::String("record", aside), logger::Int("tries", tries),
      logger::Err(error));
}

}  // namespace ow::network
