// Container networks: a network namespace of its own for every container that asks for networks,
// connections dialled from inside it, and its attachment to CNI networks (port mappings, IP
// ranges, bandwidth limits) with the addresses it got reported back.
//
// Host ports of port mappings are reserved per protocol while a container holds them, so that
// two containers never map one port, and are bound by the agent during the set-up, so that a
// port another program listens on is refused. The ADD results are kept on disk (one file per
// container, mode 0600), so that the networks of containers left behind by a crash are deleted
// at the next start.
//
// A container's life as the service drives it:
//   start:     NewManager({WithResultDirectory(<compute dir>/network), WithAgentPorts(...)}),
//              then, before any container is made, CleanupKeptNetwork(id) for each container
//              an earlier run left (or CleanupKeptNetworks() for all of them at once);
//   creation:  fd = NewNetworkNamespace(); the runtime specification's network namespace path
//              is NamespacePath(fd.Get()); ... SetupNetworks(id, fd, interfaces) (fd is the
//              manager's from then on; on failure the caller still closes it), Status(id) into
//              the state record; CleanupNetworks(id) when a later creation step fails;
//   teardown:  CleanupNetworks(id), until it succeeds: every end of a container (a failed
//              creation's included, whatever its SetupNetworks answered) runs the same call,
//              which resumes with what an earlier call could not delete;
//   port-forward: DialFromContainerNamespace(id, "tcp", "127.0.0.1:<port>").
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "lib/cni/cni.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::network {

namespace api = orbweave::api::v1;

// One deadline for all ADDs of one set-up, and one for each DEL (of a rollback, a clean-up or a
// start's clean-up of what an earlier run left), so that no network stays attached for want of
// time however many there are.
inline constexpr std::chrono::seconds kCniExecTimeout{10};
// The longest error text of a set-up or a clean-up: it reaches the client as its call's status,
// which must fit in the call's metadata whatever the plug-ins said (each plug-in's own text is
// cut shorter by the CNI client).
inline constexpr std::size_t kErrorTextLimit = 2048;
// The starts at which the clean-up of a kept record is tried; then the record is moved to
// kKeptAside below the result directory, logged as an error, and left to the operator.
inline constexpr int kCleanupTries = 3;
inline constexpr std::string_view kKeptAside = ".failed";

// The most host ports one interface may ask for, and a whole request. Each is a listener the
// agent holds through the set-up, and rules the port-mapping plug-in writes within the set-up's
// deadline (portmap takes about 2 s for 128 on a loaded node, 13 s for 256, 80 s for 1,024);
// real services map a few ports, or a range of some tens.
inline constexpr std::size_t kMaxPortMappings = 128;
inline constexpr std::size_t kMaxRequestPortMappings = 512;

// A port the agent itself listens on: never handed to a container.
struct AgentPort {
  std::string protocol;  // "tcp" or "udp"
  int port = 0;
};

// Debian's packaged plug-ins: searched after the configured directories.
inline constexpr std::string_view kPackagedPluginPath = "/usr/lib/cni";

struct ManagerConfig {
  std::string plugin_path;  // default: <directory of the executable>/cni/amd64
  std::string result_dir;   // where ADD results are kept; empty keeps none
  std::vector<AgentPort> agent_ports;
  std::chrono::milliseconds exec_timeout = kCniExecTimeout;
  std::vector<std::string> protected_dirs;  // never plug-in directories, nor anything below
};
using ManagerOption = std::function<void(ManagerConfig&)>;

// The default plug-in directory instead of the one beside the executable.
ManagerOption WithPluginPath(std::string path);
// The directory of kept results (created 0700 when missing).
ManagerOption WithResultDirectory(std::string dir);
// Ports of the agent's own listeners, refused as host ports.
ManagerOption WithAgentPorts(std::vector<AgentPort> ports);
ManagerOption WithExecTimeout(std::chrono::milliseconds timeout);
// Directories of the agent's own state (bundles, writable layers, volumes, container roots):
// what lies below them is the containers' to write, so no plug-in is run from there.
ManagerOption WithProtectedDirectories(std::vector<std::string> dirs);

