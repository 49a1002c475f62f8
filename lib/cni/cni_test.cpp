/*
 * Exercises the CNI client at two levels: parsing, argument checks and result conversion are
 * called directly, while the invocation tests run real child processes. For those, a fixture
 * writes shell scripts as plug-ins into one temporary directory, and the scripts leave what they
 * received in a second one, which the tests read back after each call. The scripts append to a
 * shared "order" file, so its contents carry over between calls within a test unless the test
 * removes it. The invocation tests have to run as root, because the scripts must pass the client's
 * ownership check and some files are handed to another owner.
 */
#include "lib/cni/cni.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/process.h"
#include "tests/support/testing.h"

namespace ow::lib::cni {
namespace {

using ow::testing::ReadFile;
using ow::testing::TempDir;

TEST(ConfigListTest, ParsesAndRefuses) {
  struct Case {
    std::string bytes;
    std::string error;  // "" when it parses
  } cases[] = {
      {R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"bridge",
          "capabilities":{"ipRanges":true,"portMappings":false}},{"type":"portmap"}]})",
       ""},
      {"", "error parsing configuration list: "},
      {R"({"cniVersion":"1.0.0","plugins":[{"type":"bridge"}]})",
       "error parsing configuration list: no name"},
      {R"({"cniVersion":"1.0.0","name":"n"})",
       "error parsing configuration list: no 'plugins' key"},
      {R"({"cniVersion":"1.0.0","name":"n","plugins":[]})",
       "error parsing configuration list: no plugins in list"},
      {R"({"cniVersion":"0.2.0","name":"n","plugins":[{"type":"bridge"}]})",
       "error parsing configuration list: unsupported CNI version \"0.2.0\""},
      {R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"/bin/sh"}]})",
       "error parsing configuration list: invalid plugin type \"/bin/sh\""},
      {R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"../sbin/x"}]})",
       "error parsing configuration list: invalid plugin type \"../sbin/x\""},
      {R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":".."}]})",
       "error parsing configuration list: invalid plugin type \"..\""},
      {R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"."}]})",
       "error parsing configuration list: invalid plugin type \".\""},
      {R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":""}]})",
       "error parsing configuration list: invalid plugin type \"\""},
      {R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"bridge",
          "ipam":{"type":"../../tmp/x"}}]})",
       "error parsing configuration list: IPAM: invalid plugin type \"../../tmp/x\""},
      {R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"bridge","ipam":{"type":7}}]})",
       "error parsing configuration list: an IPAM type is not a string"},
  };
  // The one case with an empty error is the two-plug-in list, so the checks for a parsed list are
  // written for exactly that text.
  for (const Case& c : cases) {
    auto list = ParseConfigList(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(list.has_value()) << list.error().Text();
      EXPECT_EQ(list->name, "n");
      ASSERT_EQ(list->plugins.size(), 2u);
      EXPECT_TRUE(list->Declares("ipRanges"));
      // A capability present in the configuration but set to false counts as not declared.
      EXPECT_FALSE(list->Declares("portMappings"));
      EXPECT_EQ(list->bytes, c.bytes);
    } else {
      ASSERT_FALSE(list.has_value()) << c.bytes;
      // Only the start is compared, because the case with empty input expects a prefix that
      // further text may follow.
      EXPECT_EQ(list.error().Text().substr(0, c.error.size()), c.error) << list.error().Text();
    }
  }
}

TEST(ConfigListTest, ArgumentsWithSeparatorsAreRefused) {
  // Values may be empty, keys may not: the empty value for K8S_POD_NAME passes, while the empty
  // key in the list below is refused.
  EXPECT_TRUE(CheckArg("IgnoreUnknown", "1").has_value());
  EXPECT_TRUE(CheckArg("K8S_POD_NAME", "").has_value());
  // The first element spells out std::pair to fix the element type for the bare braces after it.
  // Unchecked, the value "1;X=2" for key "a" would join into "a=1;X=2", which reads as two pairs.
  for (auto [key, value] :
       {std::pair{"a;b", "1"}, {"a=b", "1"}, {"a", "1;X=2"}, {"a", "x=y"}, {"", "1"}}) {
    EXPECT_FALSE(CheckArg(key, value).has_value()) << key << " " << value;
  }
}

