// A client for CNI plug-ins: parses network configuration lists, runs a list's plug-ins with
// ADD, CHECK and DEL, chains each plug-in's result into the next one's "prevResult", hands each
// capability argument only to the plug-ins that declare it, and converts results between the
// versions 0.3.0, 0.3.1, 0.4.0 and 1.0.0.
//
// A plug-in's error text (its "msg" and "details", or its standard error) is cut to
// kOutsideTextLimit, keeping its start and its end, where the cause stands.
//
// Plug-ins are child processes in a process group of their own, bounded by the call's
// Context: when it ends the group is killed. Their exit status may have been taken by the
// agent's child reaper; the outcome is then read from what they printed.
//
// Plug-ins run as root on the node, so only root may have put them there: every directory
// from "/" down to a plug-in is walked by descriptor and must be root's alone, the plug-in
// must be a regular file of root's that no one else may write, and a plug-in is run through
// the descriptor of the directory that was checked (the name in it only root can change).
// The IPAM plug-in a configuration names is checked the same way before the plug-in that
// runs it starts.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ow::lib::cni {

using Json = nlohmann::json;

// One plug-in of a list: its "type", the capabilities it declares and its whole configuration.
struct PluginConfig {
  std::string type;
  std::map<std::string, bool> capabilities;
  Json conf;

  bool Declares(std::string_view capability) const;
};

struct NetworkConfigList {
  std::string name;
  std::string cni_version;
  bool disable_check = false;
  std::vector<PluginConfig> plugins;
  std::string bytes;  // the text it was parsed from

  // Whether some plug-in of the list declares `capability`.
  bool Declares(std::string_view capability) const;
};

// Parses and checks a configuration list: a name, a supported "cniVersion", at least one
// plug-in, every "type" (and every "ipam" "type") a plain executable name.
Result<NetworkConfigList> ParseConfigList(std::string_view bytes);

// A plug-in type is an executable's name in the search path: never a path, ".", ".." or empty.
Result<void> CheckPluginType(std::string_view type);

// The "type" of the plug-in's "ipam" object; empty when it names none.
std::string IpamType(const PluginConfig& plugin);

// Opens the directory `dir` (an absolute path) by walking it from "/" one name at a time,
// resolving symbolic links itself: every directory on the way must be owned by root and
// writable by no one else (a root-owned directory with the sticky bit, as /tmp, counts as
// root's), and none may be one of `refused`, so nothing below those is reached by any path.
// Errors start with `label`; a missing directory's error has the kind kMissingDirectory.
inline constexpr std::string_view kMissingDirectory = "cni.missing-directory";
Result<UniqueFd> OpenPluginDirectory(std::string_view label, std::string_view dir,
                                     const std::vector<std::string>& refused = {});

// CNI_ARGS is "key=value" pairs joined by ";": neither may hold ";", "=" or a control character
// (NUL included), and a key is not empty.
Result<void> CheckArg(std::string_view key, std::string_view value);

// The container side of one attachment.
struct RuntimeConf {
  std::string container_id;
  std::string netns;  // may be empty for DEL: the namespace is gone
  std::string ifname;
  std::vector<std::pair<std::string, std::string>> args;
  Json capability_args = Json::object();  // capability name -> value
};

// The result versions a list may use and results may be converted between.
bool SupportedVersion(std::string_view version);

// `result` in the result format of `to_version`. Each address's "version" is derived from the
// address itself.
Result<Json> ConvertResult(const Json& result, std::string_view to_version);

// A plug-in found in the search path: its directory held open, checked.
struct FoundPlugin {
  std::string path;  // "<directory>/<type>", as the search path names it
  UniqueFd dir;
  std::string name;
};

// How far an ADD of a list got: the plug-ins whose process was started. An ADD that failed
// before its first plug-in started attached nothing.
struct AddProgress {
  std::size_t started = 0;
};

class Client {
 public:
  // Plug-ins are looked for in `plugin_dirs`, in order; the same list is CNI_PATH. A directory
  // that is missing is passed over; one reached through `refused_dirs` is refused.
  explicit Client(std::vector<std::string> plugin_dirs, std::vector<std::string> refused_dirs = {});

  // Runs every plug-in of the list with ADD in order, each given the previous one's result;
  // returns the last result in the list's version. `progress`, when given, counts the plug-ins
  // started.
  Result<Json> AddNetworkList(const Context& ctx, const NetworkConfigList& list,
                              const RuntimeConf& rt, AddProgress* progress = nullptr) const;
  // Runs the plug-ins with DEL in reverse order, each given `kept` (the result of the ADD, or
  // null when none is known) as "prevResult". Every plug-in runs, whatever those before it
  // answered; the error names every failure.
  Result<void> DelNetworkList(const Context& ctx, const NetworkConfigList& list,
                              const RuntimeConf& rt, const Json& kept) const;
  // Runs the plug-ins with CHECK in order against `kept` (0.4.0 and later only).
  Result<void> CheckNetworkList(const Context& ctx, const NetworkConfigList& list,
                                const RuntimeConf& rt, const Json& kept) const;

  // The plug-in's executable: the first directory of the search path that has `type`.
  Result<FoundPlugin> FindPlugin(std::string_view type) const;
  // Finds every plug-in of the list and every IPAM plug-in they name.
  Result<void> CheckPlugins(const NetworkConfigList& list) const;

 private:
  Result<Json> Run(const Context& ctx, std::string_view command, const NetworkConfigList& list,
                   const PluginConfig& plugin, const RuntimeConf& rt, const Json& prev,
                   bool* started = nullptr) const;

  std::vector<std::string> plugin_dirs_;
  std::vector<std::string> refused_dirs_;
};

}  // namespace ow::lib::cni
