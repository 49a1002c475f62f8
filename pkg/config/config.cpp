/*
 * Resolves configuration keys against four layers in a fixed order: explicit overrides, OW_
 * environment variables, the parsed file and defaults, with the first layer that answers winning.
 * Keys are dotted paths that are lower-cased and split before they walk nested tables, so the
 * tables inside a layer must have lower-case keys too. Initialize switches the environment layer
 * on, searches or polls for a file, and swaps the parsed YAML in under the store's lock. The typed
 * getters convert text on each call and mostly fall back to a zero value when it does not parse.
 * The free functions further down are named settings built on those getters, along with discovery
 * of the host's name and address.
 */
#include "pkg/config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "lib/base/fs.h"
#include "lib/base/json.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/config/directories.h"

namespace ow::config {

namespace {

// Works byte by byte. The cast to unsigned char matters because tolower is undefined for negative
// char values, which bytes above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result has at least one element, even for an empty key, and Put relies on that when it takes
// path.back(). "Grpc.Port" gives "grpc" and "port"; "a..b" gives "a", an empty step and "b".
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> path;
  const std::string lower = Lower(key);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = lower.find('.', start);
    path.push_back(lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return path;
}

// Table keys are kept in lower case so that every lookup can match them directly.
Value Normalize(Value value) {
  if (value.IsTable()) {
    Value::Table table;
    // Keys that differ only in case collapse into one entry, and the one visited later wins.
    for (const auto& [k, v] : value.AsTable()) table[Lower(k)] = Normalize(v);
    return table;
  }
  if (value.IsList()) {
    Value::List list;
    for (const Value& v : value.AsList()) list.push_back(Normalize(v));
    return list;
  }
  return value;
}

// Only these six ASCII characters separate fields; a multi-byte space stays part of the field it
// is in.
bool IsGoSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsGoSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsGoSpace(s[i])) ++i;
    // After trailing blanks start equals i, and this test keeps an empty last field out. " a  b "
    // therefore gives exactly "a" and "b".
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Null has no value of its own, so it becomes nullopt and each container decides what to do with
// it.
std::optional<Value> FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return std::nullopt;
    case nlohmann::json::value_t::object: {
      Value::Table table;
      // Null members are left out as if never written. Keys keep the case they have in the JSON,
      // since this table goes to the caller without passing through Normalize.
      for (const auto& [k, v] : j.items()) {
        if (auto converted = FromJSON(v)) table[k] = std::move(*converted);
      }
      return table;
    }
    case nlohmann::json::value_t::array: {
      Value::List list;
      // A null element becomes a default Value instead of being dropped, so the later elements
      // keep their positions.
      for (const auto& v : j) list.push_back(FromJSON(v).value_or(Value()));
      return list;
    }
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    default:
      // Numbers and booleans are stored as their JSON text, 8080 as "8080" and true as "true", so
      // the text-based getters can read them.
      return Value(j.dump());
  }
}