// CNI_ARGS is an environment variable: a NUL would cut the value short.
TEST(ConfigListTest, ArgumentsWithControlCharactersAreRefused) {
  using namespace std::string_view_literals;
  EXPECT_EQ(CheckArg("K", "a\nb"sv).error().Text(),
            "invalid CNI argument value \"a\\nb\" for key \"K\"");
  // The sv suffix keeps the full length of three characters. Converted from a plain char pointer,
  // the text would end at the NUL and the check would see only "a".
  EXPECT_EQ(CheckArg("K", "a\0b"sv).error().Text(),
            "invalid CNI argument value \"a\\x00b\" for key \"K\"");
  EXPECT_EQ(CheckArg("K\tX"sv, "1").error().Text(), "invalid CNI argument key \"K\\tX\"");
}

TEST(ResultTest, ConversionDerivesAddressVersions) {
  const Json v100 = Json::parse(R"({"cniVersion":"1.0.0","interfaces":[{"name":"eth0"}],
      "ips":[{"address":"10.1.0.5/16","interface":0},{"address":"fd00::5/64"}],"dns":{}})");
  auto v040 = ConvertResult(v100, "0.4.0");
  ASSERT_TRUE(v040.has_value()) << v040.error().Text();
  EXPECT_EQ((*v040)["cniVersion"], "0.4.0");
  EXPECT_EQ((*v040)["ips"][0]["version"], "4");
  EXPECT_EQ((*v040)["ips"][1]["version"], "6");
  EXPECT_EQ((*v040)["ips"][0]["interface"], 0);
  EXPECT_EQ((*v040)["interfaces"], v100["interfaces"]);

  // A wrong version member is corrected from the address.
  const Json v031 =
      Json::parse(R"({"cniVersion":"0.3.1","ips":[{"version":"6","address":"192.168.1.2/24"}]})");
  auto fixed = ConvertResult(v031, "0.4.0");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ((*fixed)["ips"][0]["version"], "4");

  // Going back to 1.0.0 must drop the derived "version" members and keep everything else,
  // including the empty "dns" object and the second address's lack of an interface, or the
  // comparison with the original fails.
  auto back = ConvertResult(*v040, "1.0.0");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v100);

  // Refusal is checked from three sides: a source in an unsupported version, an unsupported target
  // version, and an address from which no IP version can be derived.
  EXPECT_FALSE(ConvertResult(Json::parse(R"({"cniVersion":"0.2.0","ip4":{}})"), "0.4.0"));
  EXPECT_FALSE(ConvertResult(v100, "0.1.0"));
  EXPECT_FALSE(
      ConvertResult(Json::parse(R"({"cniVersion":"1.0.0","ips":[{"address":"nope"}]})"), "0.4.0"));
}

