/*
 * Turns YAML text into device plug-ins and applies them to container specifications. The text is
 * decoded in full when the loader is made; Start then matches the decoded entries against the
 * host's aliases and hands out copies carrying their name and the loader's file system. A
 * plug-in's Init tells which devices it offers, and its Config adds device rules, mounts and
 * environment variables to the specification for the identifiers it is given. Destination
 * templates and environment values share the same "$name" expansion.
 */
#include "internal/pkg/device/plugin/loader/static/static.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

#include "internal/pkg/iofunc/io.h"
#include "internal/pkg/ldcache/ldcache.h"
#include "internal/pkg/modalias/modalias.h"
#include "internal/pkg/osfs/errors.h"
#include "internal/pkg/osfs/osfs.h"
#include "lib/base/process.h"
#include "lib/base/rollback.h"
#include "lib/gocompat/gocompat.h"

namespace ow::device::plugin::staticloader {

namespace {

constexpr char kLdCachePath[] = "/etc/ld.so.cache";

// These names are one byte long even without braces, so "$10" is the variable "1" followed by a
// literal "0".
bool isShellSpecialVar(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool isAlphaNum(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The variable name at the start of `s` (just after a "$") and how many bytes it takes.
std::pair<std::string_view, std::size_t> getShellName(std::string_view s) {
  // `s` must not be empty; Expand calls this only when a byte follows the "$".
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {"", 2};  // "${}": bad syntax, eaten
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // The width covers the "{" alone, so the text after it survives: "${abc" expands to "abc".
    return {"", 1};  // "${" without "}": bad syntax, eaten
  }
  if (isShellSpecialVar(s[0])) return {s.substr(0, 1), 1};
  // When no name byte follows, the result is an empty name of width 0. That zero is how Expand
  // tells a lone "$", which it keeps, from bad syntax, which it drops.
  std::size_t i = 0;
  while (i < s.size() && isAlphaNum(s[i])) ++i;
  return {s.substr(0, i), i};
}

// "/usr/lib/libz.so.1" gives "libz.so.1", "/opt/fw/" gives "fw", "/" stays as it is and an empty
// path gives ".".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path.empty() ? "." : path);
}

// A destination template with "name" standing for the source's base name.
std::string Destination(std::string_view tmpl, std::string_view source) {
  // With the source "/opt/fw/a.bin", the template "/etc/fw/$name" becomes "/etc/fw/a.bin". A
  // variable other than "name" expands to nothing.
  const std::string base = BaseName(source);
  return Expand(tmpl, [&](std::string_view var) { return var == "name" ? base : std::string(); });
}

// --- Strict decoding of the file ---------------------------------------------------------

struct Decoder {
  // The methods below record a problem here and carry on, so one failed decoding reports all the
  // type and field errors found. Their output is usable only while this stays empty, which Decode
  // checks at the end.
  std::vector<std::string> errors;

  void TypeError(const YAML::Node& node, std::string_view type) {
    // yaml-cpp counts lines from 0.
    const int line = node.Mark().line + 1;
    if (!node.IsScalar()) {
      errors.push_back(fmt::format("line {}: cannot unmarshal {} into {}", line,
                                   node.IsSequence() ? "!!seq" : "!!map", type));
      return;
    }
    // A plain scalar that reads as a bool or a number is tagged as one.
    const std::string& value = node.Scalar();
    std::string tag = "!!str";
    // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 12 is reported as !!int but "12"
    // as !!str.
    if (node.Tag() == "?") {
      if (value == "true" || value == "false") {
        tag = "!!bool";
      } else if (!value.empty() && std::all_of(value.begin(), value.end(), ::isdigit)) {
        tag = "!!int";
      }
    }
    errors.push_back(
        fmt::format("line {}: cannot unmarshal {} `{}` into {}", line, tag, value, type));
  }

  void String(const YAML::Node& node, std::string& out) {
    // Null leaves the output as it was, here and in the other methods, so a key written without a
    // value keeps the field's default.
    if (node.IsNull()) return;
    if (!node.IsScalar()) return TypeError(node, "string");
    out = node.Scalar();
  }

  void StringList(const YAML::Node& node, std::vector<std::string>& out) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) return TypeError(node, "[]string");
    for (const auto& item : node) {
      // A null item still adds an empty string to the list. So does an item of the wrong type, but
      // its recorded error makes the whole decoding fail.
      std::string s;
      String(item, s);
      out.push_back(std::move(s));
    }
  }