// A table given as text (from the environment): a JSON object, else nothing.
Value::Table TableFromText(const std::string& text) {
  try {
    const nlohmann::json j = ParseJson(text);
    if (!j.is_object()) return {};
    return FromJSON(j).value_or(Value()).AsTable();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// Go's strconv.ParseInt(s, 0, 64), after dropping a ".0..." fraction as the original's
// conversion does.
std::optional<std::int64_t> ParseIntBase0(std::string_view s) {
  // Only a fraction made of one or more zeros is dropped: "8.00" goes on as "8", while "8.5" and
  // "8." are refused.
  if (const std::size_t dot = s.find('.'); dot != std::string_view::npos) {
    const std::string_view frac = s.substr(dot + 1);
    if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    s = s.substr(0, dot);
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for this branch and stays decimal. "0x1F" is read as 31 and "010" as
  // 8, while "08" selects base 8 and then fails on the digit 8.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // What is left must start with a digit: "0x" leaves nothing and "--5" leaves a second sign, and
  // both are refused.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Overflow shows up in ec, and trailing characters such as the "a" of "12a" leave end short of
  // the text's end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive, so a magnitude of
    // 9223372036854775808 is valid only here. Negating while still unsigned avoids signed overflow
    // for that value.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Go's strconv.ParseUint(s, 10, 16).
Result<std::uint16_t> ParseUint16(std::string_view s) {
  // The 16 asks for a value of at most 65535, which the narrowing cast below depends on.
  auto v = lib::gocompat::ParseUint(s, 10, 16);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

// The root counts as depth 0, so depth 100 is still accepted and 101 is the first to fail.
constexpr int kMaxYAMLDepth = 100;
// Every mention of an alias is built anew, so a short document can name one
// node a great many times: bound what a whole document may build, values and
// text alike. A document without aliases builds no more text than it holds.
constexpr std::size_t kMaxYAMLValues = 10000;
// One mebibyte, granted on top of the document's own length for text repeated through aliases.
constexpr std::size_t kYAMLAliasTextAllowance = std::size_t{1} << 20;

// One budget is passed by reference through the whole recursion, so siblings and repeated aliases
// draw on the same totals. The value count runs down while the text count runs up. text_limit
// starts at 0, so ParseYAML must set it before the walk begins.
struct YAMLBudget {
  std::size_t values = kMaxYAMLValues;
  std::size_t text_limit = 0;
  std::size_t text = 0;

  Result<> TakeValue() {
    // The 10000th value is still granted; the next one fails.
    if (values == 0) {
      return Fail(fmt::format("While parsing config: more than {} values", kMaxYAMLValues));
    }
    --values;
    return {};
  }
  Result<> TakeText(std::size_t size) {
    // Comparing with the remainder avoids the overflow that text + size could cause. The remainder
    // itself cannot wrap, because text grows only after this test and so stays within text_limit.
    if (size > text_limit - text) {
      return Fail(fmt::format("While parsing config: more than {} bytes of text", text_limit));
    }
    text += size;
    return {};
  }
};

// YAML to values: scalars as their text, nulls left out (so a lower layer answers), table
// keys in lower case. Aliases can make a node its own descendant, hence the depth limit.
Result<std::optional<Value>> FromYAML(const YAML::Node& node, int depth, YAMLBudget& budget) {
  // Checked on entry, before the node is looked at, so a node that contains itself through an
  // alias ends in an error and not in endless recursion.
  if (depth > kMaxYAMLDepth) {
    return Fail(fmt::format("While parsing config: nesting deeper than {} levels", kMaxYAMLDepth));
  }
  // Each visit is charged, nulls and repeated aliases included, because the cost being bounded is
  // that of building, not of distinct nodes.
  if (auto taken = budget.TakeValue(); !taken) return Fail(taken.error());
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      // Charged before the copy is made, so text beyond the limit is never duplicated.
      if (auto taken = budget.TakeText(node.Scalar().size()); !taken) return Fail(taken.error());
      return Value(node.Scalar());
    case YAML::NodeType::Sequence: {
      Value::List list;
      for (const YAML::Node& item : node) {
        auto v = FromYAML(item, depth + 1, budget);
        if (!v) return Fail(v.error());
        // A null item keeps its place as a default Value, so the indexes of the items after it do
        // not shift.
        list.push_back(v->value_or(Value()));
      }
      return Value(std::move(list));
    }
    case YAML::NodeType::Map: {
      Value::Table table;
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) continue;  // only text keys can be queried
        const std::string& key = entry.first.Scalar();
        // Keys are copied for every alias mention just as scalars are, so they count against the
        // same text limit.
        if (auto taken = budget.TakeText(key.size()); !taken) return Fail(taken.error());
        auto v = FromYAML(entry.second, depth + 1, budget);
        if (!v) return Fail(v.error());
        // Keys that differ only in case share one entry, and the last non-null value stays. A null
        // leaves the table untouched, which lets a lower layer answer for that key.
        if (*v) table[Lower(key)] = std::move(**v);
      }
      return Value(std::move(table));
    }
    // Null and undefined nodes succeed with an empty optional; the caller decides whether to skip
    // it or fill the place.
    default:
      return std::optional<Value>();
  }
}

Result<Value::Table> ParseYAML(const std::string& text) {
  YAML::Node root;
  try {
    // DeepRecursion derives from YAML::Exception, so its handler has to come first to be reached.
    // The mark counts lines from 0, hence the 1 added for the message.
    root = YAML::Load(text);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp bounds its own recursion and calls the text a bad file.
    return Fail(
        fmt::format("While parsing config: yaml: line {}: nesting too deep", e.mark.line + 1));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("While parsing config: ") + e.what());
  }
  // An empty document is valid and gives an empty table, whereas a top-level scalar or list is an
  // error.
  if (root.IsNull()) return Value::Table();
  if (!root.IsMap()) return Fail("While parsing config: the document is not a mapping");
  // Walking the nodes can throw as well as loading them, so this second block turns those
  // exceptions into the same kind of error.
  try {
    YAMLBudget budget;
    budget.text_limit = text.size() + kYAMLAliasTextAllowance;
    auto v = FromYAML(root, 0, budget);
    if (!v) return Fail(v.error());
    // The inner optional is known to be filled, since the root was checked to be a map and the map
    // branch returns a value whenever it succeeds.
    return (*v)->AsTable();
  } catch (const YAML::Exception& e) {
    return Fail(std::string("While parsing config: ") + e.what());
  }
}

// Reads until read returns 0 without asking for a size first, so it also works for sources that do
// not report one.
Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that arrives before any data is not a failure, so the read is tried again.
      if (errno == EINTR) continue;
      return Fail("read " + path + ": " + lib::gocompat::ErrnoText(errno));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// stat follows symbolic links, and whatever exists and is not a directory qualifies. A directory
// that happens to be called "config" therefore does not end the search, and a failed stat counts
// as absent.
bool IsCandidate(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Extensions tried, in this order, before the bare name.
constexpr std::string_view kExtensions[] = {"json",       "toml",   "yaml", "yml",
                                            "properties", "props",  "prop", "hcl",
                                            "tfvars",     "dotenv", "env",  "ini"};

constexpr std::chrono::seconds kPollInterval{5};

}  // namespace

const std::string& Value::Text() const {
  // A shared static lets the accessor return a reference that stays valid, so callers can read a
  // value of the wrong kind as empty without testing it first.
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&v_);
  return s != nullptr ? *s : empty;
}

