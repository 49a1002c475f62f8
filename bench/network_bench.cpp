// Set-up + delete of one bridge network (bridge + host-local + portmap, one port mapping)
// through the network manager, against the same plug-in list run by hand from a shell script
// (each plug-in given the previous result as prevResult, DEL in reverse). Both run in a
// network namespace of the benchmark's own, alternately, against fresh container namespaces;
// medians of 20 runs and their ratio are printed. Needs root and /usr/lib/cni.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "bench/stats.h"
#include "internal/pkg/network/network.h"
#include "lib/base/process.h"
#include "tests/support/testing.h"

namespace {

using namespace ow;
using Clock = std::chrono::steady_clock;

// Times the set-up and removal of one container network, alternating between the network manager
// and a shell script that calls the plug-ins directly. Both sides use the same bridge name,
// address directory and host port, so each has to undo its set-up before the other begins.
// Container namespaces are created before the clock starts and stay out of the figures. A failed
// set-up, clean-up or script run goes to Die, which exits with status 1, so the medians cover
// complete runs only.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Being noreturn, it lets the code after a check such as the one on made rely on the value being
// there.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "network_bench: %s\n", what.c_str());
  std::exit(1);
}

// The plug-ins by hand: ADD bridge, ADD portmap on its result, DEL portmap, DEL bridge.
constexpr const char* kScript = R"(set -e
export CNI_CONTAINERID="$ID" CNI_NETNS="$NETNS" CNI_IFNAME=eth0 CNI_PATH=/usr/lib/cni
br='"cniVersion":"1.0.0","name":"bench","type":"bridge","bridge":"'$BRIDGE'","isGateway":true,"ipam":{"type":"host-local","dataDir":"'$DATA'","ranges":[[{"subnet":"10.250.1.0/24"}]]}'
pm='"cniVersion":"1.0.0","name":"bench","type":"portmap","runtimeConfig":{"portMappings":[{"hostPort":'$PORT',"containerPort":80,"protocol":"tcp"}]}'
r=$(echo "{$br}" | CNI_COMMAND=ADD /usr/lib/cni/bridge)
r=$(echo "{$pm,\"prevResult\":$r}" | CNI_COMMAND=ADD /usr/lib/cni/portmap)
echo "{$pm,\"prevResult\":$r}" | CNI_COMMAND=DEL /usr/lib/cni/portmap
echo "{$br,\"prevResult\":$r}" | CNI_COMMAND=DEL /usr/lib/cni/bridge
)";

}  // namespace