  void StringMap(const YAML::Node& node, std::map<std::string, std::string>& out) {
    if (node.IsNull()) return;
    if (!node.IsMap()) return TypeError(node, "map[string]string");
    for (const auto& kv : node) {
      std::string key, value;
      String(kv.first, key);
      String(kv.second, value);
      out[key] = std::move(value);
    }
  }

  void Bool(const YAML::Node& node, bool& out) {
    if (node.IsNull()) return;
    static const std::map<std::string, bool> kSpellings = {{"true", true},   {"True", true},
                                                           {"TRUE", true},   {"false", false},
                                                           {"False", false}, {"FALSE", false}};
    auto it = node.IsScalar() ? kSpellings.find(node.Scalar()) : kSpellings.end();
    // The tag "!" marks a quoted scalar, so "true" in quotes is a string and is refused, as are
    // spellings outside the table such as "yes".
    if (it == kSpellings.end() || node.Tag() == "!") return TypeError(node, "bool");
    out = it->second;
  }

  void UnknownField(const YAML::Node& key, std::string_view type) {
    errors.push_back(fmt::format("line {}: field {} not found in type {}", key.Mark().line + 1,
                                 key.IsScalar() ? key.Scalar() : std::string("?"), type));
  }

  void MountsRecord(const YAML::Node& node, Mounts& out) {
    if (node.IsNull()) return;
    if (!node.IsMap()) return TypeError(node, "static.Mounts");
    for (const auto& kv : node) {
      // A key that isn't a scalar becomes an empty string, which matches no field and so ends up
      // in UnknownField.
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
      if (key == "files")
        StringMap(kv.second, out.files);
      else if (key == "dirs")
        StringMap(kv.second, out.dirs);
      else if (key == "libraries")
        StringMap(kv.second, out.libraries);
      else if (key == "devices")
        StringList(kv.second, out.devices);
      else
        UnknownField(kv.first, "static.Mounts");
    }
  }

  void Plugin(const YAML::Node& node, StaticDevicePlugin& out) {
    if (node.IsNull()) return;
    if (!node.IsMap()) return TypeError(node, "static.DevicePlugin");
    for (const auto& kv : node) {
      // The key "mount" fills the field `mounts`. "devices" at this level maps identifiers to
      // paths, while "devices" below "mount" is a plain list.
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
      if (key == "modalias")
        StringList(kv.second, out.modalias);
      else if (key == "env")
        StringMap(kv.second, out.env);
      else if (key == "mount")
        MountsRecord(kv.second, out.mounts);
      else if (key == "devices")
        StringMap(kv.second, out.devices);
      else if (key == "consumable")
        Bool(kv.second, out.consumable);
      else
        UnknownField(kv.first, "static.DevicePlugin");
    }
  }
};

// Only the first document is used, though LoadAll parses them all, so a syntax error in a later
// one still fails.
Result<std::map<std::string, std::shared_ptr<StaticDevicePlugin>>> Decode(std::string_view text) {
  std::vector<YAML::Node> docs;
  // DeepRecursion derives from YAML::Exception, so its handler has to come first or it would never
  // be reached.
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp bounds its own recursion and calls the text a bad file.
    return Fail(fmt::format("yaml: line {}: nesting too deep", e.mark.line + 1));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // Text that is empty or holds only comments has no document and fails, whereas a document that
  // is null, such as a lone "---", is valid and yields no plug-ins.
  if (docs.empty()) return Fail("EOF");
  const YAML::Node& root = docs.front();
  std::map<std::string, std::shared_ptr<StaticDevicePlugin>> plugins;
  Decoder d;
  if (root.IsNull()) return plugins;
  if (!root.IsMap()) {
    d.TypeError(root, "map[string]*static.DevicePlugin");
  } else {
    for (const auto& kv : root) {
      std::string name;
      d.String(kv.first, name);
      // A name with a null value keeps this default entry: with no patterns it applies to every
      // host, and with no devices it offers a single one under its own name.
      auto plugin = std::make_shared<StaticDevicePlugin>();
      d.Plugin(kv.second, *plugin);
      plugins[name] = std::move(plugin);
    }
  }
  if (!d.errors.empty()) {
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : d.errors) text += "\n  " + e;
    return Fail(std::move(text));
  }
  return plugins;
}

}  // namespace

