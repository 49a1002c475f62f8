/*
 * Runs CNI network plug-ins for a parsed configuration list: the JSON text is checked and split
 * into plug-in entries, each executable is found under directories that root alone can change, and
 * the plug-in is run with its configuration on standard input and its parameters in the
 * environment. Client::Run does one such step; the ADD, DEL and CHECK methods call it over the
 * list and decide the order and which earlier result goes in as "prevResult". On ADD each result
 * feeds the next plug-in, while DEL and CHECK work from the result the caller kept. The directory
 * descriptor opened during the lookup is carried through to the start of the process, so the
 * lookup has to come first and its result must stay alive until then.
 */
#include "lib/cni/cni.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>

#include <fmt/format.h>

#include "lib/base/cut_text.h"
#include "lib/base/json.h"
#include "lib/base/process.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::lib::cni {
namespace {

using gocompat::ErrnoText;

// These are accepted for a configuration and for both ends of a result conversion. AtLeast040
// names its own subset, so a version added here has to be considered there too.
constexpr std::array<std::string_view, 4> kVersions = {"0.3.0", "0.3.1", "0.4.0", "1.0.0"};
// 1 MiB for each output stream. Exec goes on reading beyond it and drops the excess, so a
// talkative plug-in does not block on a full pipe.
constexpr std::size_t kOutputLimit = 1 << 20;

// Compares whole strings, not numbers, so a version it does not name counts as older. It decides
// whether DEL passes on the kept result and whether CHECK is possible.
bool AtLeast040(std::string_view version) { return version == "0.4.0" || version == "1.0.0"; }

std::string Quote(std::string_view s) { return gocompat::Quote(s); }

}  // namespace

// A capability listed with the value false counts the same as one not listed.
bool PluginConfig::Declares(std::string_view capability) const {
  auto it = capabilities.find(std::string(capability));
  return it != capabilities.end() && it->second;
}

bool NetworkConfigList::Declares(std::string_view capability) const {
  return std::any_of(plugins.begin(), plugins.end(),
                     [&](const PluginConfig& p) { return p.Declares(capability); });
}

bool SupportedVersion(std::string_view version) {
  return std::find(kVersions.begin(), kVersions.end(), version) != kVersions.end();
}

// FindPlugin opens the type as a name inside a directory, so it must be exactly one path
// component: "bridge" passes, "../bridge" fails on its slash. A NUL would end the C string early,
// and another name would be opened than the one checked.
Result<void> CheckPluginType(std::string_view type) {
  if (type.empty() || type == "." || type == ".." || type.find('/') != std::string_view::npos ||
      type.find('\0') != std::string_view::npos) {
    return Fail("invalid plugin type " + Quote(type));
  }
  return {};
}

// Run joins the pairs as "K=V;K2=V2" with no escaping, so a value such as "x;K2=y" would turn into
// a second argument. An empty value is accepted, an empty key is not.
Result<void> CheckArg(std::string_view key, std::string_view value) {
  // CNI_ARGS is one environment variable: a NUL would cut it short, and a control character
  // (C0, DEL or C1) is no part of any argument a plug-in reads.
  const auto control = [](std::string_view s) {
    // Goes by character, not by byte: U+0080 to U+009F take two bytes in UTF-8, and a lone byte in
    // that range can be part of an ordinary letter ("À" is C3 80).
    while (!s.empty()) {
      const auto [rune, size] = gocompat::DecodeRune(s);
      if (rune < 0x20 || (rune >= 0x7f && rune <= 0x9f)) return true;
      s.remove_prefix(size);
    }
    return false;
  };
  if (key.empty() || key.find_first_of(";=") != std::string_view::npos || control(key)) {
    return Fail("invalid CNI argument key " + Quote(key));
  }
  if (value.find_first_of(";=") != std::string_view::npos || control(value)) {
    return Fail(fmt::format("invalid CNI argument value {} for key {}", Quote(value), Quote(key)));
  }
  return {};
}

