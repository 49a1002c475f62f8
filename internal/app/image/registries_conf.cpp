/*
 * Reads the node's registries configuration, a TOML file and its drop-ins, into one
 * RegistriesConf, resolves image references under it and adds the registries given as URLs.
 * AddRegistries turns each URL into a RegistryRecord and hands the list to Write, which reads the
 * files afresh, adds what is missing and writes the merged text. ParseReference goes through Load,
 * whose result stays cached under mu_ until DropCache, so a change on disk is seen only after
 * that.
 */
#include "internal/app/image/registries_conf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <toml++/toml.h>

#include "internal/pkg/logger/logger.h"
#include "lib/base/atomic_file.h"
#include "lib/base/rollback.h"
#include "lib/gocompat/gocompat.h"

namespace ow::image {
namespace {

namespace fs = std::filesystem;

// Lays one file over what conf already holds, so the order of the calls decides which file wins. A
// syntax error returns before conf is touched.
Result<> MergeFile(const std::string& path, RegistriesConf& conf) {
  toml::table t;
  try {
    t = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    return Fail("loading registries configuration \"" + path +
                "\": " + std::string(e.description()));
  }
  if (auto* list = t["unqualified-search-registries"].as_array()) {
    // The list is replaced whole, not joined: [a, b] followed by a later file's [c] gives [c], and
    // an empty list clears it. Without the key the earlier list stays.
    conf.unqualified_search.clear();
    for (const auto& v : *list) {
      if (auto s = v.value<std::string>()) conf.unqualified_search.push_back(*s);
    }
  }
  if (auto* regs = t["registry"].as_array()) {
    for (const auto& node : *regs) {
      const auto* r = node.as_table();
      if (r == nullptr) continue;
      RegistryEntry e;
      e.prefix = (*r)["prefix"].value_or(std::string());
      e.location = (*r)["location"].value_or(std::string());
      e.insecure = (*r)["insecure"].value_or(false);
      e.blocked = (*r)["blocked"].value_or(false);
      e.mirror_by_digest_only = (*r)["mirror-by-digest-only"].value_or(false);
      if (auto* mirrors = (*r)["mirror"].as_array()) {
        for (const auto& m : *mirrors) {
          if (const auto* mt = m.as_table()) {
            e.mirrors.push_back(
                {(*mt)["location"].value_or(std::string()), (*mt)["insecure"].value_or(false)});
          }
        }
      }
      // A later file's entry of the same prefix replaces the earlier one.
      const std::string key = e.prefix.empty() ? e.location : e.prefix;
      // The new entry takes over the old one's place in the list, mirrors and flags included.
      // Comparing effective prefixes lets an entry with only a location match one whose prefix has
      // that text.
      auto same = std::find_if(conf.registries.begin(), conf.registries.end(), [&](auto& x) {
        return (x.prefix.empty() ? x.location : x.prefix) == key;
      });
      if (same != conf.registries.end()) {
        *same = std::move(e);
      } else {
        conf.registries.push_back(std::move(e));
      }
    }
  }
  return {};
}

// A missing main file is no error: the drop-ins are still read, and with neither the configuration
// is empty. One file that does not parse fails the whole read.
Result<RegistriesConf> ReadConf(const std::string& path) {
  RegistriesConf conf;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (auto r = MergeFile(path, conf); !r) return Fail(std::move(r.error()));
  }
  const std::string dropins = path + ".d";
  if (fs::is_directory(dropins, ec)) {
    std::vector<std::string> files;
    for (const auto& d : fs::directory_iterator(dropins, ec)) {
      if (d.path().extension() == ".conf") files.push_back(d.path().string());
    }
    // Directory order is unspecified and the later file wins in MergeFile, so sorting makes the
    // outcome repeatable: 10-a.conf is merged before 20-b.conf.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (auto r = MergeFile(f, conf); !r) return Fail(std::move(r.error()));
    }
  }
  return conf;
}

// Appends s as a quoted TOML string. Bytes are taken unsigned so that UTF-8 bytes from 0x80 up do
// not turn negative and fall below 0x20; they pass unchanged.
void TomlString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two more characters must follow the percent sign. In "a%4", i is 1 and i + 2 equals the size
    // 3, so the test stops before reading past the end and the error quotes "%4".
    if (i + 2 >= s.size() || FromHex(s[i + 1]) < 0 || FromHex(s[i + 2]) < 0) {
      std::string bad(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
      return Fail("invalid URL escape " + lib::gocompat::Quote(bad));
    }
    out += static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
    i += 2;
  }
  return out;
}

// The first value of `name` in a query text ("" when absent).
Result<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    // A key that does not decode is skipped, while a bad value of the wanted key is returned as an
    // error.
    if (!key) continue;
    if (*key == name) {
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    }
  }
  return std::string();
}

