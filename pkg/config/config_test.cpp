/*
 * Checks how the configuration store ranks its layers, converts values and reports bad ones, along
 * with the helper functions built on it. Tests that need a file or an environment build their
 * store from a temporary directory, a fake environment and YAML text; the others set values
 * directly in a bare Store. The fake environment is consulted at query time, so a test can change
 * a variable after the store is built and see the new answer at the next read. The process-wide
 * store is shared between tests, so the one test that writes to it resets it before finishing.
 */
#include "pkg/config/config.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/config_testing.h"

namespace ow::config {
namespace {

using ::testing::ElementsAre;
using testing::FakeEnv;
using ::testing::IsEmpty;
using testing::StoreWithFile;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// One query against the four layers.
struct LayerCase {
  std::string name;
  // Dotted keys, as in the overrides; the environment map below is keyed by full variable names
  // such as OW_A_B instead.
  std::map<std::string, std::string> defaults;
  std::string file;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> overrides;
  std::string key;
  std::optional<std::string> want;  // nullopt: the key is absent
};

class LayeringTest : public ::testing::TestWithParam<LayerCase> {};

// Builds a fresh store per case, fills the layers the case names and makes a single query. The
// defaults and overrides are written after the file is loaded, so the rank of a layer, not the
// order of writing, has to decide the answer.
TEST_P(LayeringTest, HighestLayerAnswers) {
  const LayerCase& c = GetParam();
  TempDir dir;
  FakeEnv env;
  env.vars = c.env;
  auto store = StoreWithFile(dir, env, c.file);
  ASSERT_NE(store, nullptr);
  for (const auto& [k, v] : c.defaults) store->SetDefault(k, v);
  for (const auto& [k, v] : c.overrides) store->Set(k, v);
  const std::optional<Value> got = store->Get(c.key);
  if (!c.want) {
    // The streamed text is evaluated only when the expectation fails, that is, when got holds a
    // value, so the dereference is valid there.
    EXPECT_FALSE(got.has_value()) << got->Text();
  } else {
    ASSERT_TRUE(got.has_value());
    // Text() gives the empty text for a list or a table, so a non-empty expected text also shows
    // that the value is text.
    EXPECT_EQ(got->Text(), *c.want);
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. In TextAboveDoesNotHideKeyBelow the override layer holds the text "o" at "a"; the
// search for "a.b" cannot go below a text, so that layer counts as not holding the key and the
// file answers "f". An empty variable and a YAML null are likewise skipped and leave the answer to
// the next layer.
INSTANTIATE_TEST_SUITE_P(
    Layers, LayeringTest,
    ::testing::Values(
        LayerCase{"DefaultOnly", {{"a.b", "d"}}, "", {}, {}, "a.b", "d"},
        LayerCase{"FileOverDefault", {{"a.b", "d"}}, "a:\n  b: f\n", {}, {}, "a.b", "f"},
        LayerCase{"EnvOverFile", {{"a.b", "d"}}, "a:\n  b: f\n", {{"OW_A_B", "e"}}, {}, "a.b", "e"},
        LayerCase{"EmptyEnvIsAbsent", {}, "a:\n  b: f\n", {{"OW_A_B", ""}}, {}, "a.b", "f"},
        LayerCase{
            "OverrideOverEnv", {}, "a:\n  b: f\n", {{"OW_A_B", "e"}}, {{"a.b", "o"}}, "a.b", "o"},
        LayerCase{"LowerLayerFillsKeyMissingFromHigherTable",
                  {{"a.b", "d"}},
                  "a:\n  c: f\n",
                  {},
                  {},
                  "a.b",
                  "d"},
        LayerCase{"FileBelowOverrideTable", {}, "a:\n  b: f\n", {}, {{"a.c", "o"}}, "a.b", "f"},
        LayerCase{"TextAboveDoesNotHideKeyBelow", {}, "a:\n  b: f\n", {}, {{"a", "o"}}, "a.b", "f"},
        LayerCase{"KeysIgnoreCase", {}, "GRPC:\n  Port: \"9\"\n", {}, {}, "gRPC.PORT", "9"},
        LayerCase{"SetKeysIgnoreCase", {}, "", {}, {{"A.B", "o"}}, "a.b", "o"},
        LayerCase{"EnvNameFromMixedCaseQuery",
                  {},
                  "",
                  {{"OW_DISCOVERY_IAM", "iam:1"}},
                  {},
                  "Discovery.Iam",
                  "iam:1"},
        LayerCase{"DashBecomesUnderscore",
                  {},
                  "",
                  {{"OW_SERVICES_COMPUTE_PLUGINS_STATIC_DEVICES", "/etc/devices.yaml"}},
                  {},
                  "services.compute.plugins.static-devices",
                  "/etc/devices.yaml"},
        LayerCase{"NullInFileIsAbsent", {{"a.b", "d"}}, "a:\n  b: ~\n", {}, {}, "a.b", "d"},
        LayerCase{"MissingEverywhere", {}, "a:\n  b: f\n", {}, {}, "a.x", std::nullopt},
        LayerCase{"BuiltInDefault", {}, "", {}, {}, "http.port", "7332"}),
    [](const auto& info) { return info.param.name; });

TEST(Layering, TableComesWholeFromHighestLayer) {
  TempDir dir;
  FakeEnv env;
  auto store = StoreWithFile(dir, env,
                             "services:\n"
                             "  compute:\n    enabled: true\n    directory: /srv/compute\n"
                             "  health:\n    enabled: true\n");
  ASSERT_NE(store, nullptr);
  // Creates a "services" table in the override layer with "image" as its sole entry. That table
  // then hides the file's "compute" and "health" when "services" is asked for as a whole.
  store->Set("services.image.enabled", true);

  const Value::Table services = store->GetStringMap("services");
  ASSERT_EQ(services.size(), 1u);
  // The boolean was stored as the text "true", so it is read back with Text().
  EXPECT_EQ(services.at("image").AsTable().at("enabled").Text(), "true");
  // Single keys under the table are still looked up layer by layer.
  EXPECT_EQ(store->GetString("services.compute.directory"), "/srv/compute");
  EXPECT_TRUE(store->GetBool("services.health.enabled"));
}

TEST(Layering, SetTableLowersItsKeys) {
  Store store;
  // The keys of a table passed as a value have to be lowered at each depth, not just the key given
  // to Set; otherwise the lower-case lookup below would miss "Compute" and "Enabled".
  store.Set("Services", Value::Table{{"Compute", Value::Table{{"Enabled", Value(true)}}}});
  EXPECT_TRUE(store.GetBool("services.compute.enabled"));
  EXPECT_THAT(GetEnabledServices(store), ElementsAre("compute"));
}

TEST(Environment, OnlyAfterInitialize) {
  TempDir dir;
  // An empty file is enough: Initialize has to find something called "app" with a known extension
  // in the directory, while its content does not matter here.
  testing::WriteFile(dir / "app.yaml", "");
  FakeEnv env;
  env.vars["OW_GRPC_PORT"] = "9000";
  StoreOptions options;
  options.env = env.Lookup();
  Store store(std::move(options));
  // The variable is already set at this point, but overrides from the environment start with
  // Initialize, so the built-in default answers.
  EXPECT_EQ(GetGrpcPort(store), "7331");
  ASSERT_TRUE(store.Initialize("app", {dir.Path()}));
  EXPECT_EQ(GetGrpcPort(store), "9000");
}

TEST(Environment, VariableNames) {
  struct Case {
    std::string key, want;
  };
  // Dots and dashes both turn into underscores, so two different keys can share a variable: "a.b"
  // and "a-b" would both read OW_A_B.
  for (const Case& c : std::vector<Case>{
           {"grpc.port", "OW_GRPC_PORT"},
           {"services.compute.plugins.static-devices",
            "OW_SERVICES_COMPUTE_PLUGINS_STATIC_DEVICES"},
           {"vuzuvivoz.mtls.ca-cert", "OW_VUZUVIVOZ_MTLS_CA_CERT"},
           {"services.api.enabled", "OW_SERVICES_API_ENABLED"},
           {"production", "OW_PRODUCTION"},
       }) {
    EXPECT_EQ(EnvName(c.key), c.want) << c.key;
  }
}

TEST(Environment, GrpcPortOverridesFileAndEmptyDoesNot) {
  TempDir dir;
  FakeEnv env;
  // The port is an unquoted YAML number; the store keeps it as the text "1234", which the address
  // is joined from.
  auto store = StoreWithFile(dir, env, "grpc:\n  port: 1234\n");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(GetGrpcAddress(*store), "0.0.0.0:1234");
  // No second Initialize is needed, because the lookup goes to the variables again on each query.
  env.vars["OW_GRPC_PORT"] = "9000";
  EXPECT_EQ(GetGrpcAddress(*store), "0.0.0.0:9000");
  // An empty variable counts as unset, so the file's port comes back instead of an address without
  // a port.
  env.vars["OW_GRPC_PORT"] = "";
  EXPECT_EQ(GetGrpcAddress(*store), "0.0.0.0:1234");
}

TEST(Environment, ListSplitsAtWhiteSpace) {
  TempDir dir;
  FakeEnv env;
  auto store = StoreWithFile(dir, env, "gossip:\n  peers: [a:1]\n");
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(GetGossipPeers(*store), ElementsAre("a:1"));
  // Leading, trailing and repeated white space, including the tab and the newline, must not
  // produce empty items: three addresses give exactly three entries.
  env.vars["OW_GOSSIP_PEERS"] = "  10.0.0.1:7946\t10.0.0.2:7946\n 10.0.0.3:7946 ";
  EXPECT_THAT(GetGossipPeers(*store),
              ElementsAre("10.0.0.1:7946", "10.0.0.2:7946", "10.0.0.3:7946"));
}

TEST(Environment, TableParsedAsJSON) {
  struct Case {
    std::string name, text;
    std::map<std::string, std::string> want;
  };
  // A JSON number becomes its text, so 3 gives "3". Text that is not a JSON object gives an empty
  // map rather than an error, and 100,000 nested brackets must end the same way instead of
  // exhausting the stack.
  for (const Case& c : std::vector<Case>{
           {"Object", R"({"zone":"a","rack":"r1"})", {{"zone", "a"}, {"rack", "r1"}}},
           {"NumberAsText", R"({"count":3})", {{"count", "3"}}},
           {"NotAnObject", R"(["zone"])", {}},
           {"Invalid", "zone=a", {}},
           {"NestedTooDeep",
            "{\"zone\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
            {}},
       }) {
    TempDir dir;
    FakeEnv env;
    env.vars["OW_SERVICES_COMPUTE_ANNOTATIONS"] = c.text;
    // The file holds a usable table for the same key. The variable still wins when its text cannot
    // be parsed, so the bad cases expect an empty map and not the file's entry.
    auto store = StoreWithFile(dir, env, "services:\n  compute:\n    annotations: {file: x}\n");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(GetComputeAnnotations(*store), c.want) << c.name;
  }
}

// Nesting past what yaml-cpp's parser recurses through is refused, and says so.
TEST(File, NestedTooDeepIsRefused) {
  std::string sequences = "grpc:\n";
  // In YAML each "- " on the same line opens another sequence inside the previous one, so this
  // nests 100,000 levels deep without a single bracket.
  for (int i = 0; i < 100'000; ++i) sequences += "- ";
  // Both ways of nesting are tried, brackets and dashes. The brackets are left unclosed, yet the
  // depth is what must be reported, so the limit has to act before the end of the text is reached.
  for (const std::string& yaml : {"grpc: " + std::string(100'000, '[') + "\n", sequences + "x\n"}) {
    TempDir dir;
    FakeEnv env;
    testing::WriteFile(dir / "app.yaml", yaml);
    StoreOptions options;
    options.env = env.Lookup();
    Store store(std::move(options));
    auto read = store.Initialize("app", {dir.Path()});
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().Text(), ::testing::AllOf(::testing::HasSubstr("While parsing config"),
                                                      ::testing::EndsWith(": nesting too deep")));
  }
}

TEST(Environment, TableOfTablesFromJSON) {
  TempDir dir;
  FakeEnv env;
  // The variable replaces the whole table, so the file's "image" is not listed. "health" is a
  // plain boolean, not a table, and is left out too.
  env.vars["OW_SERVICES"] = R"({"compute":{"enabled":true},"health":true})";
  // The names come from the table, but whether a service is enabled is asked by its own key,
  // "services.compute.enabled", which has this variable of its own.
  env.vars["OW_SERVICES_COMPUTE_ENABLED"] = "true";
  auto store = StoreWithFile(dir, env, "services:\n  image:\n    enabled: true\n");
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(GetEnabledServices(*store), ElementsAre("compute"));
}

TEST(Getters, Booleans) {
  struct Case {
    std::string text;
    bool want;
  };
  // The accepted spellings are a fixed list, not a match without regard to case: "tRUE" is false.
  // The YAML-style words "yes" and "on" are false as well, and surrounding space is not trimmed.
  for (const Case& c : std::vector<Case>{
           {"1", true},
           {"t", true},
           {"T", true},
           {"true", true},
           {"TRUE", true},
           {"True", true},
           {"0", false},
           {"f", false},
           {"F", false},
           {"false", false},
           {"FALSE", false},
           {"False", false},
           {"yes", false},
           {"on", false},
           {"tRUE", false},
           {" true", false},
       }) {
    TempDir dir;
    FakeEnv env;
    env.vars["OW_PRODUCTION"] = c.text;
    // The single quotes make YAML keep the text exactly, including the leading space of " true",
    // so the file and the environment are tested with identical text.
    auto store = StoreWithFile(dir, env, "standalone: '" + c.text + "'\n");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(IsProduction(*store), c.want) << "environment: " << c.text;
    EXPECT_EQ(GetStandalone(*store), c.want) << "file: " << c.text;
  }
}

TEST(Getters, BooleanOfTableIsFalse) {
  Store store;
  // Setting a key below "mountns" turns "mountns" itself into a table, and a table read as a
  // boolean is false whatever it contains.
  store.Set("mountns.x", "true");
  EXPECT_FALSE(GetMountNamespace(store));
  EXPECT_FALSE(GetOverrideDefaultCopy(store));
  store.Set("override.default.copy", true);
  EXPECT_TRUE(GetOverrideDefaultCopy(store));
}

TEST(Getters, SSHDeadlinesInSecondsWithDefaults) {
  struct Case {
    const char* handshake;  // nullptr: unset
    const char* login;
    std::int64_t want_handshake, want_login;
  };
  // A number that is not above 0 and a text that is not a whole number, such as "10s", both fall
  // back to the default; units are not understood.
  for (const Case& c : std::vector<Case>{{nullptr, nullptr, 10, 60},
                                         {"5", "90", 5, 90},
                                         {"0", "-3", 10, 60},
                                         {"10s", "soon", 10, 60}}) {
    Store store;
    // A null pointer skips the call, so the key is truly absent rather than set to an empty text.
    if (c.handshake != nullptr) store.Set("ssh.handshake-timeout", c.handshake);
    if (c.login != nullptr) store.Set("ssh.login-grace-time", c.login);
    EXPECT_EQ(GetSSHHandshakeTimeout(store).count(), c.want_handshake)
        << (c.handshake ? c.handshake : "unset");
    EXPECT_EQ(GetSSHLoginGraceTime(store).count(), c.want_login) << (c.login ? c.login : "unset");
  }
}

TEST(Getters, Integers) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // A leading 0 means octal, so "017" is 1*8+7 = 15. A fraction of zero is accepted ("3.0" is 3)
  // but "3.5" is not a whole number and gives 0. One past the largest 64-bit value also gives 0;
  // it is neither clamped nor wrapped.
  for (const Case& c : std::vector<Case>{{"42", 42},
                                         {"-7", -7},
                                         {"+7", 7},
                                         {"0x1f", 31},
                                         {"0o17", 15},
                                         {"017", 15},
                                         {"0b101", 5},
                                         {"3.0", 3},
                                         {"3.5", 0},
                                         {"abc", 0},
                                         {"", 0},
                                         {"9223372036854775807", INT64_MAX},
                                         {"-9223372036854775808", INT64_MIN},
                                         {"9223372036854775808", 0}}) {
    Store store;
    store.Set("n", c.text);
    EXPECT_EQ(store.GetInt("n"), c.want) << c.text;
  }
}

TEST(Getters, ListFromFile) {
  TempDir dir;
  FakeEnv env;
  // The registries are a YAML list, while the peers are one text: a colon with no space after it
  // does not start a mapping in YAML, so "a:1 b:2" stays whole and is split at the space when read
  // as a list.
  auto store = StoreWithFile(dir, env,
                             "services:\n  image:\n    registries:\n"
                             "      - https://r1.example\n      - https://r2.example\n"
                             "gossip:\n  peers: a:1 b:2\n");
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(store->GetStringSlice("services.image.registries"),
              ElementsAre("https://r1.example", "https://r2.example"));
  EXPECT_THAT(GetGossipPeers(*store), ElementsAre("a:1", "b:2"));
  EXPECT_THAT(store->GetStringSlice("missing"), IsEmpty());
}

TEST(Getters, MissingKeysGiveEmptyValues) {
  Store store;
  // A missing key looks the same as an empty or zero value through these getters; a caller that
  // has to tell them apart needs Get or IsSet.
  EXPECT_EQ(store.GetString("nothing.here"), "");
  EXPECT_FALSE(store.GetBool("nothing.here"));
  EXPECT_EQ(store.GetInt("nothing.here"), 0);
  EXPECT_THAT(store.GetStringSlice("nothing.here"), IsEmpty());
  EXPECT_THAT(store.GetStringMap("nothing.here"), IsEmpty());
  EXPECT_THAT(GetEnabledServices(store), IsEmpty());
  EXPECT_EQ(GetServiceAddress("iam", store), "");
  EXPECT_EQ(GetStaticDevicesConfig(store), "");
}

TEST(Getters, Defaults) {
  Store store;
  EXPECT_EQ(GetGrpcHost(store), "0.0.0.0");
  EXPECT_EQ(GetGrpcPort(store), "7331");
  EXPECT_EQ(GetGrpcAddress(store), "0.0.0.0:7331");
  EXPECT_EQ(GetHTTPAddress(store), "0.0.0.0:7332");
  // The gossip port has no built-in default and the host part is empty, so joining the two leaves
  // just the colon.
  EXPECT_EQ(GetGossipAddress(store), ":");
  store.Set("gossip.port", "7946");
  EXPECT_EQ(GetGossipAddress(store), ":7946");
  EXPECT_EQ(GetGossipPort(store), "7946");
  EXPECT_EQ(GetServiceImageDirectory(store), "/var/lib/orbweave/image");
  store.Set("services.image.directory", "/srv/images");
  EXPECT_EQ(GetServiceImageDirectory(store), "/srv/images");
  store.Set("discovery.iam", "iam.example:443");
  EXPECT_EQ(GetServiceAddress("iam", store), "iam.example:443");
}

TEST(Getters, Reset) {
  Store store;
  store.Set("grpc.port", "1");
  store.SetDefault("services.metric.path", "/metrics");
  // Both the override and the added default must go, while the built-in defaults must be put back:
  // the port returns to 7331, not to the empty text.
  store.Reset();
  EXPECT_EQ(GetGrpcPort(store), "7331");
  EXPECT_EQ(store.GetString("services.metric.path"), "");
}

TEST(HostPort, Join) {
  struct Case {
    std::string host, port, want;
  };
  // A colon in the host is what triggers the brackets. The zone after "%" stays inside them
  // unchanged, and an empty host or port is joined as it is, without an error.
  for (const Case& c : std::vector<Case>{{"0.0.0.0", "7331", "0.0.0.0:7331"},
                                         {"::1", "7331", "[::1]:7331"},
                                         {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
                                         {"", "7946", ":7946"},
                                         {"localhost", "", "localhost:"}}) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
  }
  Store store;
  store.Set("http.host", "::1");
  EXPECT_EQ(GetHTTPAddress(store), "[::1]:7332");
}

TEST(GrpcPort, UInt16) {
  struct Case {
    std::string port;
    std::optional<std::uint16_t> want;
    std::string error;
  };
  // Leading zeros do not mean octal here: "007331" is 7331, unlike in GetInt. Digits that give too
  // large a number are "value out of range", even with 20 digits, which exceed 64 bits; an empty
  // text, a sign or letters are "invalid syntax".
  for (
      const Case& c : std::vector<Case>{
          {"7331", 7331, ""},
          {"0", 0, ""},
          {"65535", 65535, ""},
          {"007331", 7331, ""},
          {"70000", std::nullopt,
           R"(unable to parse grpc port into uint16: strconv.ParseUint: parsing "70000": value out of range)"},
          {"99999999999999999999", std::nullopt,
           R"(unable to parse grpc port into uint16: strconv.ParseUint: parsing "99999999999999999999": value out of range)"},
          {"", std::nullopt,
           R"(unable to parse grpc port into uint16: strconv.ParseUint: parsing "": invalid syntax)"},
          {"+1", std::nullopt,
           R"(unable to parse grpc port into uint16: strconv.ParseUint: parsing "+1": invalid syntax)"},
          {"http", std::nullopt,
           R"(unable to parse grpc port into uint16: strconv.ParseUint: parsing "http": invalid syntax)"},
      }) {
    Store store;
    // An empty text set by the program counts as a value and hides the default 7331, unlike an
    // empty environment variable. That is why the empty case expects an error.
    store.Set("grpc.port", c.port);
    const auto got = GetGrpcPortUInt16(store);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.port << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.port;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // The address keeps the bad port; opening the listener is what fails.
  Store store;
  store.Set("grpc.port", "70000");
  EXPECT_EQ(GetGrpcAddress(store), "0.0.0.0:70000");
}

// The gRPC server's counted bounds: the default when unset, a positive decimal number else.
TEST(GrpcLimits, PositiveNumbersOrDefault) {
  struct Case {
    std::optional<std::string> value;  // unset when empty
    // Without a number here, the expected result depends on value: the key's default when value is
    // unset, an error when it is set.
    std::optional<int> want;
  };
  // Unset and empty differ: the first gives the default, the second is refused. 99999999999 is
  // refused because it is above 2147483647, the largest int.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"1", 1},
           {"67108864", 67108864},
           {"0", std::nullopt},
           {"-5", std::nullopt},
           {"12k", std::nullopt},
           {"", std::nullopt},
           {"99999999999", std::nullopt},
       }) {
    // The getters are called through plain function pointers, which do not carry default
    // arguments, so the store has to be passed explicitly.
    for (const auto& [key, get, fallback] :
         std::vector<std::tuple<std::string, Result<int> (*)(const Store&), int>>{
             {"grpc.max-concurrent-streams", &GetGrpcMaxConcurrentStreams, 100},
             {"grpc.max-reply-size", &GetGrpcMaxReplySize, 64 << 20},
             {"grpc.max-held-output", &GetGrpcMaxHeldOutput, 256 << 20}}) {
      Store store;
      if (c.value) store.Set(key, *c.value);
      const auto got = get(store);
      // Adds the key and value to the message of a failure further down, since the three getters
      // share the same checks.
      SCOPED_TRACE(key + "=" + c.value.value_or("(unset)"));
      if (!c.value) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, fallback);
      } else if (c.want) {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(*got, *c.want);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(),
                  key + " must be a whole number from 1 to 2147483647, not \"" + *c.value + "\"");
      }
    }
  }
}

TEST(GossipKey, StandardBase64WithPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
    std::string error;
  };
  // The reported position follows the group of four being read. In "YWJjZA" the first four
  // characters decode and the incomplete group starts at byte 4. In "YQ=" the second "=" is
  // missing at the end, byte 3, while in "YQ=x" the fault is put on the "=" at byte 2. Line breaks
  // are skipped, and "-" is refused because it belongs to the URL alphabet, not the standard one.
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"YWJj", "abc", ""},
           {"YWI=", "ab", ""},
           {"YQ==", "a", ""},
           {"YW\nJj\r\n", "abc", ""},
           {"MDEyMzQ1Njc4OWFiY2RlZg==", "0123456789abcdef", ""},
           {"abc", std::nullopt, "illegal base64 data at input byte 0"},
           {"YQ", std::nullopt, "illegal base64 data at input byte 0"},
           {"YWJjZA", std::nullopt, "illegal base64 data at input byte 4"},
           {"YQ=", std::nullopt, "illegal base64 data at input byte 3"},
           {"YQ=x", std::nullopt, "illegal base64 data at input byte 2"},
           {"YQ==x", std::nullopt, "illegal base64 data at input byte 4"},
           {"Y!==", std::nullopt, "illegal base64 data at input byte 1"},
           {"=", std::nullopt, "illegal base64 data at input byte 0"},
           {"YW-j", std::nullopt, "illegal base64 data at input byte 2"},
       }) {
    Store store;
    store.Set("gossip.key", c.text);
    const auto got = GetGossipKey(store);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      // The decoded bytes are compared as a string built from both ends of the vector, so the
      // length is checked along with the content.
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
    }
  }
}