// Stand-in plug-ins: shell scripts that record what they were given.
class InvokeTest : public ::testing::Test {
 protected:
  // Rebuilds the set of scripts for each test. The directory gets mode 0755 first, because the
  // client refuses a plug-in directory that group or others may write.
  void SetUp() override {
    ASSERT_EQ(::chmod(plugins_.Path().c_str(), 0755), 0);
    // Records standard input and the CNI environment, answers ADD with a 1.0.0 result whose
    // address ends in the plug-in's number, and chains the previous address as a second one.
    for (std::string name : {"rec1", "rec2", "rec3"}) {
      Write(name,
            "#!/bin/sh\nout=" + out_.Path() + "\nn=" + name +
                "\n"
                "cat > $out/$CNI_COMMAND.$n.stdin\n"
                "env | grep '^CNI_' | sort > $out/$CNI_COMMAND.$n.env\n"
                "echo $n >> $out/order\n"
                "if [ $CNI_COMMAND = ADD ]; then\n"
                "  printf '{\"cniVersion\":\"1.0.0\",\"ips\":[{\"address\":\"10.9.0.%s/24\"}]}'"
                " ${n#rec}\n"
                "fi\n");
    }
    // The error goes to standard output as JSON, and the client is expected to join its two texts
    // as "no luck; why".
    Write("fail",
          "#!/bin/sh\necho '{\"code\":11,\"msg\":\"no luck\",\"details\":\"why\"}'\nexit 1\n");
    // With neither output nor error text, the exit status is all the client has to report.
    Write("silent", "#!/bin/sh\nexit 3\n");
    // The background sleep is a grandchild of the test that inherits the script's standard output.
    // Killing just the shell would leave it running, so its pid is recorded for the deadline test
    // to look up.
    Write("slow", "#!/bin/sh\nsleep 100 &\necho $! > " + out_.Path() + "/child\nsleep 100\n");
  }
  void Write(const std::string& name, const std::string& text) {
    plugins_.WriteFile(name, text, 0755);
  }
  // Takes the plug-in objects as comma-separated JSON without the brackets; together they must
  // form a list the parser accepts. The default version differs from the 1.0.0 the scripts answer
  // with, so an ADD with these lists also goes through result conversion.
  NetworkConfigList List(const std::string& plugins, const std::string& version = "0.4.0") {
    auto list = ParseConfigList(R"({"cniVersion":")" + version +
                                R"(","name":"testnet","plugins":[)" + plugins + "]}");
    EXPECT_TRUE(list.has_value()) << list.error().Text();
    return *list;
  }
  // Returns the configuration the named script received in its latest run of that command, since
  // each run overwrites the record.
  Json Stdin(const std::string& command, const std::string& name) {
    return Json::parse(ReadFile(out_ / (command + "." + name + ".stdin")));
  }
  // Offers values for two capabilities whatever the list declares, so a test can see which of them
  // the client holds back. The pairs in args are expected in CNI_ARGS in this order.
  RuntimeConf Runtime() {
    RuntimeConf rt;
    rt.container_id = "ctr-1";
    rt.netns = "/proc/1/fd/99";
    rt.ifname = "eth7";
    rt.args = {{"IgnoreUnknown", "1"}, {"FOO", "bar"}};
    rt.capability_args = Json::parse(
        R"({"portMappings":[{"hostPort":8080,"containerPort":80,"protocol":"tcp"}],
            "ipRanges":[[{"subnet":"10.1.0.0/16"}]]})");
    return rt;
  }

  // The scripts live in plugins_ and their records in out_, so records never appear in the search
  // path.
  TempDir plugins_, out_;
};