// Text and tables read as an empty list, which is why GetStringSlice needs no separate case for a
// table.
const Value::List& Value::AsList() const {
  static const List empty;
  const auto* l = std::get_if<List>(&v_);
  return l != nullptr ? *l : empty;
}

const Value::Table& Value::AsTable() const {
  static const Table empty;
  const auto* t = std::get_if<Table>(&v_);
  return t != nullptr ? *t : empty;
}

// Keeps an unset variable (nullopt) apart from one set to nothing. The text is copied because
// later changes to the environment may invalidate the pointer from getenv.
EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// "grpc.max-open-streams" becomes OW_GRPC_MAX_OPEN_STREAMS. Dot and hyphen both turn into an
// underscore, so keys that differ only in those two share one variable.
std::string EnvName(std::string_view key) {
  std::string name = "OW_";
  for (char c : key) {
    if (c == '.' || c == '-') {
      name += '_';
    } else {
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return name;
}

Store::Store() : Store(StoreOptions{}) {}

// Fills in each callback that was not supplied, so the other methods can call them without testing
// for an empty function.
Store::Store(StoreOptions options) : options_(std::move(options)) {
  if (!options_.env) options_.env = ProcessEnvironment();
  if (!options_.poll_wait) {
    options_.poll_wait = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  }
  if (!options_.poll_notice) options_.poll_notice = WriteStderr;
  if (!options_.warn) {
    options_.warn = [](std::string_view message) { WriteStderr(std::string(message) + "\n"); };
  }
  SetBuiltInDefaults();
}

// Takes no lock itself: Reset calls it with mu_ already held exclusively, and going through
// SetDefault there would lock the same mutex twice.
void Store::SetBuiltInDefaults() {
  Put(defaults_, SplitKey("grpc.host"), Value("0.0.0.0"));
  Put(defaults_, SplitKey("grpc.port"), Value("7331"));
  Put(defaults_, SplitKey("grpc.max-open-streams"), Value("4096"));
  Put(defaults_, SplitKey("http.host"), Value("0.0.0.0"));
  Put(defaults_, SplitKey("http.port"), Value("7332"));
}

// The callbacks and other options survive a reset. The environment layer stays off until
// Initialize runs again.
void Store::Reset() {
  std::unique_lock lock(mu_);
  override_.clear();
  file_.clear();
  defaults_.clear();
  env_enabled_ = false;
  SetBuiltInDefaults();
}

// Returns a copy, so the result stays usable after the caller releases the lock. A step that is
// missing, or a non-table value met before the last step, means this layer has no answer and the
// next one is asked.
std::optional<Value> Store::Search(const Value::Table& layer,
                                   const std::vector<std::string>& path) {
  const Value::Table* table = &layer;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto it = table->find(path[i]);
    if (it == table->end()) return std::nullopt;
    if (i + 1 == path.size()) return it->second;
    if (!it->second.IsTable()) return std::nullopt;
    table = &it->second.AsTable();
  }
  return std::nullopt;
}

void Store::Put(Value::Table& layer, const std::vector<std::string>& path, Value value) {
  Value::Table* table = &layer;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    // Indexing creates the missing steps on the way down; putting "grpc.port" into an empty layer
    // first makes a "grpc" table.
    Value& next = (*table)[path[i]];
    // Text or a list standing where a table is needed is replaced, and its old content is lost.
    if (!next.IsTable()) next = Value::Table();
    table = &next.MutableTable();
  }
  (*table)[path.back()] = Normalize(std::move(value));
}