// Stops at the first fault, and each error carries the same prefix. Keys that are not looked at
// here are no error: they stay in the plug-in's own JSON and reach the plug-in.
Result<NetworkConfigList> ParseConfigList(std::string_view bytes) {
  const std::string prefix = "error parsing configuration list: ";
  Json doc;
  try {
    doc = ParseJson(bytes);
  } catch (const Json::exception& e) {
    return Fail(prefix + e.what());
  }
  if (!doc.is_object()) return Fail(prefix + "not a JSON object");
  NetworkConfigList list;
  // The input text is kept as it came, beside the parsed form, because dumping the JSON again need
  // not give the same bytes.
  list.bytes = std::string(bytes);
  // A missing key reads as empty text and a key of another type is an error. So an absent name
  // ends as "no name", and an absent version as an unsupported version "".
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = doc.find(key);
    if (it == doc.end()) return std::string();
    if (!it->is_string()) return Fail(prefix + Quote(key) + " is not a string");
    return it->get<std::string>();
  };
  auto name = text("name");
  if (!name) return Fail(name.error());
  if (name->empty()) return Fail(prefix + "no name");
  list.name = *name;
  auto version = text("cniVersion");
  if (!version) return Fail(version.error());
  if (!SupportedVersion(*version)) {
    return Fail(prefix + "unsupported CNI version " + Quote(*version));
  }
  list.cni_version = *version;
  if (auto it = doc.find("disableCheck"); it != doc.end()) {
    if (!it->is_boolean()) return Fail(prefix + "\"disableCheck\" is not a boolean");
    list.disable_check = it->get<bool>();
  }
  auto plugins = doc.find("plugins");
  if (plugins == doc.end()) return Fail(prefix + "no 'plugins' key");
  // An empty list has to fail here: AddNetworkList would run nothing for it and still succeed,
  // with a null result.
  if (!plugins->is_array() || plugins->empty()) return Fail(prefix + "no plugins in list");
  for (const Json& conf : *plugins) {
    if (!conf.is_object()) return Fail(prefix + "a plugin configuration is not an object");
    PluginConfig plugin;
    auto type = conf.find("type");
    if (type == conf.end() || !type->is_string()) return Fail(prefix + "a plugin has no type");
    plugin.type = type->get<std::string>();
    if (auto ok = CheckPluginType(plugin.type); !ok) return Fail(prefix + ok.error().Text());
    // An "ipam" that is no object, or has no type, passes as having no IPAM plug-in; IpamType
    // later reads it the same way.
    if (auto ipam = conf.find("ipam"); ipam != conf.end() && ipam->is_object()) {
      if (auto ipam_type = ipam->find("type"); ipam_type != ipam->end()) {
        if (!ipam_type->is_string()) return Fail(prefix + "an IPAM type is not a string");
        if (auto ok = CheckPluginType(ipam_type->get<std::string>()); !ok) {
          return Fail(prefix + "IPAM: " + ok.error().Text());
        }
      }
    }
    if (auto caps = conf.find("capabilities"); caps != conf.end()) {
      if (!caps->is_object()) return Fail(prefix + "\"capabilities\" is not an object");
      for (const auto& [cap, on] : caps->items()) {
        // A value that is not a boolean is passed over, which leaves the capability undeclared.
        if (on.is_boolean()) plugin.capabilities[cap] = on.get<bool>();
      }
    }
    plugin.conf = conf;
    list.plugins.push_back(std::move(plugin));
  }
  return list;
}