TEST_F(InvokeTest, AddChainsResultsAndSendsOnlyDeclaredCapabilities) {
  Client client({"/nonexistent-dir", plugins_.Path()});
  // The three plug-ins cover a capability declared, one declared as false, and none declared, the
  // last with a member of its own that must reach the plug-in untouched.
  auto list = List(R"({"type":"rec1","capabilities":{"ipRanges":true}},
                      {"type":"rec2","capabilities":{"portMappings":true,"ipRanges":false}},
                      {"type":"rec3","extra":{"kept":true}})");
  auto result = client.AddNetworkList(*Context::Background(), list, Runtime());
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // The last plug-in's 1.0.0 answer comes back in the list's version.
  EXPECT_EQ((*result)["cniVersion"], "0.4.0");
  EXPECT_EQ((*result)["ips"][0]["address"], "10.9.0.3/24");
  EXPECT_EQ((*result)["ips"][0]["version"], "4");

  const Json first = Stdin("ADD", "rec1"), second = Stdin("ADD", "rec2"),
             third = Stdin("ADD", "rec3");
  EXPECT_EQ(first["name"], "testnet");
  EXPECT_EQ(first["cniVersion"], "0.4.0");
  // Nothing ran before the first plug-in, so the key is absent rather than null.
  EXPECT_FALSE(first.contains("prevResult"));
  EXPECT_EQ(first["runtimeConfig"], Json::parse(R"({"ipRanges":[[{"subnet":"10.1.0.0/16"}]]})"));
  EXPECT_EQ(second["prevResult"]["ips"][0]["address"], "10.9.0.1/24");
  // The script printed no "version", so its presence shows that a result is converted to the
  // list's version before it is handed on, not just at the end of the chain.
  EXPECT_EQ(second["prevResult"]["ips"][0]["version"], "4");
  // One entry proves that ipRanges, which rec2 declares as false, was left out although the
  // runtime supplies a value for it.
  EXPECT_EQ(second["runtimeConfig"].size(), 1u);
  EXPECT_EQ(second["runtimeConfig"]["portMappings"][0]["hostPort"], 8080);
  EXPECT_FALSE(third.contains("runtimeConfig"));
  EXPECT_EQ(third["extra"]["kept"], true);
  EXPECT_EQ(third["prevResult"]["ips"][0]["address"], "10.9.0.2/24");

  // The script sorts its environment, so the expected text is in alphabetical order whatever order
  // the client sets the variables in. CNI_PATH still names the missing directory, which is skipped
  // in the search but not removed from the list.
  EXPECT_EQ(ReadFile(out_ / "ADD.rec2.env"),
            "CNI_ARGS=IgnoreUnknown=1;FOO=bar\nCNI_COMMAND=ADD\nCNI_CONTAINERID=ctr-1\n"
            "CNI_IFNAME=eth7\nCNI_NETNS=/proc/1/fd/99\nCNI_PATH=/nonexistent-dir:" +
                plugins_.Path() + "\n");

  // DEL runs in reverse order, every plug-in given the kept result.
  ASSERT_TRUE(client.DelNetworkList(*Context::Background(), list, Runtime(), *result));
  // The file was not removed after the ADD, so the first three lines are from ADD and the last
  // three from DEL.
  EXPECT_EQ(ReadFile(out_ / "order"), "rec1\nrec2\nrec3\nrec3\nrec2\nrec1\n");
  for (const char* name : {"rec1", "rec2", "rec3"}) {
    // Unlike in ADD, nothing is chained here: rec1 and rec2 also receive the final result, with
    // rec3's address, rather than the one they saw or returned earlier.
    EXPECT_EQ(Stdin("DEL", name)["prevResult"], *result) << name;
  }
  EXPECT_EQ(Stdin("DEL", "rec2")["runtimeConfig"]["portMappings"][0]["containerPort"], 80);

  ASSERT_TRUE(client.CheckNetworkList(*Context::Background(), list, Runtime(), *result));
  EXPECT_EQ(Stdin("CHECK", "rec3")["prevResult"], *result);
  auto old = List(R"({"type":"rec1"})", "0.3.1");
  EXPECT_FALSE(client.CheckNetworkList(*Context::Background(), old, Runtime(), *result));
}