std::optional<Value> Store::Get(std::string_view key) const {
  const std::vector<std::string> path = SplitKey(key);
  // The shared lock is held across the environment callback as well, so that callback must not
  // call a method that locks mu_ exclusively, such as Set.
  std::shared_lock lock(mu_);
  // The first layer with an answer supplies the whole value, and tables are not merged across
  // layers. Once "services.image.enabled" is overridden, asking for "services" returns only the
  // overridden part.
  if (auto v = Search(override_, path)) return v;
  if (env_enabled_) {
    // An empty variable counts as absent.
    if (auto e = options_.env(EnvName(Lower(key))); e && !e->empty()) return Value(*e);
  }
  if (auto v = Search(file_, path)) return v;
  return Search(defaults_, path);
}

// An unset key, a list and a table all read as empty text.
std::string Store::GetString(std::string_view key) const {
  const auto v = Get(key);
  return v ? v->Text() : std::string();
}

// Unset, non-text and unparsable values all count as false, so a caller cannot tell them apart.
bool Store::GetBool(std::string_view key) const {
  const auto v = Get(key);
  if (!v || !v->IsText()) return false;
  return lib::gocompat::ParseBool(v->Text()).value_or(false);
}

// Zero stands for unset, malformed and out-of-range values as well as a real 0, so callers that
// need a default test for a positive result.
std::int64_t Store::GetInt(std::string_view key) const {
  const auto v = Get(key);
  if (!v || !v->IsText()) return 0;
  return ParseIntBase0(v->Text()).value_or(0);
}

std::vector<std::string> Store::GetStringSlice(std::string_view key) const {
  const auto v = Get(key);
  if (!v) return {};
  // This lets one environment variable carry a list: OW_GOSSIP_PEERS set to "a:1 b:2" gives two
  // entries.
  if (v->IsText()) return Fields(v->Text());
  std::vector<std::string> out;
  for (const Value& item : v->AsList()) out.push_back(item.Text());
  return out;
}

std::map<std::string, std::string> Store::GetStringMapString(std::string_view key) const {
  std::map<std::string, std::string> out;
  // Nested tables and lists keep their key but come out as empty text.
  for (const auto& [k, v] : GetStringMap(key)) out[k] = v.Text();
  return out;
}

Value::Table Store::GetStringMap(std::string_view key) const {
  const auto v = Get(key);
  if (!v) return {};
  // A text value, typically from the environment, is read as a JSON object; other text gives an
  // empty table.
  if (v->IsText()) return TableFromText(v->Text());
  return v->AsTable();
}

// Writes to the top layer, so the value hides the environment, the file and the defaults for this
// key until Reset.
void Store::Set(std::string_view key, Value value) {
  const std::vector<std::string> path = SplitKey(key);
  std::unique_lock lock(mu_);
  Put(override_, path, std::move(value));
}

