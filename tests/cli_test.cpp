// The operator's client as a user types it, against a stand-in agent inside the test: the
// command tree, the connection (plaintext, mutual TLS, proxy), the JSON output, the requests
// each command builds and its local refusals, and the stream commands (exec, attach, log,
// port-forward), the terminal ones in tmux.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli_fake_agent.h"
#include "tests/support/agent_process.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"

// Handed to posix_spawn, so a background client starts with the test's own environment before the
// env command in its argument list changes it.
extern char** environ;

namespace ow::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The failure text after the "YYYY/MM/DD HH:MM:SS " prefix of the last line of `err`.
std::string FailureText(const std::string& err) {
  // Cuts down to the last line, then looks for the separators at their fixed places: slashes at 4
  // and 7, colons at 13 and 16, spaces at 10 and 19. The message starts at 20. A line without the
  // stamp comes back marked "unstamped: ", so comparing it with an expected text fails and shows
  // why.
  std::string text = err;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  const bool stamped = text.size() > 20 && text[4] == '/' && text[7] == '/' && text[10] == ' ' &&
                       text[13] == ':' && text[16] == ':' && text[19] == ' ';
  return stamped ? text.substr(20) : "unstamped: " + text;
}

// The client with HOME at a directory of the test's own and no proxy.
class Client {
 public:
  explicit Client(std::string home) : home_(std::move(home)) {}

  // The variable is removed first and the caller's settings follow, so a proxy set in the
  // developer's shell cannot leak in, while a test can still pass its own OW_GRPC_PROXY. The
  // client's path comes after the settings, because env takes the first word without "=" as the
  // program to run.
  std::vector<std::string> Argv(const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "OW_GRPC_PROXY", "HOME=" + home_};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(AgentProcess::BinaryPath());
    argv.push_back("service");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  ProgramResult Run(const std::vector<std::string>& args, const std::string& input = "",
                    const std::vector<std::string>& env = {}) const {
    return RunProgram(Argv(args, env), input);
  }
  std::string ConfigDir() const { return home_ + "/.config/orbweave-agent"; }

 private:
  std::string home_;
};