TEST_F(InvokeTest, FailuresCarryThePluginsText) {
  Client client({plugins_.Path()});
  // The cases cover a plug-in that reports its own error, one that fails without a word, and one
  // that is not found, so that no process starts for it.
  struct Case {
    std::string plugins, error;
  } cases[] = {
      {R"({"type":"rec1"},{"type":"fail"},{"type":"rec2"})",
       "plugin type=\"fail\" failed (add): no luck; why"},
      {R"({"type":"silent"})",
       "plugin type=\"silent\" failed (add): netplugin failed with no error message: exit status "
       "3"},
      {R"({"type":"missing"})",
       "failed to find plugin \"missing\" in path [" + plugins_.Path() + "]"},
  };
  for (const Case& c : cases) {
    ::unlink((out_ / "order").c_str());
    auto result = client.AddNetworkList(*Context::Background(), List(c.plugins), Runtime());
    ASSERT_FALSE(result.has_value()) << c.plugins;
    EXPECT_EQ(result.error().Text(), c.error);
  }
  // The plug-in after the failing one never ran.
  EXPECT_EQ(ReadFile(out_ / "order"), "");
  RuntimeConf bad = Runtime();
  // Joined unchecked, this would turn into "A=1;B=2" and slip in a second argument, so the ADD
  // must fail even though the list itself is fine.
  bad.args = {{"A", "1;B=2"}};
  EXPECT_FALSE(client.AddNetworkList(*Context::Background(), List(R"({"type":"rec1"})"), bad));
}

// A DEL that fails does not keep the plug-ins before it in reverse order from deleting.
TEST_F(InvokeTest, DeleteRunsEveryPluginAndNamesEveryFailure) {
  Client client({plugins_.Path()});
  // The null kept result stands for an attachment whose ADD result is unknown; DEL has to work
  // without it.
  auto one = client.DelNetworkList(*Context::Background(),
                                   List(R"({"type":"rec1"},{"type":"fail"},{"type":"rec2"})"),
                                   Runtime(), Json());
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Text(), "plugin type=\"fail\" failed (del): no luck; why");
  // The failing script writes no line, so the run order rec2, fail, rec1 shows up as rec2 and
  // rec1.
  EXPECT_EQ(ReadFile(out_ / "order"), "rec2\nrec1\n");
  auto two = client.DelNetworkList(
      *Context::Background(),
      List(R"({"type":"fail"},{"type":"rec3"},{"type":"silent"},{"type":"missing"})"), Runtime(),
      Json());
  ASSERT_FALSE(two.has_value());
  // Failures are joined with "; " in the order the plug-ins ran, the reverse of the list: missing,
  // silent, then fail. rec3 succeeded between the last two and adds nothing to the text.
  EXPECT_EQ(two.error().Text(),
            "failed to find plugin \"missing\" in path [" + plugins_.Path() +
                "]; plugin type=\"silent\" failed (del): netplugin failed with no error message: "
                "exit status 3; plugin type=\"fail\" failed (del): no luck; why");
  // The first two lines are left from the earlier DEL; rec3 was added by this one, although the
  // two plug-ins tried before it had failed.
  EXPECT_EQ(ReadFile(out_ / "order"), "rec2\nrec1\nrec3\n");
}