// Writes to the lowest layer and may replace a built-in default; Reset brings the built-in one
// back.
void Store::SetDefault(std::string_view key, Value value) {
  const std::vector<std::string> path = SplitKey(key);
  std::unique_lock lock(mu_);
  Put(defaults_, path, std::move(value));
}

void Store::SetWarningLogger(std::function<void(std::string_view)> warn) {
  std::unique_lock lock(mu_);
  // An empty function is ignored, which keeps options_.warn callable at all times for Warn.
  if (warn) options_.warn = std::move(warn);
}

void Store::Warn(std::string_view message) const {
  // The callback is copied under the lock and called after it is released, so it may use the store
  // itself, even to install another logger, without deadlock.
  std::function<void(std::string_view)> warn;
  {
    std::shared_lock lock(mu_);
    warn = options_.warn;
  }
  warn(message);
}

Result<Value::Table> Store::ReadPolled(const std::string& path) const {
  struct stat st;
  // Any stat failure counts as not there yet, and the wait has no upper limit. Initialize does not
  // hold mu_ during this call, so other threads can still read the store.
  while (::stat(path.c_str(), &st) != 0) {
    options_.poll_notice(fmt::format("Polling configuration: {} not found (retry in {}s)\n", path,
                                     kPollInterval.count()));
    options_.poll_wait(kPollInterval);
  }
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The file can disappear or be unreadable even though stat succeeded. That is reported as an
  // error and does not resume the polling.
  if (!f) {
    const std::string cause = "open " + path + ": " + lib::gocompat::ErrnoText(errno);
    return Fail(fmt::format("while opening the polled configuration {}: {}", path, cause));
  }
  auto text = ReadAll(f.Get(), path);
  if (!text) return Fail(text.error());
  return ParseYAML(*text);
}

Result<Value::Table> Store::ReadSearched(const std::string& name,
                                         const std::vector<std::string>& directories) const {
  // Directories are tried in the order given. Within each one the extensions come first and the
  // bare name last, so an earlier directory's bare "config" beats a later directory's
  // "config.yaml".
  for (const std::string& dir : directories) {
    // With a file_root set, each directory is looked up beneath it; the error message below still
    // lists the directories as they were passed in.
    const std::string base = options_.file_root.empty() ? dir : JoinPath(options_.file_root, dir);
    std::optional<std::string> found;
    for (std::string_view ext : kExtensions) {
      const std::string candidate = JoinPath(base, name + "." + std::string(ext));
      if (IsCandidate(candidate)) {
        found = candidate;
        break;
      }
    }
    if (!found) {
      if (const std::string bare = JoinPath(base, name); IsCandidate(bare)) found = bare;
    }
    if (!found) continue;
    // The first match ends the search. If it cannot be read or parsed, the error is returned and
    // later directories are not tried.
    auto text = ow::ReadFile(*found);
    if (!text) return Fail(text.error());
    // The content is parsed as YAML whichever extension matched.
    return ParseYAML(*text);
  }
  std::string locations = "[";
  for (std::size_t i = 0; i < directories.size(); ++i) {
    if (i > 0) locations += ' ';
    locations += lib::gocompat::Quote(directories[i]);
  }
  locations += ']';
  return Fail(fmt::format("Config File {} Not Found in {}", lib::gocompat::Quote(name), locations));
}

Result<> Store::Initialize(std::string_view name, const std::vector<std::string>& directories) {
  {
    // Turned on before the file is looked for, so environment variables answer lookups even if
    // loading fails. The lock is released again because the read below may wait a long time.
    std::unique_lock lock(mu_);
    env_enabled_ = true;
  }
  const std::string file_name = name.empty() ? std::string("config") : std::string(name);
  // This variable is asked for by its full name and directly, not through Get, and an empty value
  // counts as unset.
  const std::optional<std::string> polled = options_.env("OW_POLL_CONFIG");
  auto table =
      (polled && !polled->empty()) ? ReadPolled(*polled) : ReadSearched(file_name, directories);
  if (!table) return Fail(table.error());
  std::unique_lock lock(mu_);
  // The file layer is replaced as a whole and only after a successful parse, so a failed call
  // leaves the previous content in place.
  file_ = std::move(*table);
  return {};
}