TEST(TLS, PresentOnlyWhenEnabledAndComplete) {
  struct Case {
    std::string name;
    std::string enabled, ca, cert, key;
    bool present;
  };
  // One condition is broken per row after the first, so a failure points to the condition that was
  // not checked.
  for (const Case& c : std::vector<Case>{
           {"All", "true", "/c/ca.pem", "/c/cert.pem", "/c/key.pem", true},
           {"Disabled", "false", "/c/ca.pem", "/c/cert.pem", "/c/key.pem", false},
           {"NoCA", "true", "", "/c/cert.pem", "/c/key.pem", false},
           {"NoCert", "true", "/c/ca.pem", "", "/c/key.pem", false},
           {"NoKey", "true", "/c/ca.pem", "/c/cert.pem", "", false},
       }) {
    Store store;
    store.Set("authentication.tls.enabled", c.enabled);
    store.Set("authentication.tls.cacert", c.ca);
    store.Set("authentication.tls.certificate", c.cert);
    store.Set("authentication.tls.key", c.key);
    const TLSConfiguration got = GetTLSConfiguration(store);
    EXPECT_EQ(got.present, c.present) << c.name;
    if (c.present) {
      EXPECT_EQ(got.ca_cert_path, c.ca);
      EXPECT_EQ(got.cert_path, c.cert);
      EXPECT_EQ(got.key_path, c.key);
    } else {
      // The paths that were set must be blanked as well, so a caller that ignores present does not
      // get a partial configuration.
      EXPECT_EQ(got.ca_cert_path, "") << c.name;
      EXPECT_EQ(got.cert_path, "") << c.name;
      EXPECT_EQ(got.key_path, "") << c.name;
    }
  }
}