// The characters CNI allows in a container identifier (kept files are named by it and the
// plug-ins receive it): `invalid container ID "<id>"`.
Result<void> CheckContainerID(const std::string& id);
// The same rule for the name of a configuration list, at most kMaxNetworkName bytes (the
// plug-ins name files by it): `invalid network name "<name>"`.
inline constexpr std::size_t kMaxNetworkName = 255;
Result<void> CheckNetworkName(const std::string& name);
// A name the kernel and the plug-ins take for a link (at most 15 bytes, not "." or "..", no
// "/", ":", "%", Unicode white space, a byte the kernel takes for a space (0xA0 among them, as
// in U+0120) or NUL): `invalid interface name "<name>": <why>`.
Result<void> CheckInterfaceName(const std::string& name);

class Manager {
 private:
  struct Network {
    std::vector<std::string> plugin_dirs;
    lib::cni::NetworkConfigList list;
    lib::cni::RuntimeConf rt;
    lib::cni::Json result;
  };
  // A host port a mapping asks for (0: one the system picks), reserved and bound at set-up.
  struct PortRequest {
    std::string protocol;
    int host_port = 0;
    int container_port = 0;
  };
  struct PlannedNetwork {
    Network network;
    std::vector<PortRequest> ports;
    bool own_dir = false;  // the request names a plug-in directory (the first of plugin_dirs)
  };

 public:
  // What a set-up attaches, checked and built before anything is made: plug-in directories and
  // lists, port mappings, IP ranges, bandwidth limits and CNI arguments.
  class Plan {
   private:
    friend class Manager;
    std::string container_id_;
    std::vector<PlannedNetwork> networks_;
  };

