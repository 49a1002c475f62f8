// The check of what a container's networks ask, before anything is reserved, bound or run: it
// reads nothing but the request and the manager's configuration, and builds the plan the
// set-up attaches. A fault in it is the request's (InvalidArgument).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include "internal/pkg/network/network.h"
#include "lib/base/cut_text.h"
#include "lib/gocompat/gocompat.h"

namespace ow::network {
namespace {

using lib::cni::Json;
using lib::gocompat::Quote;

Error Invalid(Error e) {
  e = BoundedError(std::move(e), kErrorTextLimit);
  if (e.FindCode()) return e;
  return std::move(e).WithCode(grpc::StatusCode::INVALID_ARGUMENT);
}

std::string ProtocolWord(int protocol) {
  switch (protocol) {
    case api::PortMapping::PROTOCOL_TCP:
      return "tcp";
    case api::PortMapping::PROTOCOL_UDP:
      return "udp";
    default:
      return "";
  }
}

// The network of a CIDR text, host bits cleared: 10.1.2.3/16 gives 10.1.0.0/16.
Result<std::string> NetworkOf(const std::string& cidr) {
  const auto bad = [&] { return Fail("invalid CIDR address: " + cidr); };
  const auto slash = cidr.find('/');
  if (slash == std::string::npos || slash + 1 == cidr.size()) return bad();
  const std::string host = cidr.substr(0, slash), bits_text = cidr.substr(slash + 1);
  if (bits_text.size() > 3 || !std::all_of(bits_text.begin(), bits_text.end(), ::isdigit)) {
    return bad();
  }
  const int bits = std::stoi(bits_text);
  unsigned char addr[16]{};
  int family = AF_INET, size = 4;
  if (host.find('\0') != std::string::npos) return bad();
  if (::inet_pton(AF_INET, host.c_str(), addr) != 1) {
    family = AF_INET6;
    size = 16;
    if (::inet_pton(AF_INET6, host.c_str(), addr) != 1) return bad();
  }
  if (bits > size * 8) return bad();
  // The IPAM plug-in gives neither the network's own address nor its broadcast one (nor, by
  // default, the gateway's): a range of two addresses or fewer has none to give, and the
  // plug-in refuses it at ADD and at DEL alike.
  if (bits > size * 8 - 2) {
    return Fail(fmt::format("ip_range {} is too small to allocate from: a /{} at most is needed",
                            Quote(CutText(cidr)), size * 8 - 2));
  }
  for (int i = 0; i < size; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    addr[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
  char text[INET6_ADDRSTRLEN]{};
  ::inet_ntop(family, addr, text, sizeof text);
  return fmt::format("{}/{}", text, bits);
}

// The largest burst, in bits, the bandwidth plug-in takes: a byte count below 2^32-1.
constexpr uint64_t kMaxBurstBits = uint64_t{8} * 0xffffffffu - 1;

// Whether the kernel takes the token bucket (tbf) the bandwidth plug-in makes of `rate` and
// `burst` (bits): the plug-in turns them into bytes, the burst into the time it lasts at the
// rate (whole microseconds, then scheduler ticks of 1/15.625 us), and the kernel refuses a
// bucket that holds no byte in that time (EINVAL: "create qdisc: invalid argument"). A burst
// that lasts under a microsecond at its rate, and a rate under 8 bits/s, come to nothing.
// The same arithmetic as theirs, conversions included.
bool KernelTakesBucket(uint64_t rate, uint64_t burst) {
  const uint64_t rate_bytes = rate / 8;
  const auto burst_bytes = static_cast<uint32_t>(burst / 8);
  if (rate_bytes == 0) return false;
  const auto usec = static_cast<uint32_t>(static_cast<int64_t>(
      static_cast<double>(burst_bytes) * 1e6 / static_cast<double>(rate_bytes)));
  const auto ticks =
      static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(usec) * 15.625));
  const uint64_t buffer_ns = std::min<uint64_t>(uint64_t{ticks} * 64, 0xffffffffu);
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(buffer_ns) * rate_bytes / 1'000'000'000u;
  return bytes != 0;
}

// The longest burst, in microseconds at its rate, that the bandwidth plug-in holds: it counts the
// burst's time in scheduler ticks (15.625 a microsecond) in 32 bits, so a longer one (about 274 s)
// wraps round and becomes a small part of what was asked (the largest count below 2^32).
constexpr uint64_t kMaxBurstMicros = 274'877'906;

// Whether the plug-in's count of the burst's ticks holds it, in the plug-in's own arithmetic
// (float64 microseconds, then ticks).
bool PluginHoldsBurst(uint64_t rate, uint64_t burst) {
  const uint64_t rate_bytes = rate / 8;
  if (rate_bytes == 0) return true;
  const double usec =
      static_cast<double>(static_cast<uint32_t>(burst / 8)) * 1e6 / static_cast<double>(rate_bytes);
  return usec < 4294967296.0 && static_cast<uint32_t>(usec) <= kMaxBurstMicros;
}

// Values the bandwidth plug-in or the kernel refuses, refused before any plug-in runs: its DEL
// refuses them too, so a network set up with them could never be deleted.
Result<void> CheckBandwidth(std::string_view direction, uint64_t rate, uint64_t burst) {
  std::string text;
  if (rate != 0 && burst == 0) {
    text = fmt::format("bandwidth: an {0} rate needs an {0} burst", direction);
  } else if (burst != 0 && rate == 0) {
    text = fmt::format("bandwidth: an {0} burst needs an {0} rate", direction);
  } else if (burst > kMaxBurstBits) {
    text = fmt::format("bandwidth: {} burst {} is more than the {} bits (4GB) the plug-in takes",
                       direction, burst, kMaxBurstBits);
  } else if (rate != 0 && rate < 8) {
    text = fmt::format("bandwidth: {} rate {} is less than the 8 bits/s the kernel takes",
                       direction, rate);
  } else if (rate != 0 && !PluginHoldsBurst(rate, burst)) {
    text = fmt::format(
        "bandwidth: an {0} burst of {1} bits lasts longer at {0} rate {2} than the {3:.6f} s the "
        "plug-in can hold",
        direction, burst, rate, static_cast<double>(kMaxBurstMicros) / 1e6);
  } else if (rate != 0 && !KernelTakesBucket(rate, burst)) {
    text = fmt::format(
        "bandwidth: an {0} burst of {1} bits lasts less than the microsecond the kernel needs "
        "at {0} rate {2}",
        direction, burst, rate);
  } else {
    return {};
  }
  return Fail(Error(std::move(text)));
}

// The CNI arguments the host-local IPAM plug-in takes, in its own rules, refused before any
// plug-in runs: it refuses them at DEL too, so a network set up with them could never be
// deleted. It knows the keys "IgnoreUnknown" (a boolean: 1, true, 0 or false in any case) and
// "IP" (an address, or one with its prefix length; empty asks for none), names them exactly,
// and refuses any other key unless IgnoreUnknown is true.
Result<void> CheckHostLocalArgs(const google::protobuf::Map<std::string, std::string>& args) {
  bool ignore_unknown = false;
  std::string unknown;
  for (const auto& [key, value] : args) {
    if (key == "IgnoreUnknown") {
      std::string lower = value;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower != "1" && lower != "true" && lower != "0" && lower != "false") {
        return Fail(fmt::format(
            "cni_args: IgnoreUnknown {} is not one of 1, true, 0 or false, which host-local takes",
            Quote(CutText(value, 64))));
      }
      ignore_unknown = lower == "1" || lower == "true";
    } else if (key == "IP") {
      if (value.empty()) continue;
      std::string address = value;
      if (const auto slash = value.find('/'); slash != std::string::npos) {
        // A prefix length as Go's CIDR parser takes it: decimal, within the family's bits.
        address = value.substr(0, slash);
        const std::string bits = value.substr(slash + 1);
        unsigned char probe[16];
        const int max = ::inet_pton(AF_INET, address.c_str(), probe) == 1 ? 32 : 128;
        if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit) ||
            std::stoi(bits) > max) {
          address.clear();
        }
      }
      unsigned char probe[16];
      if (address.empty() || address.find('\0') != std::string::npos ||
          (::inet_pton(AF_INET, address.c_str(), probe) != 1 &&
           ::inet_pton(AF_INET6, address.c_str(), probe) != 1)) {
        return Fail(fmt::format("cni_args: IP {} is not an IP address, which host-local takes",
                                Quote(CutText(value, 64))));
      }
    } else if (unknown.empty() || key < unknown) {
      unknown = key;
    }
  }
  if (!unknown.empty() && !ignore_unknown) {
    return Fail(
        fmt::format("cni_args: host-local refuses the unknown key {} unless IgnoreUnknown is true",
                    Quote(CutText(unknown, 64))));
  }
  return {};
}