std::string Expand(std::string_view s,
                   const std::function<std::string(std::string_view)>& mapping) {
  // `i` marks the start of the text not yet copied, `j` the scan position. For "a$name/b" with
  // name mapped to "x", the "$" at 1 copies "a" and appends "x"; the width 4 moves `j` to 5 and
  // `i` to 6, and the tail "/b" completes "ax/b".
  std::string out;
  std::size_t i = 0;
  for (std::size_t j = 0; j < s.size(); ++j) {
    // A "$" in last place has no byte after it to read; it isn't treated as a reference and is
    // copied with the tail.
    if (s[j] == '$' && j + 1 < s.size()) {
      out.append(s.substr(i, j - i));
      auto [name, w] = getShellName(s.substr(j + 1));
      if (name.empty() && w > 0) {
        // Bad syntax: the characters are eaten.
      } else if (name.empty()) {
        out.push_back('$');  // a "$" followed by no name stays
      } else {
        // The mapped value is not scanned again, so a "$" inside it stays literal.
        out += mapping(name);
      }
      j += w;
      i = j + 1;
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

// --- The loader ---------------------------------------------------------------------------

class pluginLoader final : public Loader {
 public:
  // The decoded entries by resource name. Start copies from them and leaves them unchanged.
  std::map<std::string, std::shared_ptr<StaticDevicePlugin>> plugins;
  std::shared_ptr<const osfs::FileSystem> fsys = std::make_shared<osfs::FS>();

  std::string Name() const override { return "static"; }

  Result<std::vector<std::shared_ptr<DevicePlugin>>> Start() override {
    auto aliases = modalias::List(*fsys);
    if (!aliases) return Fail(Wrap("while listing device aliases", std::move(aliases.error())));
    std::vector<std::shared_ptr<DevicePlugin>> applying;
    for (const auto& [name, entry] : plugins) {
      // An entry without patterns applies to every host; otherwise one matching pattern is enough.
      bool applies = entry->modalias.empty();
      for (const auto& pattern : entry->modalias) {
        auto matcher = modalias::Parse(pattern);
        // Patterns are parsed here and not while decoding, so a malformed one fails Start and not
        // NewPluginLoader.
        if (!matcher) return Fail(Wrap("while parsing alias " + pattern, matcher.error()));
        if ((*matcher)->MatchOne(*aliases)) {
          applies = true;
          break;
        }
      }
      if (!applies) continue;
      // Copying keeps the name and file system out of the decoded entry, and gives each Start
      // plug-ins of its own.
      auto copy = std::make_shared<StaticDevicePlugin>(*entry);
      copy->setName(name);
      copy->setFS(fsys);
      applying.push_back(std::move(copy));
    }
    return applying;
  }

  Result<> Stop() override { return {}; }
};

LoaderOpt WithFileSystem(std::shared_ptr<const osfs::FileSystem> fsys) {
  // The pointer is copied, not moved, into the loader, so the same option can be applied to
  // several loaders.
  return [fsys = std::move(fsys)](pluginLoader& l) { l.fsys = fsys; };
}

Result<std::shared_ptr<Loader>> NewPluginLoader(std::string_view config,
                                                const std::vector<LoaderOpt>& options) {
  auto loader = std::make_shared<pluginLoader>();
  for (const auto& option : options) {
    if (option) option(*loader);
  }
  auto plugins = Decode(config);
  if (!plugins) return Fail(std::move(plugins.error()));
  loader->plugins = std::move(*plugins);
  return loader;
}

// --- The plug-in --------------------------------------------------------------------------

const osfs::StatFS* StaticDevicePlugin::statFS() const {
  static const osfs::FS host;
  const osfs::FileSystem* fsys = fsys_ ? fsys_.get() : &host;
  // Null when the file system can't stat. Init and Config check for that first, which is why the
  // config helpers use the result without a check.
  return dynamic_cast<const osfs::StatFS*>(fsys);
}

Result<DeviceTable> StaticDevicePlugin::Init() {
  const osfs::StatFS* fsys = statFS();
  if (fsys == nullptr) return Fail("bad filesystem for device plugin " + name_);
  DeviceTable table;
  if (!devices.empty()) {
    // If none of the listed nodes exist, the table gets no entry for this name at all; the single
    // device offered below is only for entries that list none.
    for (const auto& [id, path] : devices) {
      if (!fsys->Stat(path)) continue;  // a missing device isn't offered
      table[name_].push_back(Device{.id = id, .numa_node = -1, .consumable = consumable});
    }
  } else {
    // This identifier has no path in `devices`, so leasing it makes Config add only what every
    // container of the entry gets.
    table[name_].push_back(Device{.id = name_, .numa_node = -1, .consumable = consumable});
  }
  return table;
}

Result<> StaticDevicePlugin::Config(const std::vector<std::string>& device_ids,
                                    RuntimeSpecEditor& spec) {
  std::vector<std::string> paths = mounts.devices;
  for (const auto& id : device_ids) {
    // An identifier without a configured path adds no device node and is not an error.
    if (auto it = devices.find(id); it != devices.end()) paths.push_back(it->second);
  }
  // Must come before the helpers, which dereference the file system.
  if (statFS() == nullptr) return Fail("bad filesystem for device plugin " + name_);

  if (auto r = configDevices(paths, spec); !r) {
    return Fail(Wrap("while configuring devices", std::move(r.error())));
  }
  if (auto r = configFiles(spec); !r) {
    return Fail(Wrap("while configuring files", std::move(r.error())));
  }
  if (auto r = configDirs(spec); !r) {
    return Fail(Wrap("while configuring dirs", std::move(r.error())));
  }
  if (auto r = configLibraries(spec); !r) {
    return Fail(Wrap("while configuring libraries", std::move(r.error())));
  }
  configEnv(spec);
  return {};
}

Result<> StaticDevicePlugin::configDevices(const std::vector<std::string>& paths,
                                           RuntimeSpecEditor& spec) const {
  const osfs::StatFS* fsys = statFS();
  // Cleaned first, so that "/dev/../etc/shadow" is not taken for a path below /dev; sorted
  // by the cleaned path.
  std::vector<std::pair<std::string, std::string>> cleaned;  // (cleaned, as given)
  for (const auto& given : paths) cleaned.emplace_back(lib::gocompat::CleanPath(given), given);
  std::sort(cleaned.begin(), cleaned.end());
  for (const auto& [path, given] : cleaned) {
    // The slash after "dev" matters: without it a path such as "/devices/x" would pass.
    if (!path.starts_with("/dev/")) {
      return Fail(fmt::format("device path {} doesn't start with /dev", given));
    }
    auto info = fsys->Stat(path);
    if (!info) continue;
    // The container needs both: the mount makes the node appear, and the cgroup rule lets
    // processes open it. The mount isn't read-only, unlike those for files, directories and
    // libraries.
    spec.AddDeviceCgroup(info->sys);
    spec.AddMount(Mount{.destination = path, .type = "bind", .source = path, .options = {"bind"}});
  }
  return {};
}

Result<> StaticDevicePlugin::configFiles(RuntimeSpecEditor& spec) const {
  const osfs::StatFS* fsys = statFS();
  for (const auto& [given, tmpl] : mounts.files) {
    std::string source = given;
    // Only the last component is searched for, so "sbin/tool" is looked up as "tool". A command
    // that isn't found is skipped, like an absolute path that doesn't exist.
    if (!source.starts_with("/")) {
      // A command name, found on the agent's own fixed search path only.
      auto found = LookPath(BaseName(source), kFixedPath);
      if (!found) continue;
      // From here on the path found stands for the source, so "$name" expands to its base name.
      source = std::move(*found);
    }
    auto info = fsys->Stat(source);
    if (!info) continue;
    if (info->IsDir()) return Fail(source + " is a directory, use dirs instead");
    spec.AddMount(Mount{.destination = Destination(tmpl, source),
                        .type = "bind",
                        .source = source,
                        .options = {"bind", "ro"}});
  }
  return {};
}

Result<> StaticDevicePlugin::configDirs(RuntimeSpecEditor& spec) const {
  const osfs::StatFS* fsys = statFS();
  for (const auto& [source, tmpl] : mounts.dirs) {
    // There is no search for directories as there is for commands: a relative path is an error,
    // whether or not it exists.
    if (!source.starts_with("/")) return Fail("dir path " + source + " must be absolute path");
    auto info = fsys->Stat(source);
    if (!info) continue;
    if (!info->IsDir()) return Fail(source + " is not a directory");
    // "rbind" brings along the file systems mounted below the directory, which a plain "bind"
    // would leave out.
    spec.AddMount(Mount{.destination = Destination(tmpl, source),
                        .type = "bind",
                        .source = source,
                        .options = {"rbind", "ro"}});
  }
  return {};
}

Result<> StaticDevicePlugin::configLibraries(RuntimeSpecEditor& spec) const {
  // Without configured libraries the cache isn't opened, so its state can't fail the entry.
  if (mounts.libraries.empty()) return {};
  static const osfs::FS host;
  const osfs::FileSystem& fsys = fsys_ ? *fsys_ : host;
  auto file = fsys.Open(kLdCachePath);
  if (!file) {
    // A host without the cache simply gets no libraries bound; any other failure to open it is an
    // error.
    if (osfs::IsNotExist(file.error())) return {};
    return Fail(Wrap(fmt::format("while opening {}", kLdCachePath), std::move(file.error())));
  }
  Rollback close_file;
  close_file.Add("close ld.so.cache", [&f = **file] { (void)f.Close(); });
  // The cache reader needs to seek, which the file system's file type may not support.
  auto* rs = dynamic_cast<iofunc::ReadSeeker*>(file->get());
  if (rs == nullptr)
    return Fail(fmt::format("could not read cache {}: seek not supported", kLdCachePath));
  auto cache = ldcache::Cache::New(*rs);
  if (!cache) {
    return Fail(Wrap(fmt::format("while opening {}", kLdCachePath), std::move(cache.error())));
  }
  auto arch = ldcache::CurrentArch();
  if (!arch) return Fail(Wrap("while getting current architecture", std::move(arch.error())));
  const osfs::StatFS* stat_fs = statFS();
  // The mounts are added inside the callback, which answers false for every library; the result of
  // Lookup is used only for its error.
  auto looked_up = cache->Lookup([&](int32_t flags, std::string_view name, std::string_view path) {
    // Only libraries built for this very architecture: others share bits of its flag.
    if (flags != *arch) return false;
    for (const auto& [key, tmpl] : mounts.libraries) {
      // "libz*" takes every name starting with "libz", a lone "*" takes every library, and a key
      // without the star needs the exact name. A library matched by several keys is mounted once
      // for each.
      const bool applies = key.ends_with("*")
                               ? name.starts_with(std::string_view(key).substr(0, key.size() - 1))
                               : name == key;
      // The cache can list files that have since been removed, so the path is checked before it is
      // mounted.
      if (!applies || !stat_fs->Stat(path)) continue;
      spec.AddMount(Mount{.destination = Destination(tmpl, path),
                          .type = "bind",
                          .source = std::string(path),
                          .options = {"bind", "ro"}});
    }
    return false;
  });
  if (!looked_up) return Fail(Wrap("while looking up libraries", std::move(looked_up.error())));
  return {};
}

void StaticDevicePlugin::configEnv(RuntimeSpecEditor& spec) const {
  for (const auto& [var, tmpl] : env) {
    // The template's reference to the variable itself: "${VAR}", else "$VAR".
    const std::string braced = "${" + var + "}";
    const std::string plain = "$" + var;
    // Only the first reference found decides the separator, and the braced form is preferred over
    // the plain one wherever it stands.
    std::size_t at = tmpl.find(braced);
    std::size_t len = braced.size();
    if (at == std::string::npos) {
      at = tmpl.find(plain);
      len = plain.size();
    }
    if (at == std::string::npos) {
      spec.AddProcessEnv(var, tmpl);  // set as written, without expansion
      continue;
    }
    std::vector<std::string> current;
    // The process's value goes first, so it precedes the image's when the two are joined.
    if (auto value = spec.GetProcessEnv(var); value && !value->empty()) current.push_back(*value);
    for (const auto& entry : spec.ImageEnv()) {
      // The "=" keeps a variable from matching a longer name that starts the same way.
      if (entry.starts_with(var + "=")) {
        current.push_back(entry.substr(var.size() + 1));
        break;
      }
    }
    std::string joined;
    if (at == 0 && len == tmpl.size()) {
      // The template is the reference alone, with no separator to join by: the variable
      // keeps its effective value, the process's over the image's.
      if (!current.empty()) joined = current.front();
    } else {
      // The separator is the byte next to the reference. For PATH and "/opt/fpga/bin:$PATH" the
      // reference is at 14, so byte 13, ":", joins "/bin" and "/image/bin", and the result is
      // "/opt/fpga/bin:/bin:/image/bin". Neither index can run out: at 0 the template is longer
      // than the reference, or the branch above would have been taken.
      const char separator = at == 0 ? tmpl[len] : tmpl[at - 1];
      for (std::size_t i = 0; i < current.size(); ++i) {
        if (i > 0) joined.push_back(separator);
        joined += current[i];
      }
    }
    // Once a template refers to its own variable it is expanded, and references to other variables
    // become empty; without such a reference they stay as written.
    spec.AddProcessEnv(var, Expand(tmpl, [&](std::string_view name) {
                         return name == var ? joined : std::string();
                       }));
  }
}

}  // namespace ow::device::plugin::staticloader