TEST(TLS, SetTurnsItOnAboveFileAndEnvironment) {
  TempDir dir;
  FakeEnv env;
  // The variable turns TLS off and the file names another authority; the values written by
  // SetTLSConfiguration must win over both.
  env.vars["OW_AUTHENTICATION_TLS_ENABLED"] = "false";
  auto store = StoreWithFile(dir, env, "authentication:\n  tls:\n    cacert: /file/ca.pem\n");
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(IsTLSEnabled(*store));
  SetTLSConfiguration("/d/ca-cert.pem", "/d/server-cert.pem", "/d/server-key.pem", *store);
  EXPECT_TRUE(IsTLSEnabled(*store));
  const TLSConfiguration got = GetTLSConfiguration(*store);
  EXPECT_TRUE(got.present);
  EXPECT_EQ(got.ca_cert_path, "/d/ca-cert.pem");
  EXPECT_EQ(got.cert_path, "/d/server-cert.pem");
  EXPECT_EQ(got.key_path, "/d/server-key.pem");
}

TEST(MTLS, PresentOnlyWhenEnabledAndComplete) {
  TempDir dir;
  FakeEnv env;
  auto store = StoreWithFile(dir, env,
                             "vuzuvivoz:\n  mtls:\n    enabled: true\n"
                             "    ca-cert: /c/ca.pem\n    ca-key: /c/ca-key.pem\n");
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(IsVuzuvivozMTLSEnabled(*store));
  VuzuvivozMTLSConfiguration got = GetVuzuvivozMTLSConfiguration(*store);
  EXPECT_TRUE(got.present);
  EXPECT_EQ(got.ca_cert_path, "/c/ca.pem");
  EXPECT_EQ(got.ca_key_path, "/c/ca-key.pem");

  // The empty text in the override layer hides the path from the file, so the pair is incomplete
  // and the remaining path is blanked too.
  store->Set("vuzuvivoz.mtls.ca-key", "");
  got = GetVuzuvivozMTLSConfiguration(*store);
  EXPECT_FALSE(got.present);
  EXPECT_EQ(got.ca_cert_path, "");

  env.vars["OW_VUZUVIVOZ_MTLS_ENABLED"] = "0";
  // Puts a key path back, so that the variable's "0", which outranks the file's true, is the sole
  // reason for present being false.
  store->Set("vuzuvivoz.mtls.ca-key", "/c/ca-key.pem");
  EXPECT_FALSE(GetVuzuvivozMTLSConfiguration(*store).present);
}