// Whether a plug-in of the list, or the IPAM plug-in one names, is `type`.
bool Runs(const lib::cni::NetworkConfigList& list, std::string_view type) {
  return std::any_of(list.plugins.begin(), list.plugins.end(),
                     [&](const lib::cni::PluginConfig& p) {
                       return p.type == type || lib::cni::IpamType(p) == type;
                     });
}

// Go's unicode.IsSpace, which the plug-ins apply to interface names.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

Result<void> CheckInterfaceName(const std::string& name) {
  // The kernel's rule for a link name (dev_valid_name) with the plug-ins' (any Unicode white
  // space), and no NUL, which would cut it short.
  const auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid interface name {}: {}", Quote(name), why));
  };
  if (name.empty()) return bad("a name is required");
  if (name.size() >= IFNAMSIZ) return bad(fmt::format("longer than {} bytes", IFNAMSIZ - 1));
  if (name == "." || name == "..") return bad("not a name");
  for (std::string_view rest = name; !rest.empty();) {
    const auto [rune, size] = lib::gocompat::DecodeRune(rest);
    const std::string_view bytes = rest.substr(0, size);
    rest.remove_prefix(size);
    if (rune == '/' || rune == ':' || rune == '\0' || IsUnicodeSpace(rune)) {
      return bad(Quote(bytes) + " is not allowed");
    }
  }
  // The kernel looks at bytes: its isspace takes the ASCII blanks and 0xA0 (no-break space in
  // Latin-1), also as a byte inside a longer UTF-8 character, as in U+0120 ("\xc4\xa0"). A "%"
  // makes the name a pattern the kernel fills with a number, so the link gets another name.
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0xA0 || byte == ' ' || (byte >= '\t' && byte <= '\r')) {
      return bad(fmt::format("the byte 0x{:02x} is a space to the kernel", byte));
    }
    if (c == '%') return bad("\"%\" is not allowed");
  }
  return {};
}

