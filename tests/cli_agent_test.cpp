// The operator's client against the real agent in standalone mode: mutual TLS from the files
// the agent wrote, leases and resources in the JSON form, the output formats, and an agent
// that is down.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"

namespace ow::testing {
namespace {

// The program runs in a network namespace of its own: the agent's fixed ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

using namespace std::chrono_literals;

ProgramResult Client(const std::string& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv{
      "/usr/bin/env", "-u", "OW_GRPC_PROXY", "HOME=" + home, AgentProcess::BinaryPath(), "service"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

std::string FailureText(const ProgramResult& r) {
  std::string text = r.err;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  return text.size() > 20 ? text.substr(20) : text;
}

// The identifier of a printed {"id": ...} reply, or "".
std::string PrintedID(const std::string& out) {
  const std::string head = "{\n  \"id\": \"", tail = "\"\n}\n";
  if (out.size() != head.size() + 36 + tail.size() || out.rfind(head, 0) != 0) return "";
  return out.substr(head.size(), 36);
}

// Standalone mode: the client finds the certificate files the agent wrote and talks to it at
// the default address.
TEST(CliAgent, StandaloneAgentsOwnFilesAndDefaultAddress) {
  AgentOptions options;
  options.config_yaml = "standalone: true\n";
  AgentProcess agent(options);
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  auto r = Client(agent.Home(), {"lease", "grant"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("without TLS"), std::string::npos) << r.err;
  // The agent's own answer: the call went through mutual TLS.
  EXPECT_EQ(FailureText(r),
            "rpc error: code = Unknown desc = running in standalone mode: lease grant is not "
            "supported");
  EXPECT_EQ(r.out, "");

  // The certificate files without the key: refused before any call.
  TempDir partial;
  const std::string dir = partial / ".config/orbweave-agent";
  for (const char* f : {"ca-cert.pem", "server-cert.pem"}) {
    partial.WriteFile(std::string(".config/orbweave-agent/") + f,
                      ReadFile(agent.ConfigDir() + "/" + f), 0600);
  }
  r = Client(partial.Path(), {"lease", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r), "unable to get grpc client credentials: while opening key file " + dir +
                                "/server-key.pem: open " + dir +
                                "/server-key.pem: no such file or directory");

  // Without a CA file the client says it goes plaintext; the agent refuses that.
  TempDir empty;
  r = Client(empty.Path(), {"lease", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("connecting to the agent without TLS"), std::string::npos) << r.err;
  EXPECT_EQ(FailureText(r).rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.err;

  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  r = Client(agent.Home(), {"lease", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r).rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.err;
}

// The compute service in cluster mode without gossip, its TLS files given in the configuration;
// the client holds the same files in its configuration directory.
TEST(CliAgent, LeasesResourcesAndFormats) {
  TempDir tls_dir, home;
  TLSMaterial tls = MakeTLSMaterial(tls_dir.Path());
  home.WriteFile(".config/orbweave-agent/ca-cert.pem", tls.ca, 0600);
  home.WriteFile(".config/orbweave-agent/server-cert.pem", tls.cert, 0600);
  home.WriteFile(".config/orbweave-agent/server-key.pem", tls.key, 0600);
  ReservedPort grpc_port, http_port;
  AgentOptions options;
  options.config_yaml = "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port.Port()) +
                        "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port.Port()) +
                        "\nauthentication:\n  tls:\n    enabled: true\n    cacert: " + tls.ca_path +
                        "\n    certificate: " + tls.cert_path + "\n    key: " + tls.key_path +
                        "\nservices:\n  compute:\n    enabled: true\n";
  AgentProcess agent(options);
  ASSERT_TRUE(agent.WaitForPort(grpc_port.Port(), 60s)) << agent.Stderr();
  const std::string address = "localhost:" + std::to_string(grpc_port.Port());
  const auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--vuzuvivoz", address});
    return Client(home.Path(), args);
  };

  // The grant defaults reach the agent: 1 core, 1 GiB, one hour.
  auto r = client({"lease", "grant"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("without TLS"), std::string::npos) << r.err;
  const std::string id = PrintedID(r.out);
  ASSERT_FALSE(id.empty()) << r.out;

  r = client({"lease", "show", "--id", id});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"id\": \"" + id + "\",\n  \"ttl\": 3", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"cores\": 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"bytes\": 1073741824\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("  },\n  \"Group\": null\n}\n")) << r.out;

  // Local refusals make no call: still one lease.
  for (auto flags : std::vector<std::vector<std::string>>{
           {"--ttl", "0"}, {"--group", "--group-id", "x"}, {"--devices", "gpu"}}) {
    flags.insert(flags.begin(), {"lease", "grant"});
    r = client(flags);
    EXPECT_EQ(r.status, 1);
  }

  // A table answers after the call: the lease exists although nothing was printed.
  r = client({"--format", "table", "lease", "grant", "--ttl", "-1", "--memory", "16"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r), "not yet implemented");
  EXPECT_EQ(r.out, "");
  r = client({"--format", "yaml", "lease", "grant"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r), "invalid format: yaml");

  r = client({"lease", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"leases\": [\n    {\n      \"id\": \"", 0), 0u) << r.out;
  size_t leases = 0;
  for (size_t p = r.out.find("\"Group\": null"); p != std::string::npos;
       p = r.out.find("\"Group\": null", p + 1)) {
    ++leases;
  }
  EXPECT_EQ(leases, 2u) << r.out;
  EXPECT_NE(r.out.find("\"ttl\": -"), std::string::npos) << r.out;  // never expires
  EXPECT_NE(r.out.find("\"bytes\": 16777216"), std::string::npos) << r.out;

  r = client({"lease", "revoke", "--id", id});
  EXPECT_EQ(r.out, "{\n  \"id\": \"" + id + "\"\n}\n");
  r = client({"lease", "show", "--id", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FailureText(r), "rpc error: code = Unknown desc = lease not found: " + id);

  r = client({"resource", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"total\": {\n    \"cpu\": {\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n  \"node\": {\n"), std::string::npos) << r.out;

  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

}  // namespace
}  // namespace ow::testing