// The URL with the password of its user information shown as "xxxxx".
std::string Masked(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto auth_end = url.find_first_of("/?#", scheme + 3);
  const std::string_view authority = url.substr(scheme + 3, auth_end - scheme - 3);
  // The last @ ends the user information, so a password holding a raw @ is covered whole:
  // "bob:p@q@host" becomes "bob:xxxxx@host".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, scheme + 3));
  out += authority.substr(0, colon);
  out += ":xxxxx";
  out += authority.substr(at);
  if (auth_end != std::string_view::npos) out += url.substr(auth_end);
  return out;
}

}  // namespace

RegistriesConfFile::RegistriesConfFile(std::string path) : path_(std::move(path)) {}

// Returns a copy, so callers may use it after the lock is released. The lock is held through the
// read, so callers arriving together share one read; a failed read is not cached and the next call
// tries again.
Result<RegistriesConf> RegistriesConfFile::Load() {
  std::lock_guard lock(mu_);
  if (cache_) return *cache_;
  auto conf = ReadConf(path_);
  if (!conf) return conf;
  cache_ = *conf;
  return conf;
}

void RegistriesConfFile::DropCache() {
  std::lock_guard lock(mu_);
  cache_.reset();
}

const std::shared_ptr<RegistriesConfFile>& NodeRegistriesConf() {
  static const auto node = std::make_shared<RegistriesConfFile>();
  return node;
}

void DropRegistriesConfCache() { NodeRegistriesConf()->DropCache(); }

// Order carries meaning in TOML: the search list must precede the first [[registry]] header or it
// would belong to that table, and each mirror belongs to the registry above it, so an entry's own
// keys come before its mirrors. Flags are written only when true because MergeFile reads absent
// ones as false.
std::string RegistriesConfText(const RegistriesConf& conf) {
  std::string out;
  if (!conf.unqualified_search.empty()) {
    out += "unqualified-search-registries = [";
    for (std::size_t i = 0; i < conf.unqualified_search.size(); ++i) {
      if (i > 0) out += ", ";
      TomlString(out, conf.unqualified_search[i]);
    }
    out += "]\n";
  }
  for (const auto& r : conf.registries) {
    out += "\n[[registry]]\nprefix = ";
    TomlString(out, r.prefix);
    out += "\n";
    if (!r.location.empty()) {
      out += "location = ";
      TomlString(out, r.location);
      out += "\n";
    }
    if (r.insecure) out += "insecure = true\n";
    if (r.blocked) out += "blocked = true\n";
    if (r.mirror_by_digest_only) out += "mirror-by-digest-only = true\n";
    for (const auto& m : r.mirrors) {
      out += "\n[[registry.mirror]]\n";
      if (!m.location.empty()) {
        out += "location = ";
        TomlString(out, m.location);
        out += "\n";
      }
      if (m.insecure) out += "insecure = true\n";
    }
  }
  return out;
}

// Parses up to twice: first to get the full name with the default registry filled in, then, if an
// entry matches, from the rewritten name. Only the first search registry serves as the default.
Result<lib::registry::Reference> RegistriesConfFile::ParseReference(std::string_view text) {
  auto conf = Load();
  if (!conf) return Fail(std::move(conf.error()));
  const std::string default_registry = conf->unqualified_search.empty()
                                           ? std::string(lib::registry::kDefaultRegistry)
                                           : conf->unqualified_search.front();
  auto ref = lib::registry::Reference::Parse(text, default_registry);
  if (!ref) return ref;
  const std::string name = ref->FullName();
  const RegistryEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& e : conf->registries) {
    const std::string prefix = e.prefix.empty() ? e.location : e.prefix;
    if (prefix.empty() || !name.starts_with(prefix)) continue;
    if (name.size() > prefix.size()) {
      const char next = name[prefix.size()];
      // The prefix must end at a component border: "reg/team" covers "reg/team/app" but not
      // "reg/teamwork".
      if (next != '/' && next != ':' && next != '@') continue;
    }
    // The longest prefix wins, so an entry for "reg/team" overrides one for "reg" wherever they
    // stand.
    if (prefix.size() > best_len) {
      best = &e;
      best_len = prefix.size();
    }
  }
  if (best == nullptr) return ref;
  // Swaps the matched prefix for the location: prefix "reg/team" (best_len 8), location "mirror/x"
  // and name "reg/team/app" give "mirror/x/app". An entry without a location keeps the original
  // text.
  const std::string again =
      best->location.empty() ? std::string(text) : best->location + name.substr(best_len);
  auto resolved = lib::registry::Reference::Parse(again, default_registry);
  if (!resolved) return resolved;
  if (best->insecure) resolved->insecure = true;
  return resolved;
}