Result<Manager::Plan> Manager::CheckNetworks(
    const std::string& container_id, const std::vector<api::NetworkInterface>& interfaces) const {
  Plan plan;
  plan.container_id_ = container_id;
  plan.networks_.resize(interfaces.size());
  std::set<std::string> names;
  std::set<std::pair<std::string, int>> host_ports;
  // Counted before anything is looked at (see kMaxPortMappings).
  std::size_t port_count = 0;
  for (const api::NetworkInterface& ni : interfaces) {
    if (ni.port_mappings_size() > static_cast<int>(kMaxPortMappings)) {
      return Fail(Invalid(Error(
          fmt::format("interface {} asks for {} host ports, more than the {} allowed",
                      Quote(CutText(ni.name(), 64)), ni.port_mappings_size(), kMaxPortMappings))));
    }
    port_count += static_cast<std::size_t>(ni.port_mappings_size());
  }
  if (port_count > kMaxRequestPortMappings) {
    return Fail(Invalid(
        Error(fmt::format("the interfaces ask for {} host ports, more than the {} allowed in all",
                          port_count, kMaxRequestPortMappings))));
  }
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const api::NetworkInterface& ni = interfaces[i];
    if (auto ok = CheckInterfaceName(ni.name()); !ok) return Fail(Invalid(ok.error()));
    if (!names.insert(ni.name()).second) {
      return Fail(Invalid(Error("interface name " + Quote(ni.name()) + " is given twice")));
    }
    if (auto ok = CheckNetwork(container_id, ni, plan.networks_[i]); !ok) {
      return Fail(Invalid(ok.error()));
    }
    // A host port once per protocol in the whole request, and never one of the agent's.
    for (const PortRequest& port : plan.networks_[i].ports) {
      if (port.host_port == 0) continue;
      for (const AgentPort& own : config_.agent_ports) {
        if (own.protocol == port.protocol && own.port == port.host_port) {
          return Fail(Invalid(Error(fmt::format("could not use {} port {}: used by the agent",
                                                port.protocol, port.host_port))));
        }
      }
      if (!host_ports.emplace(port.protocol, port.host_port).second) {
        return Fail(Invalid(Error(
            fmt::format("could not use {} port {}: already used", port.protocol, port.host_port))));
      }
    }
  }
  return plan;
}

