// The agent's process-wide configuration store.
//
// A query for a dotted key ("grpc.port") is answered from four layers, highest first: values the
// program sets during start-up, environment variables, the configuration file, defaults. A key
// whose value is a table is returned whole from the highest layer that holds it (tables of
// different layers are not merged), while a single key below a table is still looked up layer by
// layer. Keys are matched without regard to letter case.
//
// The store is filled during start-up and only read afterwards; reads and writes are guarded by a
// reader-writer lock, so concurrent reads are always safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace ow::config {

// A configuration value: text, a list of values or a table of values by key.
class Value {
 public:
  using List = std::vector<Value>;
  using Table = std::map<std::string, Value>;

  Value() = default;  // the empty text
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  // Only a real bool: an int must not turn into "true" by accident.
  template <std::same_as<bool> B>
  Value(B b) : v_(std::string(b ? "true" : "false")) {}
  Value(List list) : v_(std::move(list)) {}
  Value(Table table) : v_(std::move(table)) {}

  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsList() const { return std::holds_alternative<List>(v_); }
  bool IsTable() const { return std::holds_alternative<Table>(v_); }

  // The text; the empty text for a list or a table.
  const std::string& Text() const;
  // The list; an empty list for text or a table.
  const List& AsList() const;
  // The table; an empty table for text or a list.
  const Table& AsTable() const;
  // The table for changing it in place; only for a value that IsTable().
  Table& MutableTable() { return std::get<Table>(v_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::string, List, Table> v_;
};

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment (getenv).
EnvLookup ProcessEnvironment();

struct StoreOptions {
  // Source of environment variables; empty means the process environment.
  EnvLookup env;
  // When non-empty, the search directories given to Initialize are taken below this directory:
  // relative ones as if it were the working directory, absolute ones as if it were "/".
  std::string file_root;
  // Waits between two looks for a polled configuration file; empty means sleeping.
  std::function<void(std::chrono::seconds)> poll_wait;
  // Receives the polling notice line; empty means standard error.
  std::function<void(std::string_view)> poll_notice;
  // Receives warnings (GetServerIP); empty means standard error, one line each.
  std::function<void(std::string_view)> warn;
};

class Store {
 public:
  // A store holding only the built-in defaults ("grpc.host", "grpc.port", "http.host",
  // "http.port"), reading the process environment once Initialize has run.
  Store();
  explicit Store(StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Fills the file layer: from the file named by OW_POLL_CONFIG (waiting for it to appear), or
  // from the first file named `name` (plus one of the known extensions, or bare) in the first of
  // `directories` that holds one. The file is read as YAML whatever its extension. Also switches
  // on environment overrides.
  Result<> Initialize(std::string_view name, const std::vector<std::string>& directories);

  // The value of `key` from the highest layer that holds it.
  std::optional<Value> Get(std::string_view key) const;
  bool IsSet(std::string_view key) const { return Get(key).has_value(); }

  // Conversions of Get; a missing key or a value of another kind gives the empty value.
  std::string GetString(std::string_view key) const;
  // Go's boolean spellings ("1", "t", "T", "TRUE", "true", "True" and the false ones);
  // anything else is false.
  bool GetBool(std::string_view key) const;
  // Decimal, or with a 0x/0o/0b/0 prefix; anything else is 0.
  std::int64_t GetInt(std::string_view key) const;
  // A list as its items' texts; a text split at white space.
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // A table as its entries' texts; a text parsed as a JSON object.
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const;
  // A table as it is; a text parsed as a JSON object.
  Value::Table GetStringMap(std::string_view key) const;

  // Sets `key` in the highest layer (the program's own values).
  void Set(std::string_view key, Value value);
  // Sets the default of `key`.
  void SetDefault(std::string_view key, Value value);

  void SetWarningLogger(std::function<void(std::string_view)> warn);
  void Warn(std::string_view message) const;

  // Back to the state at process start (built-in defaults only, environment overrides off).
  // For tests that share the process-wide store.
  void Reset();

 private:
  static std::optional<Value> Search(const Value::Table& layer,
                                     const std::vector<std::string>& path);
  static void Put(Value::Table& layer, const std::vector<std::string>& path, Value value);
  Result<Value::Table> ReadPolled(const std::string& path) const;
  Result<Value::Table> ReadSearched(const std::string& name,
                                    const std::vector<std::string>& directories) const;
  void SetBuiltInDefaults();

  mutable std::shared_mutex mu_;
  Value::Table override_;
  Value::Table file_;
  Value::Table defaults_;
  bool env_enabled_ = false;
  StoreOptions options_;
};

// The process-wide store.
Store& Global();

// The environment variable that overrides `key`: "OW_" and the key in upper case with every
// "." and "-" replaced by "_".
std::string EnvName(std::string_view key);

// The search directories for an application name: ".", "./cmd/<name>",
// "./cmd/app/<name with every - replaced by />", "/usr/local/etc/<name>".
std::vector<std::string> GetConfigurationDirectories(std::string_view name);

// Initialize of the process-wide store.
Result<> Initialize(std::string_view name, const std::vector<std::string>& directories);

// The host, ":" and the port; an IPv6 host (one containing a colon) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Generic access, by default to the process-wide store.
std::optional<Value> Get(std::string_view key, const Store& store = Global());
std::string GetString(std::string_view key, const Store& store = Global());
bool GetBool(std::string_view key, const Store& store = Global());
std::int64_t GetInt(std::string_view key, const Store& store = Global());
std::vector<std::string> GetStringSlice(std::string_view key, const Store& store = Global());
std::map<std::string, std::string> GetStringMapString(std::string_view key,
                                                      const Store& store = Global());
Value::Table GetStringMap(std::string_view key, const Store& store = Global());
void Set(std::string_view key, Value value, Store& store = Global());
void SetDefault(std::string_view key, Value value, Store& store = Global());
void SetWarningLogger(std::function<void(std::string_view)> warn, Store& store = Global());

// Names of the "services" entries that are tables and whose "services.<name>.enabled" is true,
// in no particular order.
std::vector<std::string> GetEnabledServices(const Store& store = Global());
// "services.<name>.enabled".
bool IsServiceEnabled(std::string_view name, const Store& store = Global());

std::string GetGrpcHost(const Store& store = Global());
std::string GetGrpcPort(const Store& store = Global());
// "grpc.max-open-streams": how many stream calls the agent serves at once (4096).
std::int64_t GetGrpcMaxOpenStreams(const Store& store = Global());
std::string GetGrpcAddress(const Store& store = Global());
// "grpc.port" as an unsigned 16-bit decimal number.
Result<std::uint16_t> GetGrpcPortUInt16(const Store& store = Global());
std::string GetHTTPAddress(const Store& store = Global());

// "grpc.max-concurrent-streams": the streams one connection may have open at once (default
// 100).
Result<int> GetGrpcMaxConcurrentStreams(const Store& store = Global());
// "grpc.max-reply-size": the largest reply message in bytes (default 64 MiB), what the agent
// sends and what the operator's client accepts.
Result<int> GetGrpcMaxReplySize(const Store& store = Global());
// "grpc.max-held-output": the bytes of output the agent holds for the readers of its stream
// calls, all calls together (default 256 MiB); past it the reader furthest behind is cut off.
Result<int> GetGrpcMaxHeldOutput(const Store& store = Global());
inline constexpr int kDefaultGrpcMaxConcurrentStreams = 100;
inline constexpr int kDefaultGrpcMaxReplySize = 64 << 20;
inline constexpr int kDefaultGrpcMaxHeldOutput = 256 << 20;

std::string GetGossipAddress(const Store& store = Global());
bool IsGossipEnabled(const Store& store = Global());
std::vector<std::string> GetGossipPeers(const Store& store = Global());
std::string GetGossipPort(const Store& store = Global());
// "gossip.key" decoded as standard base64 with padding.
Result<std::vector<std::uint8_t>> GetGossipKey(const Store& store = Global());

struct TLSConfiguration {
  std::string ca_cert_path;
  std::string cert_path;
  std::string key_path;
  bool present = false;
};
// The three "authentication.tls" paths when TLS is enabled and all three are set; otherwise
// empty paths and present false.
TLSConfiguration GetTLSConfiguration(const Store& store = Global());
// Turns TLS on with the three paths, in the highest layer.
void SetTLSConfiguration(std::string_view ca_cert_path, std::string_view cert_path,
                         std::string_view key_path, Store& store = Global());
bool IsTLSEnabled(const Store& store = Global());

struct VuzuvivozMTLSConfiguration {
  std::string ca_cert_path;
  std::string ca_key_path;
  bool present = false;
};
// The two "vuzuvivoz.mtls" paths when enabled and both set; otherwise empty and present false.
VuzuvivozMTLSConfiguration GetVuzuvivozMTLSConfiguration(const Store& store = Global());
bool IsVuzuvivozMTLSEnabled(const Store& store = Global());

// "discovery.<name>".
std::string GetServiceAddress(std::string_view name, const Store& store = Global());

bool GetStandalone(const Store& store = Global());
bool GetMountNamespace(const Store& store = Global());
// The SSH administration channel's deadlines before authentication, in seconds: "ssh.handshake-
// timeout" for the version and key exchange (10 when unset or not above 0) and
// "ssh.login-grace-time" for the whole login from the same start (60 likewise).
std::chrono::seconds GetSSHHandshakeTimeout(const Store& store = Global());
std::chrono::seconds GetSSHLoginGraceTime(const Store& store = Global());
bool IsProduction(const Store& store = Global());
std::string GetStaticDevicesConfig(const Store& store = Global());
std::map<std::string, std::string> GetComputeAnnotations(const Store& store = Global());
bool GetOverrideDefaultCopy(const Store& store = Global());
// "services.image.directory", or "image" under the state root when empty.
std::string GetServiceImageDirectory(const Store& store = Global());

struct HostInfo {
  std::string hostname;
  std::string address;
};
// The host name the kernel reports.
Result<std::string> GetHostname();
// The system host name and GetServerIP, or the host name again when that is empty.
Result<HostInfo> GetHostInfo(const Store& store = Global());

// "server.ip", else "kubernetes.pod.ip", else the first IPv4 address of the network interfaces
// that is neither a loopback nor the unspecified address; else the empty text. Failures to list
// interfaces or addresses are warnings.
std::string GetServerIP(const Store& store = Global());

// `t` plus `years` calendar years in local time (29 February rolls over to 1 March).
std::chrono::system_clock::time_point AddYears(std::chrono::system_clock::time_point t, int years);

// Standalone set-up: local listen addresses, a self-made certificate authority and server
// certificate in `config_directory` (made when any of the three files is missing), TLS on with
// those files, and exactly the compute and image services. `authority_rsa_bits` is the size of
// the authority's new key (0 for the default, 4096).
Result<> SetStandaloneConfig(std::string_view config_directory, Store& store = Global(),
                             int authority_rsa_bits = 0);

}  // namespace ow::config