  explicit Manager(ManagerConfig config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A new network namespace with its loopback interface up, held by the returned descriptor.
  Result<UniqueFd> NewNetworkNamespace();

  // Checks `interfaces` as the request gives them (the container's identifier is the caller's
  // to check, with CheckContainerID), reading nothing else (no file, no port): interface names
  // (each once; "lo" for the loopback plug-in alone), network names, plug-in directories named
  // by absolute paths, configuration lists, port mappings (a host port once per protocol in the
  // request, never one of the agent's), IP ranges, bandwidth limits the plug-in and the kernel
  // take, CNI arguments. A fault is the request's: InvalidArgument.
  Result<Plan> CheckNetworks(const std::string& container_id,
                             const std::vector<api::NetworkInterface>& interfaces) const;
  // The plug-in directories the plan names (root's alone) and every plug-in it would run.
  Result<void> FindPlugins(const Plan& plan) const;
  // CheckContainerID, CheckNetworks, then FindPlugins (nothing is reserved, bound or run).
  Result<Plan> PlanNetworks(const std::string& container_id,
                            const std::vector<api::NetworkInterface>& interfaces) const;
  // Attaches the namespace `nsfd` to each network of `plan` in order: its host ports reserved
  // and bound, then the plug-ins' ADD. On success the manager owns the descriptor (`nsfd` is
  // left empty) until CleanupNetworks; on failure it stays with the caller, and every network
  // the call attached is deleted again, each DEL with its own deadline. What such a rollback
  // could not delete stays held for the container (its host ports with it, HoldsNetworks true,
  // no Status) until CleanupNetworks deletes it; the error then names the ADD's failure and
  // the DEL's. A failure that attached nothing (no plug-in started) leaves nothing, no record.
  Result<void> SetupNetworks(UniqueFd& nsfd, Plan plan);
  // PlanNetworks, then SetupNetworks of its plan.
  Result<void> SetupNetworks(const std::string& container_id, UniqueFd& nsfd,
                             const std::vector<api::NetworkInterface>& interfaces);
  // Deletes the container's networks, then releases its host ports and closes its namespace
  // descriptor; also what a failed SetupNetworks could not delete. Idempotent and resumable:
  // every network not yet deleted is tried, in request order, each with a deadline of its own,
  // whatever the others answer; each one deleted is remembered (and dropped from the kept
  // record), so a second call starts with what is left. Until all are gone the call fails
  // with their errors and keeps the rest (ports, descriptor, record); without anything held
  // for the container it succeeds at once. Calls for one container run one at a time.
  Result<void> CleanupNetworks(const std::string& container_id);
  // Whether anything of the container is held for CleanupNetworks: its networks, or what a
  // failed set-up could not delete.
  bool HoldsNetworks(const std::string& container_id) const;
  // Names, port mappings and addresses of the container's networks, in request order.
  std::optional<api::NetworkStatus> Status(const std::string& container_id) const;

  // Deletes the networks of every kept result this manager does not hold: containers of an
  // agent that ended without cleaning up, and set-ups whose rollback failed. Each one done is
  // forgotten; the error lists the others, each of which is logged with its record and counted
  // in it: after kCleanupTries failed starts (at once when it cannot be read) the record is
  // kept aside, logged as an error, and not tried again.
  Result<void> CleanupKeptNetworks();
  // The same for the kept result of one container: nothing when there is none, or when this
  // manager holds the container.
  Result<void> CleanupKeptNetwork(const std::string& container_id);

  // A connection ("tcp" or "udp", to "host:port") opened from inside the container's namespace.
  Result<UniqueFd> DialFromContainerNamespace(const std::string& container_id,
                                              const std::string& protocol,
                                              const std::string& address);

  // Whether a container holds `port` under `protocol`.
  bool IsPortUsed(const std::string& protocol, int port) const;
  const std::string& PluginPath() const { return config_.plugin_path; }

 private:
  struct Entry {
    std::vector<Network> networks;
    std::vector<bool> deleted;  // the networks a clean-up already deleted
    // Null for what a failed set-up left: the namespace stayed its caller's.
    std::shared_ptr<UniqueFd> nsfd;
    std::vector<std::pair<std::string, int>> ports;  // host ports it holds
    std::string netns_id;
    std::shared_ptr<std::mutex> cleaning = std::make_shared<std::mutex>();
  };

  Result<void> CheckNetwork(const std::string& container_id, const api::NetworkInterface& ni,
                            PlannedNetwork& planned) const;
  static Result<PortRequest> CheckPort(const api::PortMapping& pm);
  // Reserves and binds the host port of `request` and adds its mapping to `n`.
  Result<void> ReservePort(const PortRequest& request, Network& n,
                           std::vector<std::pair<std::string, int>>& reserved,
                           std::vector<UniqueFd>& listeners);
  // The ADDs, in order, with their record kept; a failure deletes what was added, and
  // `left` marks what could not be.
  Result<void> AddNetworks(const std::string& container_id, const std::string& netns_id,
                           std::vector<Network>& networks, std::vector<bool>& left) const;
  // The rollback of a set-up that failed with `cause`: DELs the `attached` networks in that
  // order, marks in `left` those still attached, and keeps the record of only those (none:
  // no record).
  Result<void> Undo(const std::string& container_id, const std::string& netns_id,
                    const std::vector<Network>& networks, const std::vector<std::size_t>& attached,
                    Error cause, std::vector<bool>& left) const;
  Result<void> EnterContainerNetworkNamespace(const std::string& container_id) const;
  Result<void> EnterHostNetworkNamespace() const;
  Result<void> Keep(const std::string& container_id, const std::string& netns_id,
                    const std::vector<Network>& networks) const;
  void Forget(const std::string& container_id) const;
  // The DELs of the kept record of `container_id`, read into `doc`.
  Result<void> DeleteKept(const std::string& container_id, lib::cni::Json& doc) const;
  // Counts a failed start-up clean-up in the record `doc`, or keeps it aside (see
  // CleanupKeptNetworks).
  void CountFailedCleanup(const std::string& container_id, lib::cni::Json& doc,
                          const Error& error) const;
  // DELs networks[k] for each k of `which`, in that order, each with a deadline of its own,
  // whatever the others answer; sets done[k] for each one deleted.
  Result<void> DeleteEach(const std::vector<Network>& networks,
                          const std::vector<std::size_t>& which, std::vector<bool>& done) const;
  // The names of `n` (with the container's identifier) by CNI's rules, which the plug-ins
  // apply before anything else: an error when they would refuse them.
  static Result<void> CheckNames(const std::string& container_id, const Network& n);
  void ReleasePorts(const std::vector<std::pair<std::string, int>>& ports);

  ManagerConfig config_;
  std::once_flag host_once_;
  int host_netns_ = -1;

  mutable std::shared_mutex mu_;  // guards the two tables below, never held across a run
  std::map<std::string, Entry> container_interfaces_;
  std::map<std::string, std::vector<int>> host_port_in_use_;
};

// The manager; the executable's directory for plug-ins unless an option says otherwise.
Result<std::unique_ptr<Manager>> NewManager(const std::vector<ManagerOption>& options = {});

// "/proc/<agent pid>/fd/<fd>": the path by which plug-ins and the runtime reach the namespace.
std::string NamespacePath(int fd);

}  // namespace ow::network