TEST(Services, OnlyEnabledTables) {
  TempDir dir;
  FakeEnv env;
  // "metric" is a table without an enabled key and "health" is a boolean instead of a table;
  // neither may be listed. "Vuzuvivoz" is listed in lower case because the file's keys are lowered
  // when it is loaded.
  auto store = StoreWithFile(dir, env,
                             "services:\n"
                             "  compute:\n    enabled: true\n"
                             "  image:\n    enabled: false\n"
                             "  metric: {}\n"
                             "  health: true\n"
                             "  Vuzuvivoz:\n    Enabled: True\n");
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(GetEnabledServices(*store), UnorderedElementsAre("compute", "vuzuvivoz"));
  // A boolean in place of the table does not enable the service.
  EXPECT_FALSE(IsServiceEnabled("health", *store));
  EXPECT_TRUE(IsServiceEnabled("Compute", *store));
}

TEST(Services, ApiFromEnvironmentAddsNoService) {
  TempDir dir;
  FakeEnv env;
  // The variable answers the single key "services.api.enabled" but adds no entry to the "services"
  // table, which still comes from the file. The service therefore reads as enabled without being
  // listed; a table in the file, as in the next test, is what lists it.
  env.vars["OW_SERVICES_API_ENABLED"] = "true";
  auto store = StoreWithFile(dir, env, "services:\n  compute:\n    enabled: true\n");
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(IsServiceEnabled("api", *store));
  EXPECT_THAT(GetEnabledServices(*store), ElementsAre("compute"));
}