Store& Global() {
  // Built on first use, and the language guarantees that concurrent first calls construct it once.
  static Store store;
  return store;
}

// The order is the search order. For "image-cache" the nested form gives ./cmd/app/image/cache,
// while the other two named paths keep the hyphen.
std::vector<std::string> GetConfigurationDirectories(std::string_view name) {
  std::string nested(name);
  for (char& c : nested) {
    if (c == '-') c = '/';
  }
  return {".", "./cmd/" + std::string(name), "./cmd/app/" + nested,
          "/usr/local/etc/" + std::string(name)};
}

Result<> Initialize(std::string_view name, const std::vector<std::string>& directories) {
  return Global().Initialize(name, directories);
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port's: "::1" and "7331" give "[::1]:7331".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<Value> Get(std::string_view key, const Store& store) { return store.Get(key); }
std::string GetString(std::string_view key, const Store& store) { return store.GetString(key); }
bool GetBool(std::string_view key, const Store& store) { return store.GetBool(key); }
std::int64_t GetInt(std::string_view key, const Store& store) { return store.GetInt(key); }
std::vector<std::string> GetStringSlice(std::string_view key, const Store& store) {
  return store.GetStringSlice(key);
}
std::map<std::string, std::string> GetStringMapString(std::string_view key, const Store& store) {
  return store.GetStringMapString(key);
}
Value::Table GetStringMap(std::string_view key, const Store& store) {
  return store.GetStringMap(key);
}
void Set(std::string_view key, Value value, Store& store) { store.Set(key, std::move(value)); }
void SetDefault(std::string_view key, Value value, Store& store) {
  store.SetDefault(key, std::move(value));
}
void SetWarningLogger(std::function<void(std::string_view)> warn, Store& store) {
  store.SetWarningLogger(std::move(warn));
}

std::vector<std::string> GetEnabledServices(const Store& store) {
  std::vector<std::string> names;
  for (const auto& [name, value] : store.GetStringMap("services")) {
    // Names come from the "services" table, but the switch is looked up again through all layers.
    // OW_SERVICES_IMAGE_ENABLED can thus turn a listed service on or off, but cannot add one to
    // the list.
    if (value.IsTable() && IsServiceEnabled(name, store)) names.push_back(name);
  }
  return names;
}

bool IsServiceEnabled(std::string_view name, const Store& store) {
  return store.GetBool(fmt::format("services.{}.enabled", name));
}

std::string GetGrpcHost(const Store& store) { return store.GetString("grpc.host"); }
std::string GetGrpcPort(const Store& store) { return store.GetString("grpc.port"); }
std::int64_t GetGrpcMaxOpenStreams(const Store& store) {
  const std::int64_t n = store.GetInt("grpc.max-open-streams");
  // Zero, negative and unparsable settings all give 4096, the same number as the built-in default,
  // so the two should change together.
  return n > 0 ? n : 4096;
}
std::string GetGrpcAddress(const Store& store) {
  return JoinHostPort(GetGrpcHost(store), GetGrpcPort(store));
}

// Only here is the port checked as a number: "65536" is an error, while GetGrpcAddress uses the
// text as it stands. The new error keeps the parse error as its cause.
Result<std::uint16_t> GetGrpcPortUInt16(const Store& store) {
  auto port = ParseUint16(GetGrpcPort(store));
  if (!port) {
    return Fail(Error(fmt::format("unable to parse grpc port into uint16: {}", port.error().Text()),
                      port.error()));
  }
  return *port;
}

// A setting that counts something: a decimal number from 1 up; `fallback` when it is not set.
static Result<int> PositiveSetting(const Store& store, std::string_view key, int fallback) {
  if (!store.IsSet(key)) return fallback;
  const std::string text = store.GetString(key);
  int value = 0;
  // from_chars skips no blanks and takes no plus sign, so " 5", "+5" and "5k" are refused, as is
  // 2147483648 with a 32-bit int. Unlike GetInt, a bad value is an error here and not a silent
  // fallback.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return Fail(fmt::format("{} must be a whole number from 1 to {}, not \"{}\"", key,
                            std::numeric_limits<int>::max(), text));
  }
  return value;
}