TEST_F(InvokeTest, DeadlineKillsThePluginsProcessGroup) {
  Client client({plugins_.Path()});
  // The script sleeps for 100 seconds, so returning within the 30 seconds allowed below is
  // possible only if the deadline of 300 milliseconds ended the call.
  auto [ctx, cancel] = Context::Background()->WithTimeout(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto result = client.AddNetworkList(*ctx, List(R"({"type":"slow"})"), Runtime());
  cancel();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "plugin type=\"slow\" failed (add): context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The plug-in's own child went with its group.
  const std::string child = ReadFile(out_ / "child");
  ASSERT_FALSE(child.empty());
  // std::stoi stops at the newline that echo wrote, but it throws on an empty string, hence the
  // assertion before it.
  const pid_t pid = std::stoi(child);
  // A killed process may stay a zombie until its new parent reaps it, so the state "Z" after the
  // parenthesised command name in stat counts as dead, just like a missing entry. Polling allows
  // for the time between the signal and the exit.
  EXPECT_TRUE(::ow::testing::Eventually(
      [&] {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(0)))
      << "pid " << pid;
}

// Plug-ins run as root: only what root alone could have put there is found, and nothing runs
// otherwise (the plug-ins would write "order").
TEST_F(InvokeTest, OnlyRootsOwnDirectoriesAndFilesAreRun) {
  using ow::testing::kUnprivilegedId;
  TempDir base;
  const std::string b = base.Path();
  // Sets the mode with chmod because the process umask would mask the one given at creation.
  // Parents that do not exist yet are created with default modes, so a parent whose mode matters
  // has to be made by a call of its own first, as "open" is before "open/inner".
  auto dir = [&](const std::string& name, int mode, uid_t owner = 0) {
    const std::string path = b + "/" + name;
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  };
  // The script logs the name it was started under and answers with a minimal result, so "order"
  // shows both whether it ran and as what.
  const std::string script = "#!/bin/sh\necho $(basename $0) >> " + out_.Path() +
                             "/order\nprintf '{\"cniVersion\":\"1.0.0\"}'\n";
  auto plugin = [&](const std::string& path, int mode = 0755, uid_t owner = 0) {
    std::ofstream(path) << script;
    EXPECT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
  };
  // The base directory lies on the way to every case, so if others could write it, each case would
  // be refused for the wrong reason.
  ASSERT_EQ(::chmod(b.c_str(), 0755), 0);
  const std::string good = dir("good", 0755);
  plugin(good + "/p");
  plugin(good + "/nobodys", 0755, kUnprivilegedId);
  plugin(good + "/writable", 0777);
  // The link's target is acceptable by itself. It is still refused, because the name in the
  // directory must be a regular file; links are followed for directories only.
  ASSERT_EQ(::symlink((good + "/p").c_str(), (good + "/linked").c_str()), 0);
  // Group write alone is enough for refusal, even though the owning group here is group 0.
  const std::string group = dir("group", 0775);
  plugin(group + "/p");
  const std::string foreign = dir("foreign", 0755, kUnprivilegedId);
  plugin(foreign + "/p");
  // The inner directory is fine by itself, so the refusal must come from its parent, where others
  // could rename it and put their own in its place.
  dir("open", 0777);
  const std::string below_open = dir("open/inner", 0755);
  plugin(below_open + "/p");
  // This parent is just as open to writing, but its sticky bit keeps other users from renaming or
  // removing root's entries, so the directory below it is accepted.
  dir("sticky", 01777);
  const std::string below_sticky = dir("sticky/inner", 0755);
  plugin(below_sticky + "/p");
  // Nobody but root can write here, so the refusals below this directory come from the refused
  // list alone.
  const std::string state = dir("state", 0700);
  const std::string below_state = dir("state/bundle/upper/pl", 0755);
  plugin(below_state + "/p");
  // One link of the three is absolute and two are relative, so both kinds of target are resolved.
  // Each must be judged by where it leads: to-good is accepted, to-group and to-state are refused.
  ASSERT_EQ(::symlink("good", (b + "/to-good").c_str()), 0);
  ASSERT_EQ(::symlink((b + "/group").c_str(), (b + "/to-group").c_str()), 0);
  ASSERT_EQ(::symlink("state/bundle", (b + "/to-state").c_str()), 0);

  // When the offending directory is the one the path ends in, the message names just the
  // configured path, as for to-group. When it lies on the way, it is added after a colon, as for
  // "open" above "open/inner".
  const std::string must = " must be owned by root and writable only by root";
  struct Case {
    std::string dir, plugins, error;  // "" when it runs
  } cases[] = {
      {good, R"({"type":"p"})", ""},
      {below_sticky, R"({"type":"p"})", ""},
      {b + "/to-good", R"({"type":"p"})", ""},
      {b + "/./good/../good/", R"({"type":"p"})", ""},
      {good, R"({"type":"p","ipam":{"type":"p"}})", ""},
      {group, R"({"type":"p"})", "plugin directory \"" + group + "\"" + must},
      {foreign, R"({"type":"p"})", "plugin directory \"" + foreign + "\"" + must},
      {below_open, R"({"type":"p"})",
       "plugin directory \"" + below_open + "\": \"" + b + "/open\"" + must},
      {b + "/to-group", R"({"type":"p"})", "plugin directory \"" + b + "/to-group\"" + must},
      {below_state, R"({"type":"p"})",
       "plugin directory \"" + below_state + "\" is inside the agent's directory \"" + state +
           "\""},
      {b + "/to-state/upper/pl", R"({"type":"p"})",
       "plugin directory \"" + b + "/to-state/upper/pl\" is inside the agent's directory \"" +
           state + "\""},
      {good, R"({"type":"nobodys"})",
       "plugin \"" + good +
           "/nobodys\" must be a regular file owned by root and writable only by root"},
      {good, R"({"type":"writable"})",
       "plugin \"" + good +
           "/writable\" must be a regular file owned by root and writable only by root"},
      {good, R"({"type":"linked"})",
       "plugin \"" + good +
           "/linked\" must be a regular file owned by root and writable only by root"},
      {good, R"({"type":"p","ipam":{"type":"nobodys"}})",
       "plugin \"" + good +
           "/nobodys\" must be a regular file owned by root and writable only by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.plugins);
    ::unlink((out_ / "order").c_str());
    Client client({c.dir}, {state});
    auto list = List(c.plugins);
    // The check without running and the ADD must agree, so both are held to the same error text.
    auto checked = client.CheckPlugins(list);
    auto result = client.AddNetworkList(*Context::Background(), list, Runtime());
    if (c.error.empty()) {
      // The case with an IPAM plug-in also expects a single line in "order": the client checks
      // that plug-in but leaves running it to the main one, and this script does not do so.
      EXPECT_TRUE(checked.has_value()) << checked.error().Text();
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      // The script's own name, as it was found.
      EXPECT_EQ(ReadFile(out_ / "order"), "p\n");
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().Text(), c.error);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), c.error);
      // For the case with a bad IPAM plug-in the main plug-in is acceptable, so an empty record
      // shows that the IPAM check comes before the start.
      EXPECT_EQ(ReadFile(out_ / "order"), "") << "nothing ran";
    }
  }
  // A missing directory of the search path is passed over.
  Client past({b + "/none", good}, {state});
  EXPECT_TRUE(past.AddNetworkList(*Context::Background(), List(R"({"type":"p"})"), Runtime()));
  // The agent's directory itself, and relative paths.
  EXPECT_EQ(OpenPluginDirectory("d", state, {state}).error().Text(),
            "d is inside the agent's directory \"" + state + "\"");
  EXPECT_EQ(OpenPluginDirectory("d", "good", {}).error().Text(), "d is not an absolute path");
  EXPECT_EQ(OpenPluginDirectory("d", good + "/p", {}).error().Text(), "d is not a directory");
}

// A reaper that takes every ended child as soon as it can: outcomes are still told apart.
TEST_F(InvokeTest, OutcomeSurvivesAGreedyReaper) {
  std::atomic<bool> stop{false};
  std::atomic<int> reaped{0};
  // waitid with P_ALL takes any child of the process, so this thread races the client for each
  // exit status. With no child left it fails with ECHILD and the loop tries again.
  std::thread reaper([&] {
    while (!stop) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED) == 0)
        ++reaped;
      else if (errno == ECHILD)
        std::this_thread::yield();
    }
  });
  Client client({plugins_.Path()});
  // Which side wins the race may differ from run to run, so success and failure are both tried
  // several times.
  for (int i = 0; i < 5; ++i) {
    auto ok = client.AddNetworkList(*Context::Background(), List(R"({"type":"rec1"})"), Runtime());
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
    auto bad = client.AddNetworkList(*Context::Background(), List(R"({"type":"fail"})"), Runtime());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "plugin type=\"fail\" failed (add): no luck; why");
  }
  // Both calls have returned by now, so with no child left waitid does not block and the thread
  // gets to see the flag.
  stop = true;
  reaper.join();
}

}  // namespace
}  // namespace ow::lib::cni