Result<Json> ConvertResult(const Json& result, std::string_view to_version) {
  if (!result.is_object()) return Fail("result is not a JSON object");
  // Stays empty when the result has no version text, and is then refused as unsupported. Run fills
  // in a missing version before it calls this.
  std::string from;
  if (auto it = result.find("cniVersion"); it != result.end() && it->is_string()) {
    from = it->get<std::string>();
  }
  if (!SupportedVersion(from)) {
    return Fail(
        fmt::format("unsupported result conversion from {} to {}", Quote(from), Quote(to_version)));
  }
  if (!SupportedVersion(to_version)) {
    return Fail(
        fmt::format("unsupported result conversion from {} to {}", Quote(from), Quote(to_version)));
  }
  Json out = result;
  out["cniVersion"] = std::string(to_version);
  auto ips = out.find("ips");
  if (ips == out.end()) return out;
  if (!ips->is_array()) return Fail("result \"ips\" is not a list");
  for (Json& ip : *ips) {
    if (!ip.is_object()) return Fail("result IP entry is not an object");
    if (to_version == "1.0.0") {
      ip.erase("version");
      continue;
    }
    // The version member is derived from the address, whatever the source said (1.0.0
    // results carry none).
    auto address = ip.find("address");
    if (address == ip.end() || !address->is_string()) {
      return Fail("result IP entry has no address");
    }
    const std::string cidr = address->get<std::string>();
    const std::string host = cidr.substr(0, cidr.find('/'));
    // Sixteen bytes, enough for either family. The parsed address is not used, only whether
    // parsing worked.
    in6_addr buf{};
    if (::inet_pton(AF_INET, host.c_str(), &buf) == 1) {
      ip["version"] = "4";
    } else if (::inet_pton(AF_INET6, host.c_str(), &buf) == 1) {
      ip["version"] = "6";
    } else {
      return Fail("invalid IP address " + Quote(cidr) + " in result");
    }
  }
  return out;
}

// Empty text stands for no IPAM plug-in, and callers then skip the second lookup.
std::string IpamType(const PluginConfig& plugin) {
  auto ipam = plugin.conf.find("ipam");
  if (ipam == plugin.conf.end() || !ipam->is_object()) return "";
  auto type = ipam->find("type");
  return type != ipam->end() && type->is_string() ? type->get<std::string>() : "";
}