TEST(Services, ApiTableInFileIsListed) {
  TempDir dir;
  FakeEnv env;
  auto store = StoreWithFile(dir, env, "services:\n  api:\n    enabled: true\n");
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(GetEnabledServices(*store), ElementsAre("api"));
}

TEST(Annotations, TableOfTextFromFile) {
  TempDir dir;
  FakeEnv env;
  auto store = StoreWithFile(dir, env,
                             "services:\n  compute:\n    annotations:\n"
                             "      zone: eu-1\n      rack: 7\n      nested: {a: b}\n");
  ASSERT_NE(store, nullptr);
  // The number becomes the text "7". A nested table has no text, so its key stays in the map with
  // an empty value instead of being dropped.
  const std::map<std::string, std::string> want{{"zone", "eu-1"}, {"rack", "7"}, {"nested", ""}};
  EXPECT_EQ(GetComputeAnnotations(*store), want);
}

TEST(Directories, SearchList) {
  // Dashes become directory separators in the third entry alone; a name without a dash therefore
  // gives the same last part in it as in the second.
  EXPECT_THAT(GetConfigurationDirectories("orbweave-vuzuvivoz"),
              ElementsAre(".", "./cmd/orbweave-vuzuvivoz", "./cmd/app/orbweave/vuzuvivoz",
                          "/usr/local/etc/orbweave-vuzuvivoz"));
  EXPECT_THAT(GetConfigurationDirectories("agent"),
              ElementsAre(".", "./cmd/agent", "./cmd/app/agent", "/usr/local/etc/agent"));
}