Result<int> GetGrpcMaxConcurrentStreams(const Store& store) {
  return PositiveSetting(store, "grpc.max-concurrent-streams", kDefaultGrpcMaxConcurrentStreams);
}

Result<int> GetGrpcMaxReplySize(const Store& store) {
  return PositiveSetting(store, "grpc.max-reply-size", kDefaultGrpcMaxReplySize);
}

Result<int> GetGrpcMaxHeldOutput(const Store& store) {
  return PositiveSetting(store, "grpc.max-held-output", kDefaultGrpcMaxHeldOutput);
}

std::string GetHTTPAddress(const Store& store) {
  return JoinHostPort(store.GetString("http.host"), store.GetString("http.port"));
}

// SetBuiltInDefaults has no gossip entries, so with neither host nor port configured the result is
// just ":".
std::string GetGossipAddress(const Store& store) {
  return JoinHostPort(store.GetString("gossip.host"), GetGossipPort(store));
}
bool IsGossipEnabled(const Store& store) { return store.GetBool("gossip.enabled"); }
std::vector<std::string> GetGossipPeers(const Store& store) {
  return store.GetStringSlice("gossip.peers");
}
std::string GetGossipPort(const Store& store) { return store.GetString("gossip.port"); }

// Text that fails to decode comes back as an error, not as an empty key.
Result<std::vector<std::uint8_t>> GetGossipKey(const Store& store) {
  auto key = lib::gocompat::DecodeBase64(store.GetString("gossip.key"));
  if (!key) return Fail(key.error());
  return std::vector<std::uint8_t>(key->begin(), key->end());
}

TLSConfiguration GetTLSConfiguration(const Store& store) {
  TLSConfiguration c{store.GetString("authentication.tls.cacert"),
                     store.GetString("authentication.tls.certificate"),
                     store.GetString("authentication.tls.key"), true};
  // All or nothing: the filled configuration is returned only when the switch is on and all three
  // paths are non-empty. Otherwise the caller gets a default-constructed one, not a partly filled
  // one.
  if (!IsTLSEnabled(store) || c.ca_cert_path.empty() || c.cert_path.empty() || c.key_path.empty()) {
    return {};
  }
  return c;
}

// Writes to the override layer, so these values win over the environment and the file.
void SetTLSConfiguration(std::string_view ca_cert_path, std::string_view cert_path,
                         std::string_view key_path, Store& store) {
  store.Set("authentication.tls.enabled", true);
  store.Set("authentication.tls.cacert", ca_cert_path);
  store.Set("authentication.tls.certificate", cert_path);
  store.Set("authentication.tls.key", key_path);
}

bool IsTLSEnabled(const Store& store) { return store.GetBool("authentication.tls.enabled"); }

VuzuvivozMTLSConfiguration GetVuzuvivozMTLSConfiguration(const Store& store) {
  VuzuvivozMTLSConfiguration c{store.GetString("vuzuvivoz.mtls.ca-cert"),
                               store.GetString("vuzuvivoz.mtls.ca-key"), true};
  // The same all-or-nothing rule as GetTLSConfiguration, here with two paths.
  if (!IsVuzuvivozMTLSEnabled(store) || c.ca_cert_path.empty() || c.ca_key_path.empty()) return {};
  return c;
}

bool IsVuzuvivozMTLSEnabled(const Store& store) { return store.GetBool("vuzuvivoz.mtls.enabled"); }

// For the name "image" the key is "discovery.image", which the environment can supply as
// OW_DISCOVERY_IMAGE. An unknown name gives empty text.
std::string GetServiceAddress(std::string_view name, const Store& store) {
  return store.GetString("discovery." + std::string(name));
}

bool GetStandalone(const Store& store) { return store.GetBool("standalone"); }
bool GetMountNamespace(const Store& store) { return store.GetBool("mountns"); }

namespace {
std::chrono::seconds PositiveSeconds(const Store& store, std::string_view key,
                                     std::chrono::seconds fallback) {
  // The setting is a plain number of seconds. "10s" does not parse, reads as 0 and so gives the
  // fallback, as do zero and negative numbers.
  const std::int64_t n = store.GetInt(key);
  return n > 0 ? std::chrono::seconds(n) : fallback;
}
}  // namespace