namespace {

// Root's alone: owned by root and writable by no one else, or a sticky directory of root's,
// in which no one else can rename or remove what root put there.
bool RootsAlone(const struct stat& st) {
  // The mask 022 is the write bit of group and others. With root as owner, 0755 passes, 0775 does
  // not, and 1777 passes for a directory but not for a file.
  if (st.st_uid != 0) return false;
  if ((st.st_mode & 022) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Counted over one whole walk and not per component, so links that point at each other end in
// ELOOP instead of looping for ever.
constexpr int kMaxSymlinks = 40;

}  // namespace

// Walks the path itself, one component at a time, and holds a descriptor for each directory. Each
// check is made with fstat on that descriptor, so what was checked is what the next step opens
// from, even if a name is changed meanwhile. The caller owns the descriptor returned. The kind
// kMissingDirectory marks a path that does not exist or is no directory, which FindPlugin skips;
// other errors end its search.
Result<UniqueFd> OpenPluginDirectory(std::string_view label, std::string_view dir,
                                     const std::vector<std::string>& refused) {
  const std::string what(label);
  if (dir.empty() || dir[0] != '/') return Fail(what + " is not an absolute path");
  if (dir.find('\0') != std::string_view::npos) return Fail(what + " is not a valid path");
  struct Refused {
    std::string path;
    dev_t dev;
    ino_t ino;
  };
  // Compared by device and inode, so another spelling of the path or a link to it is recognised
  // too.
  std::vector<Refused> refused_ids;
  for (const std::string& path : refused) {
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
      refused_ids.push_back({path, st.st_dev, st.st_ino});
    }
  }

  // The components still to walk, next one in front.
  std::deque<std::string> names;
  auto push_names = [&](std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string_view::npos) end = path.size();
      // Empty parts are dropped, so "/opt//cni/bin/" gives opt, cni, bin.
      if (end > at) parts.emplace_back(path.substr(at, end - at));
      at = end + 1;
    }
    // Added in front, so that a link's target is walked before what followed the link. If "cni"
    // points to "../x" and "bin" is left, the queue becomes "..", "x", "bin".
    names.insert(names.begin(), parts.begin(), parts.end());
  };
  // True when nothing but "." is left, so the directory in hand is the one asked for. This only
  // selects the wording of errors.
  auto last = [&] {
    return std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "."; });
  };
  struct Step {
    UniqueFd fd;
    std::string path;
  };
  // The way from "/" to the current directory, which is the last entry. The first entry is always
  // the root, and the loop below relies on there being one.
  std::vector<Step> walked;
  // A directory reached: root's alone, and not one of the refused.
  auto enter = [&](UniqueFd fd, std::string path) -> Result<void> {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return Fail(what + ": " + ErrnoText(errno));
    // Applied to each directory entered and not just the final one, so a path that passes through
    // a refused directory fails as well.
    for (const Refused& r : refused_ids) {
      if (st.st_dev == r.dev && st.st_ino == r.ino) {
        return Fail(what + " is inside the agent's directory " + Quote(r.path));
      }
    }
    if (!RootsAlone(st)) {
      if (last()) return Fail(what + " must be owned by root and writable only by root");
      return Fail(what + ": " + Quote(path) + " must be owned by root and writable only by root");
    }
    walked.push_back({std::move(fd), std::move(path)});
    return {};
  };

  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Fail(what + ": open /: " + ErrnoText(errno));
  // Queued before the root is entered, because last() looks at the queue to word an error about
  // "/".
  push_names(dir);
  if (auto ok = enter(std::move(root), "/"); !ok) return Fail(ok.error());
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Goes back to a directory that was already checked instead of opening "..". At the root it
      // stays there, as the kernel does.
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    const std::string path = (walked.back().path == "/" ? "" : walked.back().path) + "/" + name;
    // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of failing, so the link is seen
    // below and resolved by this walk, not by the kernel.
    UniqueFd fd(::openat(walked.back().fd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      // Saved first, since building the message may change errno.
      const int err = errno;
      Error e(what + ": " + ErrnoText(err));
      return Fail(err == ENOENT ? std::move(e).WithKind(kMissingDirectory) : std::move(e));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return Fail(what + ": " + ErrnoText(errno));
    if (S_ISLNK(st.st_mode)) {
      // Made by root: it lies in a directory of root's alone.
      if (++links > kMaxSymlinks) return Fail(what + ": " + ErrnoText(ELOOP));
      std::string target(PATH_MAX, '\0');
      // The empty name reads the link behind the descriptor, so the name is not looked up a second
      // time.
      const ssize_t n = ::readlinkat(fd.Get(), "", target.data(), target.size());
      if (n < 0) return Fail(what + ": " + ErrnoText(errno));
      target.resize(static_cast<std::size_t>(n));
      // An absolute target starts again from the root, whose entry is kept; a relative one goes on
      // from the directory that holds the link.
      if (!target.empty() && target[0] == '/') walked.resize(1);
      push_names(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      Error e(last() ? what + " is not a directory" : what + ": " + ErrnoText(ENOTDIR));
      return Fail(std::move(e).WithKind(kMissingDirectory));
    }
    if (auto ok = enter(std::move(fd), path); !ok) return Fail(ok.error());
  }
  return std::move(walked.back().fd);
}

Client::Client(std::vector<std::string> plugin_dirs, std::vector<std::string> refused_dirs)
    : plugin_dirs_(std::move(plugin_dirs)), refused_dirs_(std::move(refused_dirs)) {}

// Tries the directories in their order. A missing directory, a missing file, a subdirectory of
// that name or a file with no execute bit moves on to the next. A directory or file that fails the
// ownership rule ends the search with an error, so a later directory does not quietly take its
// place.
Result<FoundPlugin> Client::FindPlugin(std::string_view type) const {
  if (auto ok = CheckPluginType(type); !ok) return Fail(ok.error());
  const std::string name(type);
  for (const std::string& dir : plugin_dirs_) {
    if (dir.empty()) continue;
    auto opened = OpenPluginDirectory("plugin directory " + Quote(dir), dir, refused_dirs_);
    if (!opened) {
      if (opened.error().Is(kMissingDirectory)) continue;
      return Fail(opened.error());
    }
    // A symbolic link is opened as itself and then refused below, as it is no regular file.
    UniqueFd file(::openat(opened->Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.Get(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::string path = dir + "/" + name;
    if (!S_ISREG(st.st_mode) || !RootsAlone(st)) {
      return Fail(fmt::format(
          "plugin {} must be a regular file owned by root and writable only by root", Quote(path)));
    }
    if ((st.st_mode & 0111) == 0) continue;
    // The path serves for argv and messages; the open directory and the name are what Exec runs
    // the file by.
    return FoundPlugin{path, std::move(*opened), name};
  }
  std::string dirs;
  for (const std::string& dir : plugin_dirs_) dirs += (dirs.empty() ? "" : " ") + dir;
  return Fail(fmt::format("failed to find plugin {} in path [{}]", Quote(type), dirs));
}

// Looks the plug-ins up without running them, so a gap late in the list shows before the first one
// has changed anything. Run does the lookup again for itself.
Result<void> Client::CheckPlugins(const NetworkConfigList& list) const {
  for (const PluginConfig& plugin : list.plugins) {
    if (auto found = FindPlugin(plugin.type); !found) return Fail(found.error());
    if (const std::string ipam = IpamType(plugin); !ipam.empty()) {
      if (auto found = FindPlugin(ipam); !found) return Fail(found.error());
    }
  }
  return {};
}

namespace {

// When status_known is false, status holds nothing of use and Run judges by the output instead.
struct PluginRun {
  bool status_known = false;
  ExitStatus status;
  bool timed_out = false;
  std::string out, err;
};

// Runs `plugin` with `stdin_data` on its standard input; collects both outputs.
Result<PluginRun> Exec(const Context& ctx, const FoundPlugin& plugin, std::vector<std::string> env,
                       const std::string& stdin_data, bool& started) {
  // The input is complete in memory before the plug-in starts. With a pipe, writing a large input
  // could block while the plug-in in turn waits for its output to be read.
  UniqueFd in(::memfd_create("cni-stdin", MFD_CLOEXEC));
  if (!in) return Fail("memfd_create: " + ErrnoText(errno));
  for (std::size_t done = 0; done < stdin_data.size();) {
    const ssize_t n = ::write(in.Get(), stdin_data.data() + done, stdin_data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write plugin input: " + ErrnoText(errno));
    done += static_cast<std::size_t>(n);
  }
  ::lseek(in.Get(), 0, SEEK_SET);

  Command command;
  // Through the directory that was checked: nothing between the check and the run can put
  // another directory in its place.
  command.path = "/proc/self/fd/3/" + plugin.name;
  command.argv = {plugin.path};
  command.fd3 = plugin.dir.Get();
  command.env = std::move(env);
  command.in = Stdio::Fd(in.Get());
  command.out = Stdio::Pipe();
  command.err = Stdio::Pipe();
  auto process_started = Process::Start(command);
  if (!process_started) return Fail(process_started.error());
  // Set only once the process exists, so a failure before this point tells the caller that the
  // plug-in did nothing.
  started = true;
  in.Reset();
  Process& process = *process_started;

  PluginRun run;
  UniqueFd* fds[2] = {&process.Stdout(), &process.Stderr()};
  std::string* sinks[2] = {&run.out, &run.err};
  char buf[16384];
  // Ends when both streams are closed or ctx is done; Wait then deals with a process that is still
  // running.
  while (*fds[0] || *fds[1]) {
    if (ctx.Done()) break;
    pollfd p[2] = {{fds[0]->Get(), POLLIN, 0}, {fds[1]->Get(), POLLIN, 0}};
    // At most 100 ms at a time, so that an ended ctx is noticed while the plug-in is silent. The 1
    // added below makes up for the rounding down: with 0.4 ms left it waits 1 ms instead of
    // spinning at 0. With 30 ms left it waits 31, with 5 s left 100.
    int timeout = 100;
    if (auto deadline = ctx.Deadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 100));
    }
    if (::poll(p, 2, timeout) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Not only POLLIN counts: a closed pipe may report just POLLHUP, and the read then returns 0
      // and closes this side.
      if (p[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i]->Get(), buf, sizeof buf);
      if (n > 0) {
        // With 1,040,000 bytes held there is room for 8,576, so a read of 16,384 keeps its first
        // 8,576. Once full, room is 0 and the reading goes on.
        const std::size_t room = kOutputLimit - std::min(kOutputLimit, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i]->Reset();
      }
    }
  }
  auto status = process.Wait(ctx);  // kills the group when ctx has ended
  run.timed_out = process.Killed();
  if (status) {
    run.status_known = true;
    run.status = *status;
  }
  return run;
}

std::string CommandWord(std::string_view command) {
  std::string word(command);
  std::transform(word.begin(), word.end(), word.begin(), ::tolower);
  return word;
}

// The error a plug-in reported: its "msg" and "details", or what it wrote otherwise.
std::string PluginErrorText(const PluginRun& run) {
  // Output that is not JSON, or was cut at the limit, falls through to the standard error text.
  try {
    Json doc = ParseJson(run.out);
    if (doc.is_object() && doc.contains("msg") && doc["msg"].is_string()) {
      std::string text = doc["msg"].get<std::string>();
      if (auto d = doc.find("details"); d != doc.end() && d->is_string() && !d->empty()) {
        text += "; " + d->get<std::string>();
      }
      return CutText(text);
    }
  } catch (const Json::exception&) {
  }
  std::string err = run.err;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  if (!err.empty()) return "netplugin failed: " + Quote(CutText(err));
  return "netplugin failed with no error message: " +
         (run.status_known ? run.status.Text() : std::string("unknown exit status"));
}

// Without an exit status (the reaper took it) a plug-in failed when it printed an error object.
bool PrintedError(const std::string& out) {
  // Text that does not parse is no error object, so a DEL that prints nothing passes as success.
  try {
    Json doc = ParseJson(out);
    return doc.is_object() && doc.contains("code") && doc.contains("msg") &&
           !doc.contains("cniVersion");
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

// A null prev adds no "prevResult". *started is written only after Exec was called; the earlier
// returns leave it alone, so the caller must set it to false first. Commands other than ADD give a
// null Json on success.
Result<Json> Client::Run(const Context& ctx, std::string_view command,
                         const NetworkConfigList& list, const PluginConfig& plugin,
                         const RuntimeConf& rt, const Json& prev, bool* started) const {
  const std::string failed =
      fmt::format("plugin type={} failed ({})", Quote(plugin.type), CommandWord(command));
  auto found = FindPlugin(plugin.type);
  if (!found) return Fail(found.error());
  // The IPAM plug-in is run by the plug-in, from the same search path.
  if (const std::string ipam = IpamType(plugin); !ipam.empty()) {
    if (auto ipam_found = FindPlugin(ipam); !ipam_found) return Fail(ipam_found.error());
  }

  Json conf = plugin.conf;
  // Name and version come from the list and replace what the entry says, so that all its plug-ins
  // see the same ones.
  conf["name"] = list.name;
  conf["cniVersion"] = list.cni_version;
  if (!prev.is_null()) conf["prevResult"] = prev;
  Json runtime = Json::object();
  // An argument is passed only if the plug-in declares the capability as true. With
  // {"portMappings": true} and arguments for portMappings and bandwidth, just portMappings goes
  // in.
  for (const auto& [cap, on] : plugin.capabilities) {
    if (!on) continue;
    if (auto it = rt.capability_args.find(cap); it != rt.capability_args.end()) {
      runtime[cap] = *it;
    }
  }
  if (!runtime.empty()) {
    conf["runtimeConfig"] = runtime;
  } else {
    // Removes one written in the configuration, so the plug-in sees runtime values only when they
    // come from rt.
    conf.erase("runtimeConfig");
  }

  std::string args;
  for (const auto& [key, value] : rt.args) {
    if (auto ok = CheckArg(key, value); !ok) return Fail(ok.error());
    if (!args.empty()) args += ';';
    args += key + "=" + value;
  }
  std::string cni_path;
  for (const std::string& dir : plugin_dirs_) {
    if (dir.empty()) continue;
    cni_path += (cni_path.empty() ? "" : ":") + dir;
  }
  std::vector<std::string> env = {
      "CNI_COMMAND=" + std::string(command),
      "CNI_CONTAINERID=" + rt.container_id,
      "CNI_NETNS=" + rt.netns,
      "CNI_IFNAME=" + rt.ifname,
      "CNI_ARGS=" + args,
      "CNI_PATH=" + cni_path,
      "PATH=" + std::string(kFixedPath),
  };
  // Looked at before the start, so that no plug-in is begun when the time is already up.
  if (ctx.Done()) return Fail(Wrap(failed, Error("context deadline exceeded")));
  bool ran = false;
  auto run = Exec(ctx, *found, std::move(env), conf.dump(), ran);
  if (started != nullptr) *started = ran;
  if (!run) return Fail(Wrap(failed, run.error()));
  if (run->timed_out) return Fail(Wrap(failed, Error("context deadline exceeded")));
  const bool ok = run->status_known ? run->status.Success() : !PrintedError(run->out);
  if (!ok) return Fail(Wrap(failed, Error(PluginErrorText(*run))));
  if (command != "ADD") return Json();

  Json result;
  try {
    result = ParseJson(run->out);
  } catch (const Json::exception& e) {
    return Fail(Wrap(failed, Error("decoding the result: " + CutText(e.what()))));
  }
  if (!result.is_object()) return Fail(Wrap(failed, Error("the result is not a JSON object")));
  // A result with no version is taken to be in the version the plug-in was asked for;
  // ConvertResult would refuse it otherwise.
  if (!result.contains("cniVersion")) result["cniVersion"] = list.cni_version;
  auto converted = ConvertResult(result, list.cni_version);
  if (!converted) return Fail(Wrap(failed, converted.error()));
  return *converted;
}

// Each plug-in gets the result of the one before, and the last result is returned. On a failure
// nothing is undone here: progress tells the caller how many plug-ins were started.
Result<Json> Client::AddNetworkList(const Context& ctx, const NetworkConfigList& list,
                                    const RuntimeConf& rt, AddProgress* progress) const {
  Json prev;
  for (const PluginConfig& plugin : list.plugins) {
    bool started = false;
    auto result = Run(ctx, "ADD", list, plugin, rt, prev, &started);
    // Counted before the result is looked at, since a plug-in that failed may already have set
    // something up.
    if (started && progress != nullptr) ++progress->started;
    if (!result) return Fail(result.error());
    prev = std::move(*result);
  }
  return prev;
}

// Runs the list backwards, so the plug-in added last is removed first. Each one gets the same kept
// result, and versions before 0.4.0 get none. A kept result that cannot be converted fails before
// any plug-in runs.
Result<void> Client::DelNetworkList(const Context& ctx, const NetworkConfigList& list,
                                    const RuntimeConf& rt, const Json& kept) const {
  Json prev;
  if (!kept.is_null() && AtLeast040(list.cni_version)) {
    auto converted = ConvertResult(kept, list.cni_version);
    if (!converted) return Fail(converted.error());
    prev = std::move(*converted);
  }
  // A failing plug-in does not keep the others from releasing what they hold.
  std::vector<Error> failures;
  for (auto it = list.plugins.rbegin(); it != list.plugins.rend(); ++it) {
    if (auto ok = Run(ctx, "DEL", list, *it, rt, prev); !ok) failures.push_back(ok.error());
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return Fail(std::move(failures[0]));
  // The text joins all failures, while the first is kept as the cause.
  return Fail(Error(gocompat::JoinErrorTexts(failures, "; "), failures[0]));
}

// The version is tested before disableCheck, so an old list fails even with checks disabled. The
// plug-ins run in ADD order, each with the same kept result, and the first failure ends the check.
Result<void> Client::CheckNetworkList(const Context& ctx, const NetworkConfigList& list,
                                      const RuntimeConf& rt, const Json& kept) const {
  if (!AtLeast040(list.cni_version)) {
    return Fail("configuration version " + Quote(list.cni_version) +
                " does not support the CHECK command");
  }
  if (list.disable_check) return {};
  if (kept.is_null()) return Fail("no kept result for the CHECK command");
  auto prev = ConvertResult(kept, list.cni_version);
  if (!prev) return Fail(prev.error());
  for (const PluginConfig& plugin : list.plugins) {
    if (auto ok = Run(ctx, "CHECK", list, plugin, rt, *prev); !ok) return Fail(ok.error());
  }
  return {};
}

}  // namespace ow::lib::cni