bool IsUsableIPv4(const std::string& text) {
  in_addr a;
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  const std::uint32_t h = ntohl(a.s_addr);
  return (h >> 24) != 127 && h != 0;
}

TEST(ServerIP, ConfiguredAddressesFirst) {
  Store store;
  // The lower-ranked key is set first and checked alone, so the second check shows that
  // "server.ip" takes precedence and not merely that some address is returned.
  store.Set("kubernetes.pod.ip", "10.1.0.2");
  EXPECT_EQ(GetServerIP(store), "10.1.0.2");
  store.Set("server.ip", "10.0.0.1");
  EXPECT_EQ(GetServerIP(store), "10.0.0.1");
}

TEST(ServerIP, FromInterfaces) {
  std::vector<std::string> warnings;
  StoreOptions options;
  // A lookup that finds nothing keeps the variables of the machine running the test out of the
  // result.
  options.env = [](const std::string&) { return std::nullopt; };
  // The callback holds a reference to warnings, which is declared before the store and so outlives
  // it.
  options.warn = [&](std::string_view w) { warnings.emplace_back(w); };
  Store store(std::move(options));
  const std::string ip = GetServerIP(store);
  // Whatever the machine has: an IPv4 address that is neither loopback nor unspecified, or none.
  if (!ip.empty()) {
    EXPECT_TRUE(IsUsableIPv4(ip)) << ip;
  }
  EXPECT_THAT(warnings, IsEmpty());
}