int main() {
  // The bridge and the port-mapping rules land in this namespace and not in the host's. This has
  // to come first, because later sockets and child processes belong to the namespace current when
  // they are created.
  if (::unshare(CLONE_NEWNET) != 0) Die("unshare: " + std::string(std::strerror(errno)));
  {
    // Loopback starts out down in a new network namespace. The flags are read first so that
    // setting IFF_UP keeps the others, and the zeroed ifreq leaves the copied name terminated.
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ::ioctl(s.Get(), SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ::ioctl(s.Get(), SIOCSIFFLAGS, &ifr);
  }
  ow::testing::TempDir dir;
  // Linux interface names hold at most 15 characters, and this one has at most 12: process id
  // 1234567 gives owbench34567.
  const std::string bridge = fmt::format("owbench{}", ::getpid() % 100000);
  const std::string data = dir.Path() + "/host-local";
  auto made = network::NewManager({network::WithPluginPath("/usr/lib/cni"),
                                   network::WithResultDirectory(dir.Path() + "/results")});
  if (!made) Die(made.error().Text());
  network::Manager& manager = **made;
  // In a fmt string, doubled braces stand for literal ones, so only the two single pairs are
  // filled, with bridge and data in that order. The list only declares the portMappings
  // capability; the mapping itself comes with each interface request.
  const std::string list = fmt::format(
      R"({{"cniVersion":"1.0.0","name":"bench","plugins":[
          {{"type":"bridge","bridge":"{}","isGateway":true,
            "ipam":{{"type":"host-local","dataDir":"{}","ranges":[[{{"subnet":"10.250.1.0/24"}}]]}}}},
          {{"type":"portmap","capabilities":{{"portMappings":true}}}}]}})",
      bridge, data);
  // Keeps the port between 20000 and 39999: process id 45000 gives 25000.
  const int port = 20000 + ::getpid() % 20000;

  constexpr int kRuns = 20;
  std::vector<double> ours, by_hand;
  for (int i = 0; i < kRuns + 1; ++i) {  // the first round warms both up and is not counted
    const std::string id = fmt::format("bench-{}", i);
    {
      // The namespace lasts until the end of its block, so eth0 is created in an empty one in each
      // round.
      auto ns = manager.NewNetworkNamespace();
      if (!ns) Die(ns.error().Text());
      network::api::NetworkInterface ni;
      ni.set_name("eth0");
      ni.set_config(list);
      auto* pm = ni.add_port_mappings();
      pm->set_host_port(port);
      pm->set_container_port(80);
      pm->set_protocol(network::api::PortMapping::PROTOCOL_TCP);
      const auto start = Clock::now();
      // Clean-up is given only the id, so it depends on what the manager kept from the set-up
      // under that same id.
      if (auto ok = manager.SetupNetworks(id, *ns, {ni}); !ok) Die(ok.error().Text());
      if (auto ok = manager.CleanupNetworks(id); !ok) Die(ok.error().Text());
      if (i > 0) ours.push_back(Ms(Clock::now() - start));
    }
    {
      auto ns = manager.NewNetworkNamespace();
      if (!ns) Die(ns.error().Text());
      Command c;
      c.path = "/bin/sh";
      c.argv = {"/bin/sh", "-c", kScript};
      // These variables are the script's inputs. The hand- prefix gives its container an id of its
      // own, as both sides keep address reservations in the same directory.
      c.env = std::vector<std::string>{"PATH=" + std::string(kFixedPath),
                                       "ID=hand-" + id,
                                       "NETNS=" + network::NamespacePath(ns->Get()),
                                       "BRIDGE=" + bridge,
                                       "DATA=" + data,
                                       "PORT=" + std::to_string(port)};
      c.out = Stdio::Pipe();
      // Sends stderr into the same pipe as stdout, so the message passed to Die below includes
      // both.
      c.err = Stdio::Stdout();
      const auto start = Clock::now();
      auto out = Execute(*Context::Background(), c);
      // The script runs under set -e, so a failing plug-in makes it exit with an error. If Execute
      // gives no result, there is no output to show and the error text is used.
      if (!out || !out->status.Success()) {
        Die("by hand: " + (out ? out->out : out.error().Text()));
      }
      if (i > 0) by_hand.push_back(Ms(Clock::now() - start));
    }
  }
  const bench::Stats sm = bench::Summarize(ours), sh = bench::Summarize(by_hand);
  const double m = sm.median, h = sh.median;
  std::printf("set-up + delete of one bridge network, median of %d runs\n", kRuns);
  std::printf("  network manager: %8.2f ms\n", m);
  std::printf("  plug-ins by hand: %7.2f ms\n", h);
  // Below 1 the manager is faster than the script; 12 ms against 10 ms gives 1.20, the goal, which
  // is only printed.
  std::printf("  ratio: %.2f (goal at most 1.2)\n", m / h);
  bench::PrintSides("network manager", sm, "plug-ins by hand", sh, "ms");
  // The bridge plug-in's DEL detaches the container but leaves the bridge itself, so it is deleted
  // here. The result is ignored, since the figures are already printed.
  Command del;
  del.path = "/usr/sbin/ip";
  del.argv = {"ip", "link", "del", bridge};
  (void)Execute(*Context::Background(), del);
  return 0;
}