// Has three outcomes: true with record filled, false for a URL of another scheme, and an error for
// a malformed one. record is assigned only at the end, so the other two leave it untouched.
Result<bool> ParseRegistryURL(std::string_view url, RegistryRecord& record) {
  auto fail = [&](const std::string& cause) {
    return Fail("while parsing registry URL " + Masked(url) + ": " + cause);
  };
  std::string scheme;
  std::string_view rest = url;
  if (const auto p = url.find("://"); p != std::string_view::npos) {
    scheme = std::string(url.substr(0, p));
    rest = url.substr(p + 3);
  } else if (const auto c = url.find(':');
             c != std::string_view::npos && url.substr(0, c).find('/') == std::string_view::npos) {
    // Without "://" the text before the first colon becomes the scheme. A bare "host:5000"
    // therefore has scheme "host" and is ignored below, not taken as a registry.
    scheme = std::string(url.substr(0, c));
    rest = {};
  }
  std::string lower = scheme;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  std::string_view userinfo;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  // A colon starts a port only if no ] follows it: "[::1]:5000" has port 5000, while the last
  // colon of "[::1]" is part of the address.
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("invalid port " + lib::gocompat::Quote(authority.substr(colon)) + " after host");
    }
  }
  if (lower != "oci") {
    logger::Info("Ignored registry", logger::String("host", authority),
                 logger::String("scheme", scheme));
    return false;
  }
  RegistryRecord r;
  r.location = std::string(authority);
  if (!userinfo.empty()) {
    const auto colon = userinfo.find(':');
    // The split at the first colon comes before decoding, so a password may hold more colons and a
    // user name may carry one as %3A.
    auto user = Unescape(userinfo.substr(0, colon));
    if (!user) return fail(user.error().Text());
    r.username = *user;
    if (colon != std::string_view::npos) {
      auto pass = Unescape(userinfo.substr(colon + 1));
      if (!pass) return fail(pass.error().Text());
      r.password = *pass;
    }
  }
  auto insecure = QueryValue(query, "insecure");
  if (!insecure) return fail(insecure.error().Text());
  if (!insecure->empty()) {
    auto b = lib::gocompat::ParseBool(*insecure);
    if (!b) return Fail(Wrap("while parsing insecure parameter", b.error()));
    r.insecure = *b;
  }
  auto unqualified = QueryValue(query, "unqualified-search");
  if (!unqualified) return fail(unqualified.error().Text());
  if (!unqualified->empty()) {
    auto b = lib::gocompat::ParseBool(*unqualified);
    if (!b) return Fail(Wrap("while parsing unqualified-search insecureParam", b.error()));
    r.unqualified_search = *b;
  }
  record = std::move(r);
  return true;
}

// Starts from the files, not the cache, so the present content is what gets extended. Only
// locations and the two flags go in; user names and passwords stay in the records. What is already
// listed is not added again.
Result<> RegistriesConfFile::Write(const std::vector<RegistryRecord>& records) {
  const std::string& path = path_;
  auto current = ReadConf(path);
  if (!current) return Fail(std::move(current.error()));
  RegistriesConf conf = std::move(*current);
  for (const auto& r : records) {
    if (!r.unqualified_search) continue;
    if (std::find(conf.unqualified_search.begin(), conf.unqualified_search.end(), r.location) ==
        conf.unqualified_search.end()) {
      // Goes at the end, so a registry already listed first stays the default ParseReference uses.
      conf.unqualified_search.push_back(r.location);
    }
  }
  for (const auto& r : records) {
    if (!r.insecure) continue;
    if (std::none_of(conf.registries.begin(), conf.registries.end(),
                     [&](const RegistryEntry& e) { return e.location == r.location; })) {
      conf.registries.push_back(
          RegistryEntry{.prefix = r.location, .location = r.location, .insecure = true});
    }
  }
  // With nothing to configure, no directory or file is created.
  if (conf.unqualified_search.empty() && conf.registries.empty()) return {};
  Rollback drop_cache;
  // DropCache locks mu_, which Write must therefore not hold itself. A cached copy kept past the
  // write would hide the new text from ParseReference.
  drop_cache.Add("drop cached registries.conf", [this] { DropCache(); });
  const std::string dir = fs::path(path).parent_path().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir + ": " + ec.message());
  if (auto r = WriteFileAtomic(path, RegistriesConfText(conf), WriteFileOptions{.mode = 0644});
      !r) {
    return Fail(Wrap("while writing " + path, r.error()));
  }
  return {};
}

Result<> OciPuller::AddRegistries(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    RegistryRecord record;
    auto parsed = ParseRegistryURL(url, record);
    if (!parsed) return Fail(std::move(parsed.error()));
    if (!*parsed) continue;
    registries_.push_back(record);
    logger::Info("Registry added", logger::String("location", record.location),
                 logger::Bool("unqualified-search", record.unqualified_search),
                 logger::Bool("insecure", record.insecure));
  }
  // One Write after the loop takes the whole list, so a refused URL returns before the file is
  // touched.
  return registries_conf_->Write(registries_);
}

}  // namespace ow::image