std::chrono::seconds GetSSHHandshakeTimeout(const Store& store) {
  return PositiveSeconds(store, "ssh.handshake-timeout", std::chrono::seconds(10));
}
std::chrono::seconds GetSSHLoginGraceTime(const Store& store) {
  return PositiveSeconds(store, "ssh.login-grace-time", std::chrono::seconds(60));
}
bool IsProduction(const Store& store) { return store.GetBool("production"); }
std::string GetStaticDevicesConfig(const Store& store) {
  return store.GetString("services.compute.plugins.static-devices");
}
std::map<std::string, std::string> GetComputeAnnotations(const Store& store) {
  return store.GetStringMapString("services.compute.annotations");
}
bool GetOverrideDefaultCopy(const Store& store) { return store.GetBool("override.default.copy"); }

std::string GetServiceImageDirectory(const Store& store) {
  std::string dir = store.GetString("services.image.directory");
  if (dir.empty()) return orbweaveDirectory.Path("image");
  return dir;
}

Result<std::string> GetHostname() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the name stays
  // terminated even if it is cut off.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Fail("gethostname: " + lib::gocompat::ErrnoText(errno));
  }
  return std::string(buf);
}

Result<HostInfo> GetHostInfo(const Store& store) {
  auto hostname = GetHostname();
  if (!hostname) return std::unexpected(hostname.error());
  HostInfo info{std::move(*hostname), GetServerIP(store)};
  // The host name was moved into info above, so the fallback must read it from there and not from
  // the local variable.
  if (info.address.empty()) info.address = info.hostname;
  return info;
}

namespace {

// Owns the list from getifaddrs, so GetServerIP frees it on each way out of a loop pass, including
// the return from inside the inner loop.
struct IfAddrs {
  ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list != nullptr) ::freeifaddrs(list);
  }
};

// An address of the interface `name`; IPv4 addresses may carry a label "name:suffix".
bool BelongsTo(const char* addr_name, const std::string& name) {
  if (addr_name == nullptr) return false;
  const std::string_view n(addr_name);
  // The character after the name must be a colon: "eth0:1" belongs to "eth0", but "eth01" does
  // not.
  return n == name || (n.size() > name.size() && n.starts_with(name) && n[name.size()] == ':');
}

// The dotted IPv4 text of a usable address (also IPv4-mapped IPv6), else nothing.
std::optional<std::string> UsableIPv4(const sockaddr* sa) {
  in_addr v4;
  if (sa->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    std::memcpy(&v4, &v6.s6_addr[12], 4);
  } else {
    return std::nullopt;
  }
  const std::uint32_t host_order = ntohl(v4.s_addr);
  if ((host_order >> 24) == 127 || host_order == 0) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

// Configured addresses come first and are returned as written, without being checked. Only when
// both are empty are the interfaces examined, and the first usable IPv4 address wins.
std::string GetServerIP(const Store& store) {
  if (std::string ip = store.GetString("server.ip"); !ip.empty()) return ip;
  if (std::string ip = store.GetString("kubernetes.pod.ip"); !ip.empty()) return ip;

  struct if_nameindex* interfaces = ::if_nameindex();
  if (interfaces == nullptr) {
    store.Warn("Unable to get server IP via network interfaces");
    return {};
  }
  // The names are copied because if_freenameindex releases the strings together with the array.
  std::vector<std::string> names;
  // The array has no count; its end is an entry with index 0 and a null name.
  for (const struct if_nameindex* i = interfaces; i->if_index != 0 || i->if_name != nullptr; ++i) {
    names.emplace_back(i->if_name);
  }
  ::if_freenameindex(interfaces);

  // Looping over the names on the outside makes interface order decide which address wins, not the
  // order in which getifaddrs lists the addresses.
  for (const std::string& name : names) {
    IfAddrs addrs;
    if (::getifaddrs(&addrs.list) != 0) {
      store.Warn("Unable to get server IP via network interfaces addresses");
      continue;
    }
    for (const ifaddrs* a = addrs.list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || !BelongsTo(a->ifa_name, name)) continue;
      if (auto ip = UsableIPv4(a->ifa_addr)) return *ip;
    }
  }
  // An empty result means that no address was found; GetHostInfo then uses the host name instead.
  return {};
}

}  // namespace ow::config