TEST(HostInfo, HostNameAndAddress) {
  // The zeroed array and the size reduced by one keep a terminating zero at the end even if the
  // name fills the rest.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  Store store;
  // A configured address makes the expected result independent of the machine's network
  // interfaces.
  store.Set("server.ip", "10.0.0.9");
  auto info = GetHostInfo(store);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->hostname, host);
  EXPECT_EQ(info->address, "10.0.0.9");
}

TEST(GlobalStore, FreeFunctionsUseIt) {
  Store& global = Global();
  global.Set("test.global.key", "v");
  EXPECT_EQ(GetString("test.global.key"), "v");
  Set("test.global.other", true);
  EXPECT_TRUE(GetBool("test.global.other"));
  // Later tests in the same process use this store too; the reset also makes the check of the
  // default address below independent of what ran before.
  global.Reset();
  EXPECT_EQ(GetString("test.global.key"), "");
  EXPECT_EQ(GetGrpcAddress(), "0.0.0.0:7331");
}

TEST(Concurrency, ReadersWhileStartUpWrites) {
  Store store;
  store.Set("services.compute.enabled", true);
  std::vector<std::jthread> readers;
  // Four threads may count at the same time, so the counter is atomic. Failures are counted here
  // and checked once after the threads have ended.
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        const std::string address = GetGrpcAddress(store);
        // Either address is right, depending on whether the read falls before or after a write;
        // anything else would mean a reader saw a half-written value.
        if (address != "0.0.0.0:7331" && address != "127.0.0.1:7331") ++bad;
        if (!IsServiceEnabled("compute", store)) ++bad;
      }
    });
  }
  for (int n = 0; n < 200; ++n) store.Set("grpc.host", n % 2 ? "127.0.0.1" : "0.0.0.0");
  // Destroying a jthread joins it, so the readers have finished before the counter is read.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ow::config
