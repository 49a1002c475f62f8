/*
 * Checks how a Store finds, reads and parses its configuration in Initialize. A typical test
 * writes files into a temporary directory, builds a Store over a fake environment, calls
 * Initialize and reads values back. The search tests fix the order of directories and file names,
 * the parse tests cover refused YAML and the limits on alias expansion, and the poll tests set
 * OW_POLL_CONFIG, which replaces the search with one named file. PollRecorder records the waits
 * instead of sleeping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "pkg/config/config.h"
#include "tests/support/config_testing.h"
#include "tests/support/cost.h"

namespace ow::config {
namespace {

using ::testing::ElementsAre;
using testing::FakeEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// The dash matters to the search: the directories derived from this name include both
// "cmd/orbweave-vuzuvivoz" and "cmd/app/orbweave/vuzuvivoz".
constexpr std::string_view kApp = "orbweave-vuzuvivoz";

// A store whose search directories are taken below `root`.
std::unique_ptr<Store> RootedStore(const TempDir& root, FakeEnv& env) {
  // The lookup reads env at the time of each query, so env must outlive the store, and variables
  // set after this call still take effect.
  StoreOptions options;
  options.env = env.Lookup();
  options.file_root = root.Path();
  return std::make_unique<Store>(std::move(options));
}

// Each file holds "which: <its own relative path>", so the answer names the file that was read.
void WriteMarked(const TempDir& root, const std::string& rel) {
  WriteFile(root / rel, "which: " + rel + "\n");
}

// One search scenario. The name becomes the suffix of the generated test, so it must be unique and
// made of characters valid in a test name.
struct SearchCase {
  std::string name;
  std::vector<std::string> files;  // relative to the root; directories when ending in "/"
  std::string want;                // the file read
};

class SearchOrderTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchOrderTest, FirstCandidateWins) {
  const SearchCase& c = GetParam();
  TempDir root;
  for (const std::string& f : c.files) {
    // A trailing slash lets a case put a directory where a candidate file would otherwise be
    // found.
    if (f.ends_with('/')) {
      std::filesystem::create_directories(root / f);
    } else {
      WriteMarked(root, f);
    }
  }
  FakeEnv env;
  auto store = RootedStore(root, env);
  const auto r = store->Initialize(kApp, GetConfigurationDirectories(kApp));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The value is the relative path written into the file, so a mismatch shows which candidate won
  // instead.
  EXPECT_EQ(store->GetString("which"), c.want);
}

// The directory outranks the extension: a bare name in "." beats a .json file in
// "cmd/orbweave-vuzuvivoz". The marker text is YAML and not valid JSON or TOML, so these cases
// also show that the extension does not select the parser.
INSTANTIATE_TEST_SUITE_P(
    Search, SearchOrderTest,
    ::testing::Values(
        SearchCase{"UsrLocalEtcYml",
                   {"usr/local/etc/orbweave-vuzuvivoz/orbweave-vuzuvivoz.yml"},
                   "usr/local/etc/orbweave-vuzuvivoz/orbweave-vuzuvivoz.yml"},
        SearchCase{"JsonBeforeYmlAndReadAsYaml",
                   {"usr/local/etc/orbweave-vuzuvivoz/orbweave-vuzuvivoz.yml",
                    "usr/local/etc/orbweave-vuzuvivoz/orbweave-vuzuvivoz.json"},
                   "usr/local/etc/orbweave-vuzuvivoz/orbweave-vuzuvivoz.json"},
        SearchCase{"WorkingDirectoryFirst",
                   {"orbweave-vuzuvivoz.ini", "cmd/orbweave-vuzuvivoz/orbweave-vuzuvivoz.json",
                    "usr/local/etc/orbweave-vuzuvivoz/orbweave-vuzuvivoz.json"},
                   "orbweave-vuzuvivoz.ini"},
        SearchCase{"CmdDirectorySecond",
                   {"cmd/orbweave-vuzuvivoz/orbweave-vuzuvivoz.env",
                    "cmd/app/orbweave/vuzuvivoz/orbweave-vuzuvivoz.json"},
                   "cmd/orbweave-vuzuvivoz/orbweave-vuzuvivoz.env"},
        SearchCase{"NestedAppDirectoryThird",
                   {"cmd/app/orbweave/vuzuvivoz/orbweave-vuzuvivoz.yaml",
                    "usr/local/etc/orbweave-vuzuvivoz/orbweave-vuzuvivoz.json"},
                   "cmd/app/orbweave/vuzuvivoz/orbweave-vuzuvivoz.yaml"},
        SearchCase{"BareNameAfterExtensions",
                   {"orbweave-vuzuvivoz", "orbweave-vuzuvivoz.ini"},
                   "orbweave-vuzuvivoz.ini"},
        SearchCase{"BareNameInEarlierDirectoryWins",
                   {"orbweave-vuzuvivoz", "cmd/orbweave-vuzuvivoz/orbweave-vuzuvivoz.json"},
                   "orbweave-vuzuvivoz"},
        SearchCase{"DirectoryIsNoCandidate",
                   {"orbweave-vuzuvivoz.json/", "orbweave-vuzuvivoz.toml"},
                   "orbweave-vuzuvivoz.toml"},
        SearchCase{
            "OtherNamesIgnored",
            {"config.yaml", "orbweave.yaml", "cmd/orbweave-vuzuvivoz/orbweave-vuzuvivoz.hcl"},
            "cmd/orbweave-vuzuvivoz/orbweave-vuzuvivoz.hcl"}),
    [](const auto& info) { return info.param.name; });

// Within one directory the extensions are tried in a fixed order, then the bare name.
TEST(SearchOrder, ExtensionOrder) {
  // The expected priority, highest first. The loops below depend on this order, so a new extension
  // has to be inserted at its exact place.
  const std::vector<std::string> order = {
      "orbweave-vuzuvivoz.json",   "orbweave-vuzuvivoz.toml",       "orbweave-vuzuvivoz.yaml",
      "orbweave-vuzuvivoz.yml",    "orbweave-vuzuvivoz.properties", "orbweave-vuzuvivoz.props",
      "orbweave-vuzuvivoz.prop",   "orbweave-vuzuvivoz.hcl",        "orbweave-vuzuvivoz.tfvars",
      "orbweave-vuzuvivoz.dotenv", "orbweave-vuzuvivoz.env",        "orbweave-vuzuvivoz.ini",
      "orbweave-vuzuvivoz"};
  TempDir root;
  // A later directory that must never be reached while "." holds a candidate.
  WriteMarked(root, "usr/local/etc/orbweave-vuzuvivoz/orbweave-vuzuvivoz.json");
  for (const std::string& f : order) WriteMarked(root, f);
  // Each round expects the first file still present and then removes it, which promotes the next
  // one: after .json is gone .toml must win, and so on down to the bare name.
  for (const std::string& f : order) {
    FakeEnv env;
    // A new store for each round keeps values of the previous file out of the result.
    auto store = RootedStore(root, env);
    ASSERT_TRUE(store->Initialize(kApp, GetConfigurationDirectories(kApp)));
    EXPECT_EQ(store->GetString("which"), f);
    std::filesystem::remove(root / f);
  }
  FakeEnv env;
  auto store = RootedStore(root, env);
  // With "." emptied of candidates, the search moves on to the later directory.
  ASSERT_TRUE(store->Initialize(kApp, GetConfigurationDirectories(kApp)));
  EXPECT_EQ(store->GetString("which"), "usr/local/etc/orbweave-vuzuvivoz/orbweave-vuzuvivoz.json");
}

TEST(SearchOrder, DirectoriesAsGiven) {
  TempDir a, b;
  WriteFile(b / "cli.yaml", "grpc:\n  port: 1\n");
  FakeEnv env;
  StoreOptions options;
  options.env = env.Lookup();
  Store store(std::move(options));
  // The first directory holds no candidate, so the search has to continue into the second. No
  // file_root is set, and the absolute paths are used as they are.
  ASSERT_TRUE(store.Initialize("cli", {a.Path(), b.Path()}));
  // The YAML number comes back as text.
  EXPECT_EQ(GetGrpcPort(store), "1");
}

TEST(SearchOrder, EmptyNameMeansConfig) {
  TempDir root;
  WriteFile(root / "config.yaml", "grpc:\n  port: 2\n");
  FakeEnv env;
  StoreOptions options;
  options.env = env.Lookup();
  Store store(std::move(options));
  // An empty name is replaced by "config" before the extensions are tried, so config.yaml matches.
  ASSERT_TRUE(store.Initialize("", {root.Path()}));
  EXPECT_EQ(GetGrpcPort(store), "2");
}

TEST(SearchOrder, NotFoundNamesConfigurationAndDirectories) {
  TempDir root;
  FakeEnv env;
  auto store = RootedStore(root, env);
  const auto r = store->Initialize(kApp, GetConfigurationDirectories(kApp));
  ASSERT_FALSE(r.has_value());
  // The message quotes the directories as they were passed in, without the temporary root that was
  // put in front of them for the lookup.
  EXPECT_EQ(r.error().Text(),
            "Config File \"orbweave-vuzuvivoz\" Not Found in [\".\" \"./cmd/orbweave-vuzuvivoz\" "
            "\"./cmd/app/orbweave/vuzuvivoz\" \"/usr/local/etc/orbweave-vuzuvivoz\"]");
  // Environment overrides are on even so.
  env.vars["OW_GRPC_PORT"] = "9";
  // The failed Initialize still leaves the store usable: grpc.port is answered from OW_GRPC_PORT,
  // though the variable was set only afterwards.
  EXPECT_EQ(GetGrpcPort(*store), "9");
}

TEST(Parse, Failures) {
  struct Case {
    std::string name, text;
  };
  // The list and the plain text are valid YAML, but the top level must be a table. SelfAlias names
  // its own anchor from inside the anchored list, so expanding it would never end.
  for (const Case& c : std::vector<Case>{
           {"Unclosed", "grpc: [1\n"},
           {"BadIndent", "a:\n  b: 1\n c: 2\n"},
           {"TopLevelList", "- a\n- b\n"},
           {"TopLevelText", "just text\n"},
           {"SelfAlias", "a: &x [*x]\n"},
       }) {
    TempDir root;
    WriteFile(root / "app.yml", c.text);
    FakeEnv env;
    StoreOptions options;
    options.env = env.Lookup();
    Store store(std::move(options));
    const auto r = store.Initialize("app", {root.Path()});
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the prefix is compared, which leaves the parser's own wording and positions free to
    // change.
    EXPECT_THAT(r.error().Text(), StartsWith("While parsing config: ")) << c.name;
  }
}

TEST(Parse, EmptyFileIsEmptyLayer) {
  TempDir root;
  WriteFile(root / "app.yml", "");
  FakeEnv env;
  StoreOptions options;
  options.env = env.Lookup();
  Store store(std::move(options));
  ASSERT_TRUE(store.Initialize("app", {root.Path()}));
  // With no values in the file the address falls back to its default, so an empty file counts as
  // success and not as a parse error.
  EXPECT_EQ(GetGrpcAddress(store), "0.0.0.0:7331");
}

TEST(Parse, AnchorsAndAliases) {
  TempDir root;
  WriteFile(root / "app.yml", "base: &b\n  enabled: true\nservices:\n  compute: *b\n  image: *b\n");
  FakeEnv env;
  StoreOptions options;
  options.env = env.Lookup();
  Store store(std::move(options));
  ASSERT_TRUE(store.Initialize("app", {root.Path()}));
  // Sorted so that the check does not depend on the order in which services are returned.
  auto names = GetEnabledServices(store);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("compute", "image"));
}

// Level 0 is `width` texts; each further level names the one below `width`
// times, as a list or a table.
std::string AliasLevels(int levels, int width, bool tables) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + (tables ? " {" : " [");
    for (int j = 0; j < width; ++j) {
      if (j > 0) text += ",";
      if (tables) text += "k" + std::to_string(j) + ": ";
      text += i == 0 ? "x" : "*a" + std::to_string(i - 1);
    }
    text += tables ? "}\n" : "]\n";
  }
  return text;
}

// Nine levels of width 10 are a small file, yet the last level alone would expand to 10^9 texts.
// The refusal must therefore come while values are being counted, not after they have been built.
TEST(Parse, AliasesMultiplyingValuesAreRefusedCheaply) {
  // 2000 uses of a 16 KiB text would copy 32,768,000 bytes, while the number of values stays well
  // below 10000. This case therefore reaches the limit on text and not the one on values.
  std::string long_text = "s: &s " + std::string(16 << 10, 'x') + "\nl: [";
  for (int i = 0; i < 2000; ++i) long_text += i == 0 ? "*s" : ",*s";
  long_text += "]\n";
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"NestedLists", AliasLevels(9, 10, false), "While parsing config: more than 10000 values"},
      {"NestedTables", AliasLevels(9, 10, true), "While parsing config: more than 10000 values"},
      {"LongTextNamedOften", long_text,
       "While parsing config: more than " + std::to_string((1 << 20) + long_text.size()) +
           " bytes of text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    WriteFile(root / "app.yml", c.text);
    // Measured in a child process so that memory already used by the test runner does not blur the
    // figures.
    const ow::testing::ChildCost cost = ow::testing::MeasureInChild([&] {
      FakeEnv env;
      StoreOptions options;
      options.env = env.Lookup();
      Store store(std::move(options));
      const auto r = store.Initialize("app", {root.Path()});
      // The error text is compared inside the lambda, and only the resulting bool is checked
      // outside.
      return !r && r.error().Text() == c.want;
    });
    ASSERT_TRUE(cost.ran);
    EXPECT_TRUE(cost.result);
    EXPECT_LE(cost.cpu, std::chrono::milliseconds(50) * ow::testing::kCostSlowdown);
    // 20 MiB is less than the roughly 31 MiB that copying the long text 2000 times would take, so
    // a late refusal fails here.
    EXPECT_LE(cost.peak_rss_growth, 20u << 20);
    ow::testing::RecordCost(c.name, cost);
  }
  // Aliases that stay within the bound are read as copies.
  TempDir root;
  // Four levels of width 9 hold 9 + 81 + 729 + 6561 = 7380 texts. Together with the lists around
  // them they number about 8300, which stays under the limit of 10000.
  WriteFile(root / "app.yml", AliasLevels(4, 9, false));
  FakeEnv env;
  StoreOptions options;
  options.env = env.Lookup();
  Store store(std::move(options));
  const auto r = store.Initialize("app", {root.Path()});
  ASSERT_TRUE(r) << r.error().Text();
  const std::optional<Value> top = store.Get("a3");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->AsList().size(), 9u);
  // Index 8 is the last element at each of the four levels, so this follows the aliases from a3
  // down to a text in a0.
  EXPECT_EQ(top->AsList()[8].AsList()[8].AsList()[8].AsList()[8].Text(), "x");
}

TEST(Parse, ReinitializeReplacesFileLayer) {
  TempDir root;
  WriteFile(root / "app.yml", "grpc:\n  port: 1\ngossip:\n  port: 7946\n");
  FakeEnv env;
  StoreOptions options;
  options.env = env.Lookup();
  Store store(std::move(options));
  ASSERT_TRUE(store.Initialize("app", {root.Path()}));
  WriteFile(root / "app.yml", "grpc:\n  port: 2\n");
  ASSERT_TRUE(store.Initialize("app", {root.Path()}));
  EXPECT_EQ(GetGrpcPort(store), "2");
  // The second file has no gossip section. An empty port shows that the old file layer was dropped
  // and not merged with the new one.
  EXPECT_EQ(GetGossipPort(store), "");
}

// Polling through OW_POLL_CONFIG.
struct PollRecorder {
  std::vector<std::string> notices;
  std::vector<std::chrono::seconds> waits;
  std::function<void()> on_wait;

  // The callbacks capture this, so the recorder must outlive the store and must not be moved after
  // the call. Declaring the recorder before the store in a test gives the right order of
  // destruction.
  std::unique_ptr<Store> MakeStore(FakeEnv& env) {
    StoreOptions options;
    options.env = env.Lookup();
    options.poll_notice = [this](std::string_view n) { notices.emplace_back(n); };
    options.poll_wait = [this](std::chrono::seconds d) {
      // Recorded before on_wait runs, so the hook sees the current wait already counted.
      waits.push_back(d);
      if (on_wait) on_wait();
    };
    return std::make_unique<Store>(std::move(options));
  }
};

TEST(Poll, NamesFileDirectlyAndIgnoresDirectories) {
  TempDir root;
  WriteFile(root / "polled.yaml", "grpc:\n  port: 11\n");
  WriteFile(root / "orbweave-vuzuvivoz.yaml", "grpc:\n  port: 22\n");
  FakeEnv env;
  env.vars["OW_POLL_CONFIG"] = root / "polled.yaml";
  PollRecorder rec;
  auto store = rec.MakeStore(env);
  ASSERT_TRUE(store->Initialize(kApp, {root.Path()}));
  // The two files differ only in the port: 11 proves that the named file was read, while 22 would
  // mean that the directories were searched.
  EXPECT_EQ(GetGrpcPort(*store), "11");
  // The file exists at the first look, so there must be neither a notice nor a wait.
  EXPECT_TRUE(rec.notices.empty());
  EXPECT_TRUE(rec.waits.empty());
}

TEST(Poll, WaitsUntilFileAppears) {
  TempDir root;
  const std::string path = root / "later.yaml";
  FakeEnv env;
  env.vars["OW_POLL_CONFIG"] = path;
  PollRecorder rec;
  rec.on_wait = [&] {
    // The file is written during the third wait, so the fourth look finds it. That is why three
    // notices and three waits are expected below.
    if (rec.waits.size() == 3) WriteFile(path, "http:\n  port: 8080\n");
  };
  auto store = rec.MakeStore(env);
  // No candidate in the directories: they are not used when polling.
  const auto r = store->Initialize(kApp, {root.Path()});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(GetHTTPAddress(*store), "0.0.0.0:8080");
  const std::string line = "Polling configuration: " + path + " not found (retry in 5s)\n";
  // The notice is repeated in full on each failed look, including the line break at its end.
  EXPECT_THAT(rec.notices, ElementsAre(line, line, line));
  EXPECT_THAT(rec.waits, ElementsAre(std::chrono::seconds(5), std::chrono::seconds(5),
                                     std::chrono::seconds(5)));
}

TEST(Poll, EmptyVariableMeansSearch) {
  TempDir root;
  WriteFile(root / "orbweave-vuzuvivoz.yaml", "grpc:\n  port: 22\n");
  FakeEnv env;
  // A variable set to the empty string counts as unset; otherwise the store would poll for a file
  // with no name.
  env.vars["OW_POLL_CONFIG"] = "";
  PollRecorder rec;
  auto store = rec.MakeStore(env);
  ASSERT_TRUE(store->Initialize(kApp, {root.Path()}));
  EXPECT_EQ(GetGrpcPort(*store), "22");
}

TEST(Poll, OpenFailure) {
  TempDir root;
  // A socket has a status but cannot be opened.
  const std::string path = root / "sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating zero that the memcpy below copies too.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding creates the socket entry at path. Opening such an entry fails with ENXIO, which is the
  // "no such device or address" in the expected text.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  FakeEnv env;
  env.vars["OW_POLL_CONFIG"] = path;
  PollRecorder rec;
  auto store = rec.MakeStore(env);
  // The path has a status, so polling ends at once and the open failure is returned instead of
  // being retried.
  const auto r = store->Initialize(kApp, {});
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "while opening the polled configuration " + path + ": open " + path +
                                  ": no such device or address");
}

TEST(Poll, ReadAndParseFailures) {
  TempDir root;
  FakeEnv env;
  PollRecorder rec;
  auto store = rec.MakeStore(env);

  // A directory can be opened for reading, but reading from it fails. The message therefore starts
  // with "read" and lacks the "while opening" prefix of an open failure.
  env.vars["OW_POLL_CONFIG"] = root.Path();
  auto r = store->Initialize(kApp, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read " + root.Path() + ": is a directory");

  WriteFile(root / "bad.yaml", "a: [\n");
  env.vars["OW_POLL_CONFIG"] = root / "bad.yaml";
  // The same store is used again with a changed variable, which shows that OW_POLL_CONFIG is
  // looked up on each Initialize.
  r = store->Initialize(kApp, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("While parsing config: "));
  // Only a missing file is waited for: a path that exists but cannot be read or parsed fails
  // without a notice.
  EXPECT_THAT(rec.notices, ::testing::IsEmpty());
}

}  // namespace
}  // namespace ow::config