Result<void> Manager::CheckNetwork(const std::string& container_id, const api::NetworkInterface& ni,
                                   PlannedNetwork& planned) const {
  Network& n = planned.network;
  if (!ni.cni_plugin_dir().empty()) {
    const std::string& dir = ni.cni_plugin_dir();
    const std::string label = "cni_plugin_dir " + Quote(dir);
    if (dir[0] != '/') return Fail(label + " is not an absolute path");
    if (dir.find('\0') != std::string::npos) return Fail(label + " is not a valid path");
    n.plugin_dirs.push_back(dir);
    planned.own_dir = true;
  }
  n.plugin_dirs.push_back(config_.plugin_path);
  // A stock install has the plug-ins only where the package put them.
  if (std::find(n.plugin_dirs.begin(), n.plugin_dirs.end(), kPackagedPluginPath) ==
      n.plugin_dirs.end()) {
    n.plugin_dirs.emplace_back(kPackagedPluginPath);
  }
  auto list = lib::cni::ParseConfigList(ni.config());
  if (!list) return Fail(list.error());
  if (auto ok = CheckNetworkName(list->name); !ok) return ok;
  // The namespace has its loopback from the start: only the loopback plug-in works on it, any
  // other would make a second one (and fail), or take it away.
  if (ni.name() == "lo" &&
      !std::all_of(list->plugins.begin(), list->plugins.end(),
                   [](const lib::cni::PluginConfig& p) { return p.type == "loopback"; })) {
    return Fail(
        "invalid interface name \"lo\": the namespace's own loopback, for the loopback "
        "plug-in alone");
  }
  n.list = std::move(*list);
  n.rt.container_id = container_id;
  n.rt.ifname = ni.name();
  auto declared = [&](const std::string& cap) -> Result<void> {
    if (n.list.Declares(cap)) return {};
    return Fail(fmt::format("{} network doesn't have {} capability", n.list.name, cap));
  };
  for (const api::PortMapping& pm : ni.port_mappings()) {
    auto port = CheckPort(pm);
    if (!port) return Fail(port.error());
    if (auto ok = declared("portMappings"); !ok) return ok;
    planned.ports.push_back(std::move(*port));
  }
  if (!ni.ip_range().empty()) {
    auto subnet = NetworkOf(ni.ip_range());
    if (!subnet) return Fail(subnet.error());
    if (auto ok = declared("ipRanges"); !ok) return ok;
    n.rt.capability_args["ipRanges"] = Json::array({Json::array({Json{{"subnet", *subnet}}})});
  }
  if (ni.has_bandwidth()) {
    const api::Bandwidth& bw = ni.bandwidth();
    for (const auto& [direction, rate, burst] :
         {std::tuple{"ingress", bw.ingress_rate(), bw.ingress_burst()},
          std::tuple{"egress", bw.egress_rate(), bw.egress_burst()}}) {
      if (auto ok = CheckBandwidth(direction, rate, burst); !ok) return ok;
    }
    if (auto ok = declared("bandwidth"); !ok) return ok;
    n.rt.capability_args["bandwidth"] = Json{{"ingressRate", bw.ingress_rate()},
                                             {"ingressBurst", bw.ingress_burst()},
                                             {"egressRate", bw.egress_rate()},
                                             {"egressBurst", bw.egress_burst()}};
  }
  for (const auto& [key, value] : ni.cni_args()) {
    if (auto ok = lib::cni::CheckArg(key, value); !ok) return ok;
    n.rt.args.emplace_back(key, value);
  }
  if (Runs(n.list, "host-local")) {
    if (auto ok = CheckHostLocalArgs(ni.cni_args()); !ok) return ok;
  }
  return {};
}

Result<Manager::PortRequest> Manager::CheckPort(const api::PortMapping& pm) {
  if (pm.container_port() == 0) return Fail("container port must be greater than 0");
  if (pm.container_port() > 65535) {
    return Fail(fmt::format("container port {} is out of range 1-65535", pm.container_port()));
  }
  std::string protocol = ProtocolWord(pm.protocol());
  if (protocol.empty()) {
    return Fail(fmt::format("unknown port mapping protocol {}", static_cast<int>(pm.protocol())));
  }
  if (pm.host_port() > 65535) {
    return Fail(fmt::format("host port {} is out of range 1-65535", pm.host_port()));
  }
  return PortRequest{std::move(protocol), static_cast<int>(pm.host_port()),
                     static_cast<int>(pm.container_port())};
}

Result<void> Manager::FindPlugins(const Plan& plan) const {
  for (const PlannedNetwork& planned : plan.networks_) {
    const Network& n = planned.network;
    // A directory from a request runs as root: it must be root's alone (it comes first in the
    // search path).
    if (planned.own_dir) {
      auto dir = lib::cni::OpenPluginDirectory("cni_plugin_dir " + Quote(n.plugin_dirs[0]),
                                               n.plugin_dirs[0], config_.protected_dirs);
      if (!dir) return Fail(dir.error());
    }
    // Every plug-in the list would run, IPAM ones included, before any runs.
    if (auto ok = lib::cni::Client(n.plugin_dirs, config_.protected_dirs).CheckPlugins(n.list);
        !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace ow::network