// A client left running: its output goes to files; it is killed at the end.
class Background {
 public:
  // The output goes to files instead of pipes, so a client that writes a lot cannot block on a
  // reader, and the test can read what has arrived so far at any time.
  explicit Background(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char*> args;
    // posix_spawn wants a null-terminated array of mutable pointers. They point into argv's
    // strings, which stay alive until the call returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    // Once Poll has collected the exit status, the pid may belong to another process, so the kill
    // is limited to a child not yet collected. The wait after it leaves no zombie.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Out() const { return ReadFile(dir_ / "out"); }
  std::string Err() const { return ReadFile(dir_ / "err"); }
  // The exit status once it ended, else -1.
  int Poll() {
    // A child can be waited for once, so the first status is kept and returned on later calls. An
    // exit gives its own code, a death by signal gives 128, and -1 means still running.
    if (status_ >= 0) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return status_;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Gives each test its own home directory and its own plaintext agent, so call counts start at
// zero. home_ is declared before client_, whose initializer reads its path. Run points the client
// at agent_; tests that need another address call client_.Run directly.
class Cli : public ::testing::Test {
 protected:
  std::vector<std::string> At(std::vector<std::string> args) const {
    // The address goes in front of the command words, as it is an option of the whole program and
    // not of a subcommand.
    args.insert(args.begin(), {"--vuzuvivoz", agent_.Address()});
    return args;
  }
  ProgramResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    return client_.Run(At(args), input);
  }

  TempDir home_;
  Client client_{home_.Path()};
  FakeAgent agent_;
};

TEST_F(Cli, HelpListsTheCommandGroups) {
  auto r = client_.Run({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"orbweave vuzuvivoz services", "container                   container commands", "image",
        "lease                       lease control group", "resource",
        "bootstrap                   bootstrap commands", "--vuzuvivoz", "localhost:7331",
        "--vuzuvivoz-config", "path to local vuzuvivoz service config file", "--format"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  r = client_.Run({"container", "--help"});
  for (const char* sub : {"attach", "create", "delete", "exec", "list", "log", "port-forward",
                          "run", "start", "stat", "state", "stop"}) {
    // The two spaces before and the one after keep a short name from matching inside a longer one:
    // "stat" must not be satisfied by "state", nor "start" by a word in a description.
    EXPECT_NE(r.out.find(std::string("  ") + sub + " "), std::string::npos) << sub << r.out;
  }
  // A missing required flag is refused before any call.
  r = Run({"lease", "show"});
  // The exact status is left open here; what counts is the message and that the agent saw nothing.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("--id is required"), std::string::npos) << r.err;
  EXPECT_EQ(agent_.CallCount(), 0);
}

TEST_F(Cli, PlaintextWithoutCAFileSaysSo) {
  auto r = Run({"lease", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole text is compared, so indentation, field order, the final newline and the null for an
  // unset group are all part of what this test fixes.
  EXPECT_EQ(
      r.out,
      "{\n  \"leases\": [\n    {\n      \"id\": \"a\",\n      \"Group\": null\n    }\n  ]\n}\n");
  EXPECT_NE(r.err.find("connecting to the agent without TLS"), std::string::npos) << r.err;
  // The notice must name the path where the CA file was looked for, which lies under the test's
  // own HOME.
  EXPECT_NE(r.err.find(client_.ConfigDir() + "/ca-cert.pem"), std::string::npos) << r.err;
  // Debug mode without a configuration file: the logger's first line.
  EXPECT_NE(r.err.find("\"msg\":\"Logger Initialized\""), std::string::npos) << r.err;
  EXPECT_EQ(agent_.CallCount(), 1);
}

TEST_F(Cli, ProductionConfigurationSilencesTheDebugLine) {
  TempDir cfg;
  cfg.WriteFile("agent.yaml", "production: true\n");
  // The second option is a global one too, so it stands before "resource", right after the address
  // that Run puts in front.
  auto r = Run({"--vuzuvivoz-config", cfg / "agent.yaml", "resource", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Logger Initialized"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "{\n  \"total\": {\n    \"cpu\": {\n      \"cores\": 4\n    }\n  }\n}\n");

  r = Run({"--vuzuvivoz-config", cfg / "nope.yaml", "resource", "show"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 equals 0 just when the text starts with the given prefix. The rest of
  // the message, the reason from the file system, is left open.
  EXPECT_EQ(
      FailureText(r.err).rfind(
          "error initializing agent config from provided path " + cfg / "nope.yaml" + " : ", 0),
      0u)
      << r.err;
  // One call from the first run; the unreadable configuration stopped the second before it reached
  // the agent.
  EXPECT_EQ(agent_.CallCount(), 1);
}

TEST_F(Cli, AgentDownIsUnavailable) {
  // The test needs a port number where nothing answers, so that the connection itself fails and
  // not the call.
  ReservedPort closed;
  auto r = client_.Run(
      {"--vuzuvivoz", "127.0.0.1:" + std::to_string(closed.Port()), "bootstrap", "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err).rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  // A stream that cannot open fails like any other command.
  r = client_.Run({"--vuzuvivoz", "127.0.0.1:" + std::to_string(closed.Port()), "container", "exec",
                   "--id", "c1", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err).rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.err;
}

TEST_F(Cli, FormatsTableAndUnknown) {
  auto r = Run({"--format", "table", "lease", "grant"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err), "not yet implemented");
  EXPECT_EQ(r.out, "");
  // The table format fails when the reply is printed, after the agent has granted the lease. An
  // unknown format is refused earlier: the count below stays at 1 after two more runs. "JSON" is
  // among the bad ones because the name is case-sensitive.
  EXPECT_EQ(agent_.Requests("LeaseGrant").size(), 1u);  // the call took effect
  for (const char* bad : {"yaml", "JSON"}) {
    r = Run({"--format", bad, "lease", "grant"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FailureText(r.err), std::string("invalid format: ") + bad);
  }
  EXPECT_EQ(agent_.CallCount(), 1);
}

TEST_F(Cli, LeaseCommands) {
  auto r = Run({"lease", "grant"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"lease-1\"\n}\n");
  // Device counts are given in both option styles. In "--devices=b=2" the first "=" ends the
  // option's name and the second belongs to the value b=2.
  r = Run({"lease", "grant", "--cpus", "2", "--memory", "1", "--ttl", "-1", "--devices", "a=1",
           "--devices=b=2", "--group-id", "g1", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto grants = agent_.Parsed<gen::LeaseGrantRequest>("LeaseGrant");
  ASSERT_EQ(grants.size(), 2u);
  // The defaults when no flag is given: one core, 1073741824 bytes, which is 1024 MiB, and a TTL
  // of 3600 seconds.
  EXPECT_EQ(grants[0].resource().cpu().cores(), 1u);
  EXPECT_EQ(grants[0].resource().mem().bytes(), 1073741824u);
  EXPECT_EQ(grants[0].ttl(), 3600);
  EXPECT_FALSE(grants[0].dry_run());
  EXPECT_EQ(grants[0].group_case(), gen::LeaseGrantRequest::GROUP_NOT_SET);
  EXPECT_EQ(grants[1].resource().cpu().cores(), 2u);
  // The memory flag counts in MiB, so 1 becomes 1048576 bytes. The TTL flag counts in minutes, so
  // -1 becomes -60 seconds, and a negative value is passed on to the agent.
  EXPECT_EQ(grants[1].resource().mem().bytes(), 1048576u);
  EXPECT_EQ(grants[1].ttl(), -60);
  EXPECT_TRUE(grants[1].dry_run());
  EXPECT_EQ(grants[1].group_id(), "g1");
  EXPECT_EQ(grants[1].resource().devices().at("a"), 1u);
  EXPECT_EQ(grants[1].resource().devices().at("b"), 2u);

  // Local refusals make no call.
  const int calls = agent_.CallCount();
  // Pairs of flags and the exact message each must give. "a=b=c" is split at its first "=", which
  // makes the device a and the count b=c, and that is no number.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--ttl", "0"}, "lease TTL must be either negative or greater than 0"},
      {{"--group", "--group-id", "g"}, "cannot use --group and --group-id at the same time"},
      {{"--devices", "gpu"}, "device gpu must be specified in the form: key=value"},
      {{"--devices", "a=b=c"}, "could not convert device count b=c for a"}};
  for (const auto& [flags, text] : refused) {
    std::vector<std::string> args{"lease", "grant"};
    args.insert(args.end(), flags.begin(), flags.end());
    r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FailureText(r.err), text);
  }
  // The count is compared with the one taken before the loop, so a single request slipping through
  // from any of the refused forms would show.
  EXPECT_EQ(agent_.CallCount(), calls);

  r = Run({"lease", "show", "--id", "member"});
  // A lease in a group prints it as a nested object under "Group", where the ungrouped lease of
  // the list test prints null.
  EXPECT_EQ(r.out,
            "{\n  \"id\": \"member\",\n  \"ttl\": 60,\n  \"Group\": {\n    \"GroupId\": \"g1\"\n  "
            "}\n}\n");
  r = Run({"lease", "show", "--id", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err), "rpc error: code = Unknown desc = lease not found: missing");
  r = Run({"lease", "revoke", "--id", "x1"});
  EXPECT_EQ(r.out, "{\n  \"id\": \"x1\"\n}\n");
  EXPECT_EQ(agent_.Parsed<gen::LeaseIDRequest>("LeaseRevoke").at(0).id(), "x1");
}

TEST_F(Cli, ImageCommands) {
  // The password comes from standard input, never from the command line.
  auto r = Run({"image", "pull", "--uri", "oci://r/i:1", "--username", "u", "--password", "-"},
               "s3cret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"sha256:00\",\n  \"path\": \"/images/sha256:00\"\n}\n");
  // Looks at the error output, where the client's log lines go, so that a password written by the
  // logger would be caught.
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  r = Run({"image", "pull", "--uri", "oci://r/i:2", "--username", "u"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto pulls = agent_.Parsed<gen::ImagePullRequest>("ImagePull");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].uri(), "oci://r/i:1");
  EXPECT_EQ(pulls[0].auth().username(), "u");
  // The newline that ended the input line is not part of the password.
  EXPECT_EQ(pulls[0].auth().password(), "s3cret");
  EXPECT_FALSE(pulls[0].has_options());
  // A user name without a password sends no credentials at all, not a half-filled message.
  EXPECT_FALSE(pulls[1].has_auth());

  r = Run({"image", "remove", "--id", "sha256:00"});
  EXPECT_EQ(r.out, "{}\n");
  r = Run({"image", "list"});
  EXPECT_EQ(r.out, "{\n  \"ids\": [\n    \"sha256:00\"\n  ]\n}\n");
  r = Run({"image", "info", "--id", "sha256:00"});
  EXPECT_EQ(r.out, "{\n  \"id\": \"sha256:00\",\n  \"info\": {\n    \"size\": 5\n  }\n}\n");
  r = Run({"image", "pull"});
  EXPECT_NE(r.status, 0);
  // Still the two pulls from above: without a URI the client stops before it calls the agent.
  EXPECT_EQ(agent_.Requests("ImagePull").size(), 2u);
}

TEST_F(Cli, ContainerCommandsBuildTheirRequests) {
  TempDir files;
  // The spec is sent as the file's own text, so the comparison below is with this exact string,
  // not with a parsed form.
  const std::string spec = files.WriteFile("spec.json", "{\"ociVersion\":\"1.0.2\"}");
  const std::string net = files.WriteFile("net.json", "{}");
  auto r = Run({"container", "create", "--image-path", "/i.sif", "--lease-id", "l1", "--spec", spec,
                "--network-config", net, "--network-port", "8080:80/tcp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"c-created\"\n}\n");
  r = Run(
      {"container", "run", "--image-path", "/i.sif", "--lease-id", "l2", "--spec", spec, "--vm"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto creates = agent_.Parsed<gen::ContainerCreateRequest>("ContainerCreate");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].oci_spec(), "{\"ociVersion\":\"1.0.2\"}");
  EXPECT_FALSE(creates[0].vm());
  ASSERT_EQ(creates[0].network_interfaces_size(), 1);
  // "8080:80/tcp" reads as host port, container port and protocol, so the container port in the
  // request is 80.
  EXPECT_EQ(creates[0].network_interfaces(0).port_mappings(0).container_port(), 80u);
  EXPECT_TRUE(creates[1].vm());
  EXPECT_EQ(creates[1].lease_id(), "l2");
  // run makes two calls: it creates the container, then starts the id that came back from the
  // create.
  EXPECT_EQ(agent_.Parsed<gen::ContainerIDRequest>("ContainerStart").at(0).id(), "c-created");

  // A failed start after a create reports the start's error.
  r = Run({"container", "run", "--image-path", "/i", "--lease-id", "nostart", "--spec", spec});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err), "rpc error: code = Unknown desc = cannot start bad");
  EXPECT_EQ(agent_.Requests("ContainerCreate").size(), 3u);

  r = Run({"container", "stop", "--id", "c1"});
  EXPECT_EQ(r.out, "{\n  \"id\": \"c1\"\n}\n");
  // 4294967296 is 2 to the power 32, one more than the request's 32-bit timeout can hold, and the
  // test expects 0 to arrive. The result of this run is not looked at; its request is checked with
  // the others below.
  r = Run({"container", "stop", "--id", "c2", "--signal", "SIGKILL", "--timeout", "4294967296"});
  r = Run({"container", "stop", "--id", "c3", "--timeout", "7"});
  auto stops = agent_.Parsed<gen::ContainerStopRequest>("ContainerStop");
  ASSERT_EQ(stops.size(), 3u);
  // Without a signal flag the client sends 15, the number of SIGTERM; the name SIGKILL arrives as
  // 9.
  EXPECT_EQ(stops[0].signal(), 15u);
  EXPECT_EQ(stops[0].timeout(), 0u);
  EXPECT_EQ(stops[1].signal(), 9u);
  EXPECT_EQ(stops[1].timeout(), 0u);
  EXPECT_EQ(stops[2].timeout(), 7u);

  r = Run({"container", "state", "--id", "c1", "--wait"});
  // Enum values print as numbers. The fake answers a waiting request with the stopped status,
  // which is the 4 here.
  EXPECT_EQ(r.out, "{\n  \"id\": \"c1\",\n  \"status\": 4\n}\n");
  EXPECT_TRUE(agent_.Parsed<gen::ContainerStateRequest>("ContainerState").at(0).wait_stop());
  r = Run({"container", "list"});
  EXPECT_EQ(r.out, "{\n  \"containers\": [\n    {\n      \"id\": \"c1\"\n    }\n  ]\n}\n");
  r = Run({"container", "stat", "--id", "c1"});
  EXPECT_EQ(r.out, "{\n  \"pids_stats\": {\n    \"current\": 2\n  }\n}\n");
  r = Run({"container", "delete", "--id", "c9"});
  EXPECT_EQ(agent_.Parsed<gen::ContainerIDRequest>("ContainerDelete").at(0).id(), "c9");
  r = Run({"container", "start", "--id", "c8"});
  EXPECT_EQ(r.out, "{\n  \"id\": \"c8\"\n}\n");

  // Local refusals make no call.
  const int calls = agent_.CallCount();
  // Each row is a subcommand with its words and the full message expected. The calls would mostly
  // be answered if they got through, so the unchanged call count after the loop is what proves the
  // refusal was local.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"stop", "--id", "c", "--signal", "TERM"}, "signal TERM is not valid (must start with SIG)"},
      {{"stop", "--id", "c", "--signal", "15"}, "signal 15 is not valid (must start with SIG)"},
      {{"create", "--image-path", "/i", "--lease-id", "l", "--spec", spec, "--network-config", net,
        "--network-port", "8080:80"},
       "bad port format"},
      {{"create", "--image-path", "/i", "--lease-id", "l", "--spec", spec, "--network-config", net,
        "--network-port", "x:80/tcp"},
       "bad host port x"},
      {{"run", "--image-path", "/i", "--lease-id", "l", "--spec", files / "none"},
       "open " + files / "none" + ": no such file or directory"},
      {{"exec", "--id", "c"}, "need a command"},
      {{"exec", "--id", "c", "--tty", "sh"}, "must be called from a terminal"},
      {{"port-forward", "--id", "c"},
       "requires port forward argument (eg: [LOCAL_PORT:]REMOTE_PORT)"},
      {{"port-forward", "--id", "c", "1", "2"},
       "requires port forward argument (eg: [LOCAL_PORT:]REMOTE_PORT)"},
      {{"port-forward", "--id", "c", "9000:"},
       "invalid remote port : strconv.Atoi: parsing \"\": invalid syntax"},
      {{"port-forward", "--id", "c", "9000:http"},
       "invalid remote port http: strconv.Atoi: parsing \"http\": invalid syntax"},
  };
  for (const auto& [args, text] : refused) {
    std::vector<std::string> full{"container"};
    full.insert(full.end(), args.begin(), args.end());
    r = Run(full);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(FailureText(r.err), text);
  }
  EXPECT_EQ(agent_.CallCount(), calls);
}

TEST_F(Cli, ExecRelaysAndEndsWithTheExitCode) {
  // The fake does not run a shell. It takes the command word "sh" as its cue to send one line on
  // each output and then exit code 3, which must become the client's own exit status.
  auto r = Run({"container", "exec", "--id", "c1", "sh", "-c", "exit 3"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "out\n");
  EXPECT_NE(r.err.find("err\n"), std::string::npos);
  auto first = agent_.Parsed<gen::ContainerExecRequest>("ContainerExec").at(0);
  EXPECT_EQ(first.id(), "c1");
  EXPECT_EQ(first.command(), "sh");
  // Words after the command travel as separate arguments, so "exit 3" keeps its space and stays
  // one argument.
  EXPECT_EQ(std::vector<std::string>(first.arguments().begin(), first.arguments().end()),
            (std::vector<std::string>{"-c", "exit 3"}));
  EXPECT_FALSE(first.terminal());

  r = Run({"container", "exec", "--id", "c1", "noexit"});
  // A stream that ends without an exit code is not taken as success: the client exits with 255,
  // the same as when the call itself fails.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "out\n");
  r = Run({"container", "exec", "--id", "c1", "fail"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("exec error: rpc error: code = Unknown desc = boom\n"), std::string::npos)
      << r.err;
  // Input from a pipe goes to the command; its end leaves the stream open.
  r = Run({"container", "exec", "--id", "c1", "shell"}, "abc\nq\n");
  // The status 7 comes from the fake after it has seen the "q". Had the client ended the stream
  // with its input, it could have left before the exit code arrived.
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "abc\nq\n");
}

// The tty flag has no short form: an unknown option before the command is a usage error, not
// the command; after the command's first word every word is the command's.
TEST_F(Cli, ExecRefusesAnUnknownOptionBeforeTheCommand) {
  // Three forms: an unknown short option, an unknown one after a valid flag, and a lone dash. Each
  // stands where the command should be, so none may be sent to the agent as a command.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-t", "sh"}, {"--tty", "-x", "sh"}, {"-"}}) {
    std::vector<std::string> args{"container", "exec", "--id", "c1"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 109) << words[0] << r.err;
    EXPECT_NE(r.err.find("argument was not expected: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Run with --help for more information."), std::string::npos) << r.err;
  }
  EXPECT_EQ(agent_.CallCount(), 0);
  // The same "-t" after the command's first word is passed on untouched. "noexit" gives 255, which
  // shows the call went through and did not end in a usage error.
  auto r = Run({"container", "exec", "--id", "c1", "noexit", "-t"});
  EXPECT_EQ(r.status, 255) << r.err;
  auto first = agent_.Parsed<gen::ContainerExecRequest>("ContainerExec").at(0);
  EXPECT_EQ(first.command(), "noexit");
  EXPECT_EQ(std::vector<std::string>(first.arguments().begin(), first.arguments().end()),
            std::vector<std::string>{"-t"});
}

TEST_F(Cli, LogTailAndFollow) {
  auto r = Run({"container", "log", "--id", "c1", "-n", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "line 3\nline 4\nline 5\nline 6\nline 7\n");
  r = Run({"container", "log", "--id", "c1"});
  EXPECT_EQ(r.out.find("line 0\n"), 0u);
  auto logs = agent_.Parsed<gen::ContainerLogRequest>("ContainerLog");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].show().tail(), 5);
  EXPECT_EQ(logs[1].show().tail(), -1);
  EXPECT_FALSE(logs[1].show().follow());
  r = Run({"container", "log", "--id", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err), "rpc error: code = Unknown desc = container missing not found");

  Background follow(client_.Argv(At({"container", "log", "--id", "c1", "-f", "-n", "1"})));
  ASSERT_TRUE(Eventually([&] { return follow.Out() == "line 7\n"; })) << follow.Out();
  EXPECT_EQ(follow.Poll(), -1);  // still following
  agent_.ReleaseLog();
  // Waits for the exit before the output is compared, since the last line is complete for certain
  // once the client has ended.
  ASSERT_TRUE(Eventually([&] { return follow.Poll() >= 0; }));
  EXPECT_EQ(follow.Poll(), 0) << follow.Err();
  EXPECT_EQ(follow.Out(), "line 7\nlate\n");
}

TEST_F(Cli, AttachWithoutTerminal) {
  // A paste with 0x04 among other bytes is data; the agent ends the call on "bye".
  auto r = Run({"container", "attach", "--id", "c1"}, std::string("a\x04z bye"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("a\x04z bye"));
  EXPECT_NE(r.err.find("attached\n"), std::string::npos);
  auto msgs = agent_.Parsed<gen::ContainerAttachRequest>("ContainerAttach");
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].id(), "c1");
  EXPECT_TRUE(msgs[0].stdin());
  // The opening message names the container and carries neither input nor a size; input follows in
  // later messages. Without a terminal there is no window, so none of those may hold a size.
  EXPECT_EQ(msgs[0].stream_case(), gen::ContainerAttachRequest::STREAM_NOT_SET);
  for (size_t i = 1; i < msgs.size(); ++i) EXPECT_FALSE(msgs[i].has_ws());
  // The client asks for the container's state as part of an attach, and must not ask the agent to
  // wait for the container to stop.
  EXPECT_FALSE(agent_.Parsed<gen::ContainerStateRequest>("ContainerState").at(0).wait_stop());
}

TEST_F(Cli, MutualTLSFromTheConfigurationDirectory) {
  TempDir tls_dir;
  TLSMaterial tls = MakeTLSMaterial(tls_dir.Path());
  FakeAgent secure(MutualTLSServerCredentials(tls));
  const std::string dir = client_.ConfigDir();
  // The CA and the certificate are written first and the key is held back, so the first run finds
  // an incomplete set. It must fail on the missing key and not fall back to plaintext.
  home_.WriteFile(".config/orbweave-agent/ca-cert.pem", tls.ca, 0600);
  home_.WriteFile(".config/orbweave-agent/server-cert.pem", tls.cert, 0600);
  const std::vector<std::string> at{"--vuzuvivoz", "localhost:" + std::to_string(secure.Port())};
  // Used in place of Run, which would add the address of the plaintext agent. The name localhost
  // is given rather than the number because the certificate is checked against it.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), at.begin(), at.end());
    return args;
  };
  auto r = client_.Run(with({"lease", "list"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err), "unable to get grpc client credentials: while opening key file " +
                                    dir + "/server-key.pem: open " + dir +
                                    "/server-key.pem: no such file or directory");
  EXPECT_EQ(secure.CallCount(), 0);

  home_.WriteFile(".config/orbweave-agent/server-key.pem", tls.key, 0600);
  r = client_.Run(with({"lease", "list"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("without TLS"), std::string::npos) << r.err;
  EXPECT_EQ(secure.CallCount(), 1);

  // Through a proxy the call carries the agent's address as its authority, which the
  // certificate is checked against.
  r = client_.Run({"--vuzuvivoz", "localhost:1", "lease", "list"}, "",
                  {"OW_GRPC_PROXY=127.0.0.1:" + std::to_string(secure.Port())});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(secure.LastAuthority(), "localhost:1");
  // The connection reaches the same server, but its certificate does not cover this name, so the
  // client gives up in the handshake and the agent's count stays at 2.
  r = client_.Run({"--vuzuvivoz", "elsewhere:1", "lease", "list"}, "",
                  {"OW_GRPC_PROXY=127.0.0.1:" + std::to_string(secure.Port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err).rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.err;
  EXPECT_EQ(secure.CallCount(), 2);

  // A plaintext agent refuses the handshake: the first call fails, unavailable.
  r = client_.Run({"--vuzuvivoz", agent_.Address(), "lease", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err).rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.err;

  // A key that does not belong to the certificate fails before any call.
  TempDir other;
  // A second set of material supplies a key that is valid in itself but has no match in the
  // certificate still in place, so loading the pair is what fails.
  home_.WriteFile(".config/orbweave-agent/server-key.pem", MakeTLSMaterial(other.Path()).key);
  r = client_.Run(with({"lease", "list"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err).rfind(
                "unable to get grpc client credentials: while loading server TLS config: ", 0),
            0u)
      << r.err;
  EXPECT_EQ(secure.CallCount(), 2);
}

// What gRPC's status says of a TLS handshake that a plaintext server answered.
constexpr char kHandshakeCause[] = "Ssl handshake failed: SSL_ERROR_SSL: ";

// TLS files present and a plaintext agent: the refused handshake is one line, the call's
// status with its cause, in production and debug mode alike (gRPC's own log lines are not
// shown).
TEST_F(Cli, ARefusedHandshakeIsOneLine) {
  TempDir tls_dir;
  TLSMaterial tls = MakeTLSMaterial(tls_dir.Path());
  home_.WriteFile(".config/orbweave-agent/ca-cert.pem", tls.ca, 0600);
  home_.WriteFile(".config/orbweave-agent/server-cert.pem", tls.cert, 0600);
  home_.WriteFile(".config/orbweave-agent/server-key.pem", tls.key, 0600);
  TempDir cfg;
  cfg.WriteFile("agent.yaml", "production: true\n");
  // Both modes run against the same files and the plaintext agent_ of the fixture, which cannot
  // answer a TLS handshake.
  for (const bool production : {true, false}) {
    SCOPED_TRACE(production ? "production" : "debug");
    std::vector<std::string> args{"lease", "list"};
    if (production) args.insert(args.begin(), {"--vuzuvivoz-config", cfg / "agent.yaml"});
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    std::string err = r.err;
    // Debug mode's first line is the logger's own.
    if (!production && err.find("\"msg\":\"Logger Initialized\"") != std::string::npos) {
      // Drops the logger's line, so that the count below is of the failure's lines alone in both
      // modes.
      err = err.substr(err.find('\n') + 1);
    }
    // One newline means one line of output. The size limit further down catches a single line that
    // has swollen with repeated causes.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const std::string text = FailureText(err);
    EXPECT_EQ(text.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << err;
    EXPECT_NE(text.find(kHandshakeCause), std::string::npos) << err;
    EXPECT_LT(err.size(), 1024u) << err;
  }
}

// A TCP service on 127.0.0.1 standing for one inside a container: echoes what it reads,
// after a greeting when `greeting` is not empty; or closes each connection at once.
class TcpBackend {
 public:
  // Binding to port 0 lets the kernel choose, and getsockname reads the number back. The socket is
  // listening before the accepting thread starts, so a client may connect as soon as the
  // constructor returns.
  explicit TcpBackend(std::string greeting = "", bool close_at_once = false)
      : greeting_(std::move(greeting)), close_at_once_(close_at_once) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 16);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        // Fails once the destructor shuts the listening socket down, which is how this thread
        // learns to stop.
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] {
          if (close_at_once_) {
            // Ends the connection without closing the descriptor. It stays in conns_, and the
            // destructor is the one place that closes it, so no number is closed twice.
            shutdown(c, SHUT_RDWR);
            return;
          }
          // The (void)! form quiets the compiler's warning about an unused result; a failed write
          // shows up as missing data in the test.
          if (!greeting_.empty()) (void)!write(c, greeting_.data(), greeting_.size());
          char buf[4096];
          ssize_t n;
          while ((n = read(c, buf, sizeof(buf))) > 0) (void)!write(c, buf, static_cast<size_t>(n));
        });
      }
    });
  }
  ~TcpBackend() {
    // The order matters. The acceptor is stopped and joined first, so no new connection or worker
    // can appear. Shutting the connections down then wakes workers blocked in read. Descriptors
    // are closed after the joins, because a closed number could be reused while a worker still had
    // it. Workers do not take the lock, so joining under it cannot deadlock.
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  std::string greeting_;
  bool close_at_once_;
  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A connection to 127.0.0.1:port once something listens there, reads timing out after 30 s.
UniqueFd ConnectWhenUp(int port) {
  int fd = -1;
  // The attempt that succeeds is the connection returned, so there is no separate probe that the
  // forwarder would count as a client. If the port stays closed, the result holds -1 and the
  // caller's ASSERT_TRUE fails.
  Eventually([&] { return (fd = DialLoopback(port)) >= 0; });
  if (fd >= 0) {
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  return UniqueFd(fd);
}

std::string ReadSome(const UniqueFd& fd, size_t want) {
  std::string got;
  char buf[4096];
  // TCP does not keep message boundaries, so it reads until enough has come. The result is shorter
  // after an end, an error or the 30 second timeout, and can be longer than asked, so a comparison
  // also catches extra bytes.
  while (got.size() < want) {
    const ssize_t n = read(fd.Get(), buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void Send(const UniqueFd& fd, const std::string& text) {
  // Expects a single write to take the whole text, which holds for the few bytes sent here. An
  // ASSERT leaves just this function; the test itself carries on.
  ASSERT_EQ(write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST_F(Cli, PortForwardRelaysEveryClientOnItsOwnStream) {
  TcpBackend echo, greeter("hello\n");
  ReservedPort container_port;  // ":P" also listens on P here
  const std::string p = std::to_string(container_port.Port());
  // The same number is the client's local port and the container port in the request. The fake
  // maps it to the echo service's real port, so the two listeners do not clash.
  agent_.MapPort(container_port.Port(), echo.Port());
  agent_.MapPort(8080, greeter.Port());

  Background same(client_.Argv(At({"container", "port-forward", "--id", "c1", ":" + p})));
  UniqueFd a = ConnectWhenUp(container_port.Port());
  ASSERT_TRUE(a) << same.Err();
  UniqueFd b = ConnectWhenUp(container_port.Port());
  ASSERT_TRUE(b);
  // The second client sends first and both are open at once, so data put on the wrong stream would
  // come back to the wrong socket.
  Send(b, "two");
  Send(a, "one");
  EXPECT_EQ(ReadSome(a, 3), "one");
  EXPECT_EQ(ReadSome(b, 3), "two");
  a.Reset();  // one client leaving ends its stream only
  Send(b, "again");
  EXPECT_EQ(ReadSome(b, 5), "again");
  EXPECT_EQ(same.Poll(), -1) << same.Err();
  // The fake records just the first message of a port-forward stream, so this walks the opening
  // messages. They name the container and port and carry no data, even when a client is already
  // waiting.
  for (const auto& first :
       agent_.Parsed<gen::ContainerPortForwardRequest>("ContainerPortForward")) {
    EXPECT_EQ(first.id(), "c1");
    EXPECT_EQ(first.port(), static_cast<uint32_t>(container_port.Port()));
    EXPECT_EQ(first.data(), "");
  }
  // Two clients, and one stream opened ahead of the next.
  EXPECT_TRUE(Eventually([&] { return agent_.Requests("ContainerPortForward").size() >= 3; }));

  // A service that speaks first reaches the client as soon as it connects.
  ReservedPort local;
  Background other(client_.Argv(
      At({"container", "port-forward", "--id", "c2", std::to_string(local.Port()) + ":8080"})));
  UniqueFd g = ConnectWhenUp(local.Port());
  ASSERT_TRUE(g) << other.Err();
  // The client has sent nothing yet. The greeting can arrive just if the forwarder relays from the
  // service without waiting for input first.
  EXPECT_EQ(ReadSome(g, 6), "hello\n");
  Send(g, "x");
  EXPECT_EQ(ReadSome(g, 1), "x");
}

TEST_F(Cli, PortForwardReplacesStreamsTheServiceClosedAhead) {
  // Each stream opened ahead ends before any client: the next client still gets a working
  // stream (here one the service closes too), and the command goes on.
  TcpBackend closer("", true);
  agent_.MapPort(9, closer.Port());
  ReservedPort local;
  Background fwd(client_.Argv(
      At({"container", "port-forward", "--id", "c1", std::to_string(local.Port()) + ":9"})));
  // Three rounds in a row, so that a stream which ended early has to be replaced more than once by
  // the same running command.
  for (int i = 0; i < 3; ++i) {
    UniqueFd c = ConnectWhenUp(local.Port());
    ASSERT_TRUE(c) << fwd.Err();
    char byte;
    // A result of 0 is an orderly end of the connection. A connection left hanging would run into
    // the 30 second timeout and give -1.
    EXPECT_EQ(read(c.Get(), &byte, 1), 0);  // closed by the service, not left hanging
  }
  EXPECT_EQ(fwd.Poll(), -1) << fwd.Err();
}

TEST_F(Cli, PortForwardFailures) {
  // Nothing listens at the remote port: the first stream's refusal ends the command.
  ReservedPort local;
  // Port 1 has no mapping in the fake, so it answers with the refusal text, and the client must
  // pass that on and exit instead of listening on.
  auto r = Run({"container", "port-forward", "--id", "c1", std::to_string(local.Port()) + ":1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err),
            "rpc error: code = Unknown desc = dial tcp 127.0.0.1:1: connect: connection refused");
  TcpBackend busy;
  const std::string port = std::to_string(busy.Port());
  // The backend holds the local port. Container port 80 is not mapped either, so the expected text
  // also shows that the failure to listen is the one reported.
  r = Run({"container", "port-forward", "--id", "c1", port + ":80"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  r = Run({"container", "port-forward", "--id", "c1", "no-such-service:80"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r.err).rfind("listen tcp 127.0.0.1:no-such-service: ", 0), 0u) << r.err;
}

// A tmux server of the test's own, on a private socket.
class Tmux {
 public:
  // The process id keeps parallel test programs apart, and the counter separates servers within
  // one program, so no test can type into another's pane.
  Tmux() : socket_("cli-" + std::to_string(getpid()) + "-" + std::to_string(++count_)) {}
  ~Tmux() { Run({"kill-server"}); }
  ProgramResult Run(std::vector<std::string> args) const {
    // The empty configuration file keeps the developer's own tmux settings, such as changed keys
    // or sizes, out of the test.
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"});
    return RunProgram(args);
  }
  std::string Pane() const { return Run({"capture-pane", "-p", "-t", "main"}).out; }

 private:
  static inline std::atomic<int> count_{0};
  std::string socket_;
};

std::string ShellQuote(const std::vector<std::string>& argv) {
  std::string line;
  // Single quotes keep the shell from touching spaces, "$" or ";" in a word. A word must not hold
  // a single quote itself, as that would end the quoting.
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += "'" + a + "'";
  }
  return line;
}

class CliTerminal : public Cli {
 protected:
  void SetUp() override { OW_REQUIRE_PROGRAM("/usr/bin/tmux"); }

  // Starts the client in an 80x24 pane; its exit status lands in the status file.
  void Start(const std::vector<std::string>& args) {
    // The shell runs the client and then writes its exit status to a file, as tmux does not hand
    // it to the test. The long sleep keeps the pane alive, so its text can still be captured after
    // the client has ended; the Tmux destructor cuts it short.
    const std::string line = ShellQuote(client_.Argv(At(args))) + "; echo exit=$? > " +
                             status_ / "status" + "; sleep 600";
    auto r = tmux_.Run({"new-session", "-d", "-s", "main", "-x", "80", "-y", "24", line});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The shell creates the file when the client has ended, so tests wait until this is no longer
  // empty and then compare the full "exit=N" line.
  std::string Status() const { return ReadFile(status_ / "status"); }

  template <class M>
  bool SawSize(const std::string& method, uint32_t rows, uint32_t cols) const {
    // Looks through everything recorded so far, so a size that was sent once is still found after
    // later messages. Rows come first here, while tmux takes the width first: 100 by 30 in tmux is
    // 30, 100 here.
    for (const auto& m : agent_.Parsed<M>(method)) {
      if (m.has_ws() && m.ws().rows() == rows && m.ws().cols() == cols) return true;
    }
    return false;
  }
  template <class M>
  std::string Input(const std::string& method) const {
    std::string all;
    // Keys can arrive one by one or several in a message, so the pieces are joined before
    // comparing. Messages that carry a size add an empty string.
    for (const auto& m : agent_.Parsed<M>(method)) all += m.input();
    return all;
  }

  TempDir status_;
  // Destroyed before status_ and before the fixture's agent, so the tmux server and the shell in
  // it are told to stop while the directory and the agent still exist.
  Tmux tmux_;
};

TEST_F(CliTerminal, AttachRelaysKeysAndSizesAndDetachesOnCtrlD) {
  // The id starts with "tty", which makes the fake report a container with a terminal.
  Start({"container", "attach", "--id", "tty1"});
  using Req = gen::ContainerAttachRequest;
  // The first size message shows that the stream is open and that the client found the pane's 24
  // rows and 80 columns.
  ASSERT_TRUE(Eventually([&] { return SawSize<Req>("ContainerAttach", 24, 80); }))
      << tmux_.Pane() << Status();
  tmux_.Run({"send-keys", "-t", "main", "-l", "hi"});
  // Waits for the keys to reach the agent before the window is changed, so a failure points at the
  // step that caused it.
  ASSERT_TRUE(Eventually([&] { return Input<Req>("ContainerAttach") == "hi"; }))
      << Input<Req>("ContainerAttach");
  EXPECT_TRUE(Eventually([&] { return tmux_.Pane().find("hi") != std::string::npos; }));
  tmux_.Run({"resize-window", "-t", "main", "-x", "100", "-y", "30"});
  EXPECT_TRUE(Eventually([&] { return SawSize<Req>("ContainerAttach", 30, 100); }));
  tmux_.Run({"send-keys", "-t", "main", "C-d"});
  ASSERT_TRUE(Eventually([&] { return !Status().empty(); })) << tmux_.Pane();
  // Detaching is a normal end, so the status is 0 although the container's side of the stream was
  // still open.
  EXPECT_EQ(Status(), "exit=0\n");
  EXPECT_NE(tmux_.Pane().find("Detached!"), std::string::npos) << tmux_.Pane();
  // Ctrl-D itself never reached the container.
  EXPECT_EQ(Input<Req>("ContainerAttach"), "hi");
  EXPECT_TRUE(agent_.Parsed<Req>("ContainerAttach").at(0).stdin());
}

// "Detached!" is written once the terminal is back in its own mode: what the shell writes next
// starts in the first column.
TEST_F(CliTerminal, AfterDetachingTheShellWritesFromTheFirstColumn) {
  // Built by hand and not through Start, because a second echo has to run right after the client,
  // with nothing in between that could move the cursor.
  const std::string line = ShellQuote(client_.Argv(At({"container", "attach", "--id", "tty3"}))) +
                           "; echo exit=$? > " + status_ / "status" + "; echo after-detach" +
                           "; sleep 600";
  ASSERT_EQ(tmux_.Run({"new-session", "-d", "-s", "main", "-x", "80", "-y", "24", line}).status,
            0);
  using Req = gen::ContainerAttachRequest;
  ASSERT_TRUE(Eventually([&] { return SawSize<Req>("ContainerAttach", 24, 80); })) << Status();
  // Keys reach the agent once the terminal is raw, where Ctrl-D is the client's to read.
  tmux_.Run({"send-keys", "-t", "main", "-l", "x"});
  ASSERT_TRUE(Eventually([&] { return Input<Req>("ContainerAttach") == "x"; }));
  tmux_.Run({"send-keys", "-t", "main", "C-d"});
  ASSERT_TRUE(Eventually([&] { return tmux_.Pane().find("after-detach") != std::string::npos; }))
      << tmux_.Pane();
  const std::string pane = tmux_.Pane();
  // With the terminal still raw, a newline would move down without returning to the left edge, and
  // "after-detach" would start further right. The two lines directly after each other rule that
  // out.
  EXPECT_NE(pane.find("Detached!\nafter-detach\n"), std::string::npos) << pane;
}

TEST_F(CliTerminal, AttachWithoutStdinStillDetaches) {
  Start({"container", "attach", "--id", "tty2", "--no-stdin"});
  using Req = gen::ContainerAttachRequest;
  ASSERT_TRUE(Eventually([&] { return SawSize<Req>("ContainerAttach", 24, 80); })) << Status();
  tmux_.Run({"send-keys", "-t", "main", "-l", "dropped"});
  // Keys typed before the client has made the terminal raw are the line discipline's: the
  // detach key is sent again until the client has seen it.
  auto last_key = Clock::now() - 1s;
  ASSERT_TRUE(Eventually([&] {
    if (Clock::now() - last_key >= 1s) {
      tmux_.Run({"send-keys", "-t", "main", "C-d"});
      last_key = Clock::now();
    }
    return !Status().empty();
  })) << tmux_.Pane();
  EXPECT_EQ(Status(), "exit=0\n");
  // Neither the word typed nor the detach keys may arrive: the client reads the keyboard to find
  // the detach key but passes nothing on.
  EXPECT_EQ(Input<Req>("ContainerAttach"), "");
  EXPECT_FALSE(agent_.Parsed<Req>("ContainerAttach").at(0).stdin());
}

TEST_F(CliTerminal, PasswordTypedAtTheTerminalIsNotEchoed) {
  Start({"image", "pull", "--uri", "oci://r/i:1", "--username", "me", "--password", "-"});
  // Typing waits for the prompt, so the check that nothing is echoed covers the time when the
  // client is reading the password.
  ASSERT_TRUE(Eventually([&] { return tmux_.Pane().find("Password:") != std::string::npos; }))
      << tmux_.Pane();
  tmux_.Run({"send-keys", "-t", "main", "-l", "hunter2"});
  // Sent on its own because -l takes its text literally, and "Enter" would be typed as five
  // letters.
  tmux_.Run({"send-keys", "-t", "main", "Enter"});
  ASSERT_TRUE(Eventually([&] { return !Status().empty(); })) << tmux_.Pane();
  EXPECT_EQ(Status(), "exit=0\n");
  // The pane still shows the whole session, since the sleeping shell keeps it open, so an echoed
  // password would be found here.
  EXPECT_EQ(tmux_.Pane().find("hunter2"), std::string::npos) << tmux_.Pane();
  auto pulls = agent_.Parsed<gen::ImagePullRequest>("ImagePull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].auth().password(), "hunter2");
}

TEST_F(CliTerminal, ExecWithTtyInRawMode) {
  Start({"container", "exec", "--id", "c1", "--tty", "shell"});
  using Req = gen::ContainerExecRequest;
  ASSERT_TRUE(Eventually([&] { return SawSize<Req>("ContainerExec", 24, 80); })) << Status();
  EXPECT_TRUE(agent_.Parsed<Req>("ContainerExec").at(0).terminal());
  // Raw mode: Ctrl-C is a byte for the container, not a signal for the client.
  tmux_.Run({"send-keys", "-t", "main", "-l", "ab"});
  tmux_.Run({"send-keys", "-t", "main", "C-c"});
  // The byte 3 at the end is what Ctrl-C sends. Its arrival at the agent, with the client still
  // running for the steps below, shows that no signal was raised.
  ASSERT_TRUE(Eventually([&] { return Input<Req>("ContainerExec") == "ab\x03"; }))
      << Input<Req>("ContainerExec");
  // tmux is given 90 columns by 20 rows, which must arrive as rows 20 and cols 90.
  tmux_.Run({"resize-window", "-t", "main", "-x", "90", "-y", "20"});
  EXPECT_TRUE(Eventually([&] { return SawSize<Req>("ContainerExec", 20, 90); }));
  // The "q" is kept for last because the fake ends the command when it sees one, with exit code 7,
  // which must come through as the client's status in terminal mode too.
  tmux_.Run({"send-keys", "-t", "main", "-l", "q"});
  ASSERT_TRUE(Eventually([&] { return !Status().empty(); })) << tmux_.Pane();
  EXPECT_EQ(Status(), "exit=7\n");
}

}  // namespace
}  // namespace ow::testing
