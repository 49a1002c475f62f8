// The operator's client against the real agent in standalone mode: mutual TLS from the files
// the agent wrote, leases and resources in the JSON form, the output formats, and an agent
// that is down.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/ocibundle_testing.h"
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

// A list larger than grpc's 4 MiB default goes through: containers whose annotations are each
// within the 256 KiB bound. A client configured for less gets the transport's refusal.
TEST(CliAgent, ContainerListPastFourMiB) {
  OW_REQUIRE_ROOT("needs root: containers");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
  OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
  TempDir dir;
  ASSERT_TRUE(ocibundle::testing::MakeImage(dir / "work", dir / "busybox.sif"));
  AgentOptions options;
  options.config_yaml =
      "standalone: true\nservices:\n  compute:\n    directory: " + (dir / "compute") + "\n";
  options.made_under = {dir.Path()};
  AgentProcess agent(options);
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  const std::string conf = agent.ConfigDir();
  auto stub = orbweave::api::v1::VuzuvivozService::NewStub(
      MutualTLSChannel(7331, ReadFile(conf + "/ca-cert.pem"), ReadFile(conf + "/server-cert.pem"),
                       ReadFile(conf + "/server-key.pem")));
  constexpr int kContainers = 20;
  const std::string value(250 << 10, 'v');
  std::vector<std::string> ids;
  for (int i = 0; i < kContainers; ++i) {
    const std::string id = "big-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    nlohmann::json spec = CrunSpec({"/bin/busybox", "sleep", "1000"});
    spec["annotations"]["big"] = value;
    // Created, never started: the stop at the end kills them at once.
    spec["annotations"]["com.tavrex.orbweave.stop.timeout"] = "1";
    orbweave::api::v1::ContainerCreateRequest request;
    request.set_lease_id(id);
    request.mutable_image()->set_path(dir / "busybox.sif");
    request.set_oci_spec(spec.dump());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    orbweave::api::v1::ContainerIDResponse reply;
    auto status = stub->ContainerCreate(&ctx, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message() << agent.Stderr();
    ids.push_back(id);
  }

  struct Case {
    const char* name;
    std::string client_config;  // the client's configuration file; none when empty
    bool works;
  };
  for (const Case& c :
       {Case{"default limit", "", true},
        Case{"client limit of 1 MiB", "grpc:\n  max-reply-size: 1048576\n", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    if (!c.client_config.empty()) {
      args = {"--vuzuvivoz-config", dir.WriteFile("client.yaml", c.client_config)};
    }
    args.insert(args.end(), {"container", "list"});
    auto r = Client(agent.Home(), args);
    if (c.works) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_GT(r.out.size(), size_t(kContainers) * value.size());
      for (const auto& id : ids) EXPECT_NE(r.out.find("\"" + id + "\""), std::string::npos) << id;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(FailureText(r).rfind("rpc error: code = ResourceExhausted desc = Received message "
                                     "larger than max (",
                                     0),
                0u)
          << r.err;
    }
  }
  // The standalone agent's stop deletes every container it made.
  EXPECT_EQ(agent.Stop(SIGTERM, 120s), 0) << agent.Stderr();
}

}  // namespace
}  // namespace ow::testing
