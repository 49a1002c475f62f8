// The built agent as its operators and peers see it: start-up, mutual TLS,
// HTTP probes and metrics, and a clean stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "internal/app/health/health.grpc.pb.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "pkg/mtls/mtls.h"
#include "tests/support/agent_process.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"

// Each test launches an agent process from a YAML text and judges it by exit code, output streams,
// ports, gRPC statuses, HTTP replies and exported spans. The cluster tests share a fixture that
// makes TLS files and reserves two ports, then builds the YAML from them. The tracing tests add a
// Python child that decodes the agent's spans. Order matters throughout: a test waits for a port
// before dialling it, fetches metrics while the agent runs, and reads the complete log and the
// span batch after stopping it.
extern char** environ;

namespace ow::testing {
namespace {

// The program runs in a network namespace of its own: the agent's ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

using namespace std::chrono_literals;
namespace gen = ::orbweave::api::v1;

// The result of one GET. A status of 0 means that no usable reply arrived, because the connection
// failed or the text was too short to hold a status line, so it can't be confused with a real code
// such as 404.
struct HttpReply {
  int status = 0;
  std::string body;
};

// A health Check on `channel` within 10 s, continuing the trace `trace_id` when given.
grpc::Status HealthCheck(const std::shared_ptr<grpc::Channel>& channel,
                         grpc::health::v1::HealthCheckResponse* reply = nullptr,
                         const char* trace_id = nullptr) {
  // The stub and the context are made anew for each call, since a ClientContext serves a single
  // RPC. The deadline turns a server that accepts but never answers into a DEADLINE_EXCEEDED
  // status instead of a hung test.
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  if (trace_id != nullptr) ctx.AddMetadata("uber-trace-id", trace_id);
  grpc::health::v1::HealthCheckResponse ignored;
  // Check needs somewhere to put its reply, so callers that care about the status alone get the
  // local message.
  return stub->Check(&ctx, grpc::health::v1::HealthCheckRequest(), reply ? reply : &ignored);
}

// A plain HTTP/1.1 GET on 127.0.0.1.
HttpReply HttpGet(int port, const std::string& target) {
  HttpReply reply;
  int fd = DialLoopback(port);
  if (fd < 0) return reply;
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The result is dropped on purpose: if the write fails, no reply text follows and the status
  // stays 0, which the caller's expectation then catches.
  [[maybe_unused]] auto w = write(fd, req.data(), req.size());
  std::string text;
  char buf[4096];
  // Reading goes on until the server closes, so the "Connection: close" header in the request is
  // what ends this loop. With a keep-alive request it would block after the body.
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  // In "HTTP/1.1 200 OK" the version and the blank take nine characters, so the code sits at
  // offsets 9 to 11. The length check keeps the substr and the conversion away from an empty or
  // cut-off reply.
  if (text.size() > 12) reply.status = std::stoi(text.substr(9, 3));
  if (auto p = text.find("\r\n\r\n"); p != std::string::npos) reply.body = text.substr(p + 4);
  // Chunked bodies: keep the payload lines only.
  if (text.find("Transfer-Encoding: chunked") != std::string::npos) {
    // Each round takes one chunk: a hexadecimal length, CRLF, the payload, CRLF. For
    // "2\r\nOK\r\n0\r\n\r\n" the first eol is 1 and len is 2, so "OK" is kept and the rest starts
    // at 1+2+2+2 = 7. There the length 0 ends the loop. The payload is cut by length, so line
    // breaks inside it survive.
    std::string body, rest = reply.body;
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      if (eol == std::string::npos) break;
      size_t len = std::stoul(rest.substr(0, eol), nullptr, 16);
      if (len == 0) break;
      body += rest.substr(eol + 2, len);
      rest = rest.substr(eol + 2 + len + 2);
    }
    reply.body = body;
  }
  return reply;
}

// Holds 127.0.0.1:port with a listener of the test's own (beside the port's reservation).
int HoldPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // The option has to be set before bind, which is where the kernel looks at it. The returned
  // descriptor belongs to the caller, who closes it once the agent has been seen to fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = LoopbackAddress(port);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
  EXPECT_EQ(listen(fd, 1), 0) << strerror(errno);
  return fd;
}

// A call the compute service does not implement yet.
grpc::Status BootstrapInfo(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = gen::VuzuvivozService::NewStub(channel);
  grpc::ClientContext ctx;
  // As in HealthCheck, the deadline bounds a call that is never answered. The reply is discarded
  // because the tests look at the status alone.
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  gen::BootstrapInfoResponse reply;
  return stub->BootstrapInfo(&ctx, google::protobuf::Empty(), &reply);
}

// Sets the two fields the tests vary and leaves the rest at their defaults; TracedOptions adds the
// environment afterwards.
AgentOptions Options(std::string yaml, std::vector<std::string> args = {}) {
  AgentOptions o;
  o.config_yaml = std::move(yaml);
  o.args = std::move(args);
  return o;
}

// Counts occurrences of the needle, so two hits on one line count twice. With "\n" as the needle
// it gives the number of finished lines: "a\nb\n" yields 2, and "a\nb" yields 1.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The state directory is already there when the configuration fails to load, private to its owner,
// while the configuration directory must not appear as a side effect of the failed start.
TEST(Agent, WithoutAConfigurationFileStopsAtOnce) {
  AgentProcess agent({});
  EXPECT_EQ(agent.Wait(20s), 1);
  const std::string err = agent.Stderr();
  EXPECT_NE(err.find("unable to initialize configurations : "), std::string::npos) << err;
  // One newline in all of stderr means the failure is a single line, with no usage text or second
  // message around it.
  EXPECT_EQ(CountLines(err, "\n"), 1) << err;
  EXPECT_EQ(FileMode(agent.VarLib() + "/orbweave"), 0700);
  EXPECT_FALSE(std::filesystem::exists(agent.ConfigDir()));
}

TEST(Agent, InitIsRefused) {
  AgentProcess agent(Options("standalone: true\n", {"init"}));
  EXPECT_EQ(agent.Wait(20s), 1);
  EXPECT_EQ(CountLines(agent.Stderr(), "\n"), 1);
  // Unlike a start that fails on its configuration, a refused init leaves no state directory
  // behind, so the refusal has to come before that directory is made.
  EXPECT_FALSE(std::filesystem::exists(agent.VarLib() + "/orbweave"));
}

TEST(Agent, VersionFlagPrintsTheLinkedVersionLine) {
  for (const char* flag : {"--version", "-v"}) {
    SCOPED_TRACE(flag);
    AgentProcess agent(Options("", {flag}));
    EXPECT_EQ(agent.Wait(20s), 0);
    // OW_VERSION_TEXT is joined to the newline by literal concatenation, so the macro must expand
    // to a string literal. The match is exact: extra output on either stream fails the test.
    EXPECT_EQ(agent.Stdout(), OW_VERSION_TEXT "\n");
    EXPECT_EQ(agent.Stderr(), "");
  }
}

// Standalone mode listens on the fixed ports 7331 and 7332.
TEST(Agent, StandaloneServesMutualTLSOnly) {
  AgentProcess agent(Options("standalone: true\n"));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForPort(7332, 20s)) << agent.Stderr();
  const std::string dir = agent.ConfigDir();
  // The certificate files can be checked and read here because both ports already answer; before
  // that the agent may still be writing them.
  for (const char* f : {"ca-cert.pem", "server-cert.pem", "server-key.pem"}) {
    EXPECT_EQ(FileMode(dir + "/" + f), 0600) << f;
  }
  const std::string ca = ReadFile(dir + "/ca-cert.pem");
  const std::string cert = ReadFile(dir + "/server-cert.pem");
  const std::string key = ReadFile(dir + "/server-key.pem");

  // The client presents the agent's own server certificate, so in standalone mode whoever can read
  // the agent's files can call it. That is why the 0600 modes above matter.
  auto status = BootstrapInfo(MutualTLSChannel(7331, ca, cert, key));
  EXPECT_TRUE(status.ok()) << status.error_message();

  // Without a client certificate the handshake is refused.
  auto refused = BootstrapInfo(MutualTLSChannel(7331, ca, "", ""));
  // gRPC reports a connection that can't be established as UNAVAILABLE. An agent that merely
  // stayed silent would give DEADLINE_EXCEEDED and fail this check.
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();

  // TLS 1.2 is refused, TLS 1.3 with a certificate is not.
  TempDir tmp;
  tmp.WriteFile("cert.pem", cert);
  tmp.WriteFile("key.pem", key);
  tmp.WriteFile("ca.pem", ca);
  // Both runs share this command and differ in the version flag alone, so the TLS 1.3 success
  // shows that the TLS 1.2 failure isn't due to a bad path or certificate. The h2 ALPN offer is
  // what a gRPC server expects of its clients, and -verify_return_error makes a server certificate
  // that doesn't verify count as a failure.
  const std::vector<std::string> s_client{"/usr/bin/openssl",
                                          "s_client",
                                          "-connect",
                                          "127.0.0.1:7331",
                                          "-cert",
                                          tmp / "cert.pem",
                                          "-key",
                                          tmp / "key.pem",
                                          "-CAfile",
                                          tmp / "ca.pem",
                                          "-verify_return_error",
                                          "-alpn",
                                          "h2"};
  auto tls12 = s_client;
  tls12.push_back("-tls1_2");
  EXPECT_NE(RunProgram(tls12).status, 0);
  auto tls13 = s_client;
  tls13.push_back("-tls1_3");
  EXPECT_EQ(RunProgram(tls13).status, 0);

  // No health or metric service in standalone mode.
  EXPECT_EQ(HttpGet(7332, "/health/liveness").status, 404);
  EXPECT_EQ(HttpGet(7332, "/metrics").status, 404);

  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// GoogleTest builds a fresh fixture for each test, so every test gets its own certificates and its
// own pair of ports.
class ClusterAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = MakeTLSMaterial(tls_.Path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with empty
    // certificates.
    ASSERT_FALSE(tls.ca.empty());
    ca_ = tls.ca;
    cert_ = tls.cert;
    key_ = tls.key;
  }

  // The ports are read at the moment of the call, which lets a test change grpc_port_ or
  // http_port_ and get a matching file. The extra text is appended at column 0 after the services
  // block, so it must start with a top-level key and can't extend a section above it.
  std::string Config(const std::string& extra = "") const {
    return "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port_) +
           "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port_) +
           "\nauthentication:\n  tls:\n    enabled: true\n    cacert: " + tls_ / "ca.pem" +
           "\n    certificate: " + tls_ / "cert.pem" + "\n    key: " + tls_ / "key.pem" +
           "\nservices:\n  health:\n    enabled: true\n  metric:\n    enabled: true\n"
           "  compute:\n    enabled: true\n  image:\n    enabled: true\n" +
           extra;
  }

  TempDir tls_;
  std::string ca_, cert_, key_;
  // The reservations must be declared before the port numbers, because members are initialised in
  // declaration order and the initialisers below call Port() on them. They stay alive as long as
  // the fixture.
  ReservedPort grpc_reserved_, http_reserved_;
  int grpc_port_ = grpc_reserved_.Port(), http_port_ = http_reserved_.Port();
};

TEST_F(ClusterAgent, ServesHealthMetricsAndThePlaceholders) {
  AgentProcess agent(Options(Config()));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForPort(http_port_, 20s)) << agent.Stderr();
  auto channel = MutualTLSChannel(grpc_port_, ca_, cert_, key_);
  {
    grpc::health::v1::HealthCheckResponse reply;
    auto status = HealthCheck(channel, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  }
  EXPECT_EQ(HttpGet(http_port_, "/health/liveness").body, "OK");
  EXPECT_EQ(HttpGet(http_port_, "/health/readiness").status, 200);
  EXPECT_EQ(HttpGet(http_port_, "/health/consul?service=orbweave-").status, 200);
  // Without a service parameter the name compared is empty, which is why the expected text has two
  // blanks before "!=".
  auto consul = HttpGet(http_port_, "/health/consul");
  EXPECT_EQ(consul.status, 400);
  EXPECT_EQ(consul.body, "Service Name Mismatch:  != orbweave-");

  // BootstrapInfo is refused outside standalone mode.
  const std::string bootstrap_refused =
      "grpc_server_handled_total{grpc_code=\"Unknown\",grpc_method=\"BootstrapInfo\","
      "grpc_service=\"orbweave.api.v1.VuzuvivozService\",grpc_type=\"unary\"} ";
  // The searched text ends in a blank so that the counter's value can be appended. Finding it with
  // 0 before any call shows that the series exists from the start, and the same text with 1 after
  // the refused call shows that this call was counted.
  const std::string before = HttpGet(http_port_, "/metrics").body;
  EXPECT_NE(before.find(bootstrap_refused + "0"), std::string::npos) << before.substr(0, 2000);
  EXPECT_NE(before.find("grpc_server_handled_total{grpc_code=\"DataLoss\",grpc_method="
                        "\"ImagePullStatus\",grpc_service=\"orbweave.api.v1.ImageService\","
                        "grpc_type=\"unary\"} 0"),
            std::string::npos);

  auto status = BootstrapInfo(channel);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "bootstrap is only available in standalone mode");
  const std::string after = HttpGet(http_port_, "/metrics").body;
  EXPECT_NE(after.find(bootstrap_refused + "1"), std::string::npos);
  EXPECT_NE(after.find("orbweave_method_calls{arity=\"unary\",authed=\"false\",error=\"true\","
                       "method=\"/orbweave.api.v1.VuzuvivozService/BootstrapInfo\",realm=\"\"} 1"),
            std::string::npos);

  EXPECT_EQ(agent.Stop(SIGTERM), 0);
  // The log is read after the stop, so late lines are in it. The successful health check made
  // earlier adds no such line: the total of one is the refused BootstrapInfo call.
  const std::string log = agent.Stderr();
  EXPECT_EQ(CountLines(log, "finished unary call with code"), 1) << log;
  EXPECT_EQ(CountLines(log, "\"msg\":\"finished unary call with code Unknown\""), 1) << log;
  EXPECT_NE(log.find("\"msg\":\"Stopping server\",\"signal\":\"terminated\""), std::string::npos);
}

// A Jaeger agent stand-in decoding with Apache Thrift's own Python protocols.
// The HTTP client and netlink libraries are opened on first use: an agent that has pulled no
// image and asked no route has neither mapped, however long it has served.
TEST_F(ClusterAgent, ServesWithoutMappingTheLibrariesOnlyAPullOrARouteNeeds) {
  AgentProcess agent(Options(Config()));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  grpc::health::v1::HealthCheckResponse reply;
  auto status = HealthCheck(MutualTLSChannel(grpc_port_, ca_, cert_, key_), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The mappings must be read while the process lives. Finding libgrpc first proves that the file
  // was read and that shared libraries show up in it; otherwise the absence of the two others
  // would prove nothing.
  const std::string maps = ReadFile("/proc/" + std::to_string(agent.Pid()) + "/maps");
  ASSERT_NE(maps.find("libgrpc"), std::string::npos) << maps;
  for (const char* library : {"libcurl.so", "libnl-3.so"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

class JaegerPeer {
 public:
  JaegerPeer() {
    out_path_ = dir_ / "peer.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const char* argv[] = {OW_TRACING_PYTHON3, OW_TRACING_PEER, "udp", OW_TRACING_GEN_PY, nullptr};
    if (posix_spawn(&pid_, OW_TRACING_PYTHON3, &actions, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
      // The pid isn't defined after a failed spawn. Resetting it keeps the destructor from
      // signalling a stranger, and a kill with -1 would reach every process the test may signal,
      // hence the check for a positive pid there.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~JaegerPeer() {
    if (pid_ > 0) {
      // Killing and then reaping leaves no zombie, and the child is gone before dir_, destroyed
      // after this body, goes with its output file.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The n-th line of the peer's output, polled until the deadline.
  std::optional<std::string> Line(size_t n, std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    Eventually(
        [&] {
          std::stringstream lines(ReadFile(out_path_));
          std::string line;
          for (size_t i = 0; std::getline(lines, line); ++i) {
            if (i == n && !lines.eof()) found = line;
          }
          return found.has_value();
        },
        timeout);
    return found;
  }

 private:
  TempDir dir_;
  std::string out_path_;
  pid_t pid_ = -1;
};

// An agent of `config` that reports its spans to `peer` (flushed only when a batch is full or
// the agent stops); none when the peer's decoder did not start.
std::optional<AgentOptions> TracedOptions(JaegerPeer& peer, const std::string& config) {
  auto port_line = peer.Line(0, 30s);
  // The line has the form "port 40000", and substr(5) below leaves the number. The wait also
  // guarantees that the decoder has announced its port before the agent gets the address.
  if (!port_line || !port_line->starts_with("port ")) return std::nullopt;
  AgentOptions options = Options(config);
  options.env = {{"JAEGER_AGENT_HOST", "127.0.0.1"},
                 {"JAEGER_AGENT_PORT", port_line->substr(5)},
                 {"JAEGER_REPORTER_FLUSH_INTERVAL", "1h"}};
  return options;
}

TEST_F(ClusterAgent, TracesCallsAndNamesThemInErrors) {
  JaegerPeer peer;
  auto options = TracedOptions(peer, Config("jaeger:\n  service:\n    name: test-node\n"));
  ASSERT_TRUE(options) << "no Thrift decoder";
  options->env["OW_SERVICES_API_ENABLED"] = "true";
  AgentProcess agent(*options);
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  auto channel = MutualTLSChannel(grpc_port_, ca_, cert_, key_);
  // The caller's trace is continued.
  ASSERT_TRUE(HealthCheck(channel, nullptr, "0000000000000abc:0000000000000def:0:1").ok());
  auto status = BootstrapInfo(channel);
  const std::string prefix = "bootstrap is only available in standalone mode (correlation id: ";
  ASSERT_TRUE(status.error_message().starts_with(prefix)) << status.error_message();
  // The message closes with a parenthesis after the identifier, so the length leaves out the
  // prefix and that last character: "... (correlation id: a:b:c:1)" gives "a:b:c:1".
  const std::string id = status.error_message().substr(
      prefix.size(), status.error_message().size() - prefix.size() - 1);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}:[0-9a-f]{16}:[0-9a-f]{16}:[0-9a-f]+")))
      << id;
  EXPECT_EQ(agent.Stop(SIGTERM), 0);
  // The call's log line carries the same id.
  EXPECT_NE(agent.Stderr().find("\"trace\":\"" + id + "\""), std::string::npos) << agent.Stderr();

  // Closing the tracer at stop sent the queued spans.
  auto batch_line = peer.Line(1, 30s);
  ASSERT_TRUE(batch_line);
  auto batch = nlohmann::json::parse(*batch_line)["batch"];
  EXPECT_EQ(batch["process"]["serviceName"], "test-node");
  // A missing tag comes back as JSON null, so is_null() below means that the span carries no error
  // tag, as opposed to one set to false.
  auto tag = [](const nlohmann::json& span, const std::string& key) -> nlohmann::json {
    for (const auto& t : span["tags"]) {
      if (t["key"] == key) return t["value"];
    }
    return nullptr;
  };
  // The expectations inside the loop run only for spans that are present. These flags make the
  // test fail when a span is missing, and no order within the batch is assumed.
  bool saw_check = false, saw_error = false;
  for (const auto& span : batch["spans"]) {
    if (span["operationName"] == "/grpc.health.v1.Health/Check") {
      saw_check = true;
      // The header sent with the health check has the caller's trace id first and the caller's
      // span id second. The server's span must keep the first, 0xabc, and have the second, 0xdef,
      // as its parent.
      EXPECT_EQ(span["traceIdLow"], 0xabc);
      EXPECT_EQ(span["parentSpanId"], 0xdef);
      EXPECT_EQ(tag(span, "component"), "gRPC");
      EXPECT_EQ(tag(span, "span.kind"), "server");
      EXPECT_TRUE(tag(span, "error").is_null());
    }
    if (span["operationName"] == "/orbweave.api.v1.VuzuvivozService/BootstrapInfo") {
      saw_error = true;
      EXPECT_EQ(tag(span, "error"), true);
    }
  }
  EXPECT_TRUE(saw_check) << *batch_line;
  EXPECT_TRUE(saw_error) << *batch_line;
}

// An exec's spec for crun with `args` as its process, in the node's network namespace.
std::string ContainerSpec(const std::vector<std::string>& args) {
  nlohmann::json spec = CrunSpec(args);
  // The namespace list is rebuilt without its network entry. By the OCI runtime rules a namespace
  // type that isn't listed is inherited, so the container shares the runtime's network.
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& n : spec["linux"]["namespaces"]) {
    if (n["type"] != "network") kept.push_back(n);
  }
  spec["linux"]["namespaces"] = kept;
  spec["annotations"]["com.tavrex.orbweave.stop.timeout"] = "1";
  return spec.dump();
}

// A bidirectional stream served on the callback API runs through the same server steps as
// every other call: exec's spans, counters, call logger and failure log line.
TEST_F(ClusterAgent, ExecRunsThroughTheServerSteps) {
  OW_REQUIRE_ROOT("containers need root");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
  OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
  TempDir images;
  auto image = ocibundle::testing::MakeImage(images / "work", images / "busybox.sif");
  ASSERT_TRUE(image) << image.error().Text();
  JaegerPeer peer;
  auto options = TracedOptions(peer, Config("jaeger:\n  service:\n    name: test-node\n"));
  ASSERT_TRUE(options) << "no Thrift decoder";
  AgentProcess agent(*options);
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForPort(http_port_, 20s)) << agent.Stderr();
  auto stub = gen::VuzuvivozService::NewStub(MutualTLSChannel(grpc_port_, ca_, cert_, key_));
  // The context is taken by reference since it can't be copied. Every RPC below, each poll
  // included, builds its own context because one can't be reused.
  auto deadline = [](grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  };

  std::string id;
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    gen::LeaseGrantRequest r;
    r.set_ttl(600);
    gen::LeaseIDResponse reply;
    ASSERT_TRUE(stub->LeaseGrant(&ctx, r, &reply).ok());
    // The lease's identifier also names the container: the state query and the execs below pass
    // this same id, and the id in the ContainerRun reply isn't needed.
    id = reply.id();
  }
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    gen::ContainerCreateRequest r;
    r.set_lease_id(id);
    r.mutable_image()->set_path(images / "busybox.sif");
    r.set_oci_spec(ContainerSpec({"/bin/busybox", "sleep", "1000"}));
    gen::ContainerIDResponse reply;
    auto s = stub->ContainerRun(&ctx, r, &reply);
    ASSERT_TRUE(s.ok()) << s.error_message() << agent.Stderr();
  }
  // An exec needs a running container, so the test polls the state first. A failed query counts as
  // not yet running and is tried again.
  ASSERT_TRUE(Eventually([&] {
    grpc::ClientContext ctx;
    deadline(ctx);
    gen::ContainerStateRequest r;
    r.set_id(id);
    gen::ContainerStateResponse reply;
    return stub->ContainerState(&ctx, r, &reply).ok() &&
           reply.status() == gen::CONTAINER_STATUS_RUNNING;
  }));
  // The client keeps its sending side open until the call has ended.
  auto exec = [&](const std::string& script, std::vector<int>& codes) {
    grpc::ClientContext ctx;
    deadline(ctx);
    auto stream = stub->ContainerExec(&ctx);
    gen::ContainerExecRequest first;
    first.set_id(id);
    first.set_command("/bin/sh");
    first.add_arguments("-c");
    first.add_arguments(script);
    stream->Write(first);
    gen::ContainerExecResponse m;
    // Reading until the stream ends comes before Finish, which delivers the final status once no
    // messages are left. Exit codes are collected in a list so that a repeated one would show up
    // too.
    while (stream->Read(&m)) {
      if (m.has_exit_code()) codes.push_back(m.exit_code());
    }
    return stream->Finish();
  };
  std::vector<int> codes;
  // A non-zero exit is a result and not an error: the call ends OK and delivers 3 as a message.
  // The second script makes the shell kill itself, which gives no exit code at all and an UNKNOWN
  // status instead.
  auto ok = exec("echo out; exit 3", codes);
  EXPECT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(codes, std::vector<int>{3});
  codes.clear();
  auto killed = exec("kill -9 $$", codes);
  EXPECT_EQ(killed.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(killed.error_message(), "signal: killed");
  EXPECT_TRUE(codes.empty());

  // Counters: two calls started, one handled OK and one Unknown; two messages each way
  // (the first requests; the output and the exit code).
  const std::string metrics = HttpGet(http_port_, "/metrics").body;
  const std::string labels =
      "grpc_method=\"ContainerExec\",grpc_service=\"orbweave.api.v1.VuzuvivozService\","
      "grpc_type=\"bidi_stream\"";
  // All entries of the braced list must have the same type for the loop to deduce it. The first
  // six become std::string by concatenation; the last two are plain literals and need the explicit
  // conversion.
  for (const std::string& line :
       {"grpc_server_started_total{" + labels + "} 2",
        "grpc_server_handled_total{grpc_code=\"OK\"," + labels + "} 1",
        "grpc_server_handled_total{grpc_code=\"Unknown\"," + labels + "} 1",
        "grpc_server_msg_received_total{" + labels + "} 2",
        "grpc_server_msg_sent_total{" + labels + "} 2",
        "grpc_server_handling_seconds_count{" + labels + "} 2",
        std::string("orbweave_method_calls{arity=\"stream\",authed=\"false\",error=\"false\","
                    "method=\"/orbweave.api.v1.VuzuvivozService/ContainerExec\",realm=\"\"} 1"),
        std::string("orbweave_method_calls{arity=\"stream\",authed=\"false\",error=\"true\","
                    "method=\"/orbweave.api.v1.VuzuvivozService/ContainerExec\",realm=\"\"} 1")}) {
    // The newlines on both sides demand the whole line, so an expected value of 2 can't be
    // satisfied by 20.
    EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line;
  }

  EXPECT_EQ(agent.Stop(SIGTERM, 120s), 0) << agent.Stderr();
  // Log lines: the handler logs through the call's logger (its fields and its span), and the
  // failed call is logged once by the logging step.
  const std::string log = agent.Stderr();
  std::vector<std::string> executing, finished;
  std::stringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"msg\":\"Executing container process\"") != std::string::npos) {
      executing.push_back(line);
    }
    if (line.find("finished streaming call with code") != std::string::npos &&
        line.find("\"grpc.method\":\"ContainerExec\"") != std::string::npos) {
      finished.push_back(line);
    }
  }
  ASSERT_EQ(executing.size(), 2u) << log;
  for (const auto& line : executing) {
    EXPECT_NE(line.find("\"grpc.method\":\"ContainerExec\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"grpc.service\":\"orbweave.api.v1.VuzuvivozService\""), std::string::npos)
        << line;
    EXPECT_NE(line.find("\"trace\":\""), std::string::npos) << line;
  }
  // This has to be a fatal assertion, because the checks below index finished[0]. The single entry
  // also shows that the exec that ended OK produced no such line.
  ASSERT_EQ(finished.size(), 1u) << log;
  EXPECT_NE(finished[0].find("\"msg\":\"finished streaming call with code Unknown\""),
            std::string::npos)
      << finished[0];
  EXPECT_NE(finished[0].find("\"error\":\"signal: killed\""), std::string::npos) << finished[0];

  // Spans: one per exec, the failed one marked.
  auto batch_line = peer.Line(1, 30s);
  ASSERT_TRUE(batch_line);
  auto batch = nlohmann::json::parse(*batch_line)["batch"];
  int spans = 0, failed = 0;
  for (const auto& span : batch["spans"]) {
    if (span["operationName"] != "/orbweave.api.v1.VuzuvivozService/ContainerExec") continue;
    ++spans;
    for (const auto& t : span["tags"]) {
      if (t["key"] == "error" && t["value"] == true) ++failed;
    }
  }
  EXPECT_EQ(spans, 2) << *batch_line;
  EXPECT_EQ(failed, 1) << *batch_line;
}

TEST_F(ClusterAgent, TakenHTTPPortIsReportedWithItsCause) {
  // The listener is held from before the agent starts until its exit has been checked, so the
  // agent's bind must fail.
  auto held = HoldPort(http_port_);
  AgentProcess agent(Options(Config()));
  EXPECT_EQ(agent.Wait(60s), 1);
  const std::string want = "unable to setup listener: 127.0.0.1:" + std::to_string(http_port_) +
                           ": listen tcp 127.0.0.1:" + std::to_string(http_port_) +
                           ": bind: address already in use";
  EXPECT_NE(agent.Stderr().find(want), std::string::npos) << agent.Stderr();
  close(held);
}

TEST_F(ClusterAgent, PortsBeyondTheRangeAreRefused) {
  // The pointer leads to the fixture's own port member, so changing it through the case changes
  // what Config() writes.
  struct Case {
    const char* key;
    int* port;
    int value;
  };
  for (const Case& c : {Case{"grpc", &grpc_port_, 70000}, Case{"http", &http_port_, 70000},
                        Case{"http", &http_port_, -1}}) {
    // The good port is put back as soon as the agent has been given its text. Without that the
    // http cases would start from a wrong gRPC port, and the message checked would be about the
    // wrong listener.
    const int free_port = *c.port;
    *c.port = c.value;
    AgentProcess agent(Options(Config()));
    *c.port = free_port;
    const std::string value = std::to_string(c.value);
    EXPECT_EQ(agent.Wait(60s), 1) << c.key << " " << value;
    const std::string want = "unable to setup listener: 127.0.0.1:" + value +
                             ": listen tcp: address " + value + ": invalid port\n";
    EXPECT_TRUE(agent.Stderr().ends_with(want)) << agent.Stderr();
  }
}

TEST_F(ClusterAgent, StopsAtOnceWithIdleConnectionsOpen) {
  AgentProcess agent(Options(Config()));
  ASSERT_TRUE(agent.WaitForPort(grpc_port_, 60s)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForPort(http_port_, 20s)) << agent.Stderr();
  // A channel that made a call and stays open, a connection that never spoke, and an HTTP
  // keep-alive connection after its answer.
  auto channel = MutualTLSChannel(grpc_port_, ca_, cert_, key_);
  ASSERT_TRUE(HealthCheck(channel).ok());
  const int silent = DialLoopback(grpc_port_);
  const int keep_alive = DialLoopback(http_port_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(keep_alive, 0);
  // HTTP/1.1 keeps a connection open unless told otherwise, so leaving out "Connection: close" is
  // what makes this one idle after its answer. Reading some of the reply first ensures that the
  // request isn't still in progress at the stop.
  const std::string req = "GET /health/liveness HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(keep_alive, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(read(keep_alive, buf, sizeof(buf)), 0);

  // A steady clock is unaffected by changes of the system time. The three connections are closed
  // only after the measurement, so an agent that waited for its peers to hang up would exceed the
  // second.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  close(silent);
  close(keep_alive);
}

// Without any gRPC service the gRPC port still serves, answering every call as unimplemented.
TEST_F(ClusterAgent, ServesWithoutAnyGrpcService) {
  struct Case {
    const char* services;
    int metrics_status;
  };
  for (const Case& c :
       {Case{"services:\n  metric:\n    enabled: true\n", 200}, Case{"services: {}\n", 404}}) {
    // This configuration has no authentication section, which is why the health check below uses
    // an insecure channel. Both cases take the same two ports, so each agent is stopped before the
    // next one starts.
    AgentProcess agent(Options("grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port_) +
                               "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port_) +
                               "\n" + c.services));
    ASSERT_TRUE(agent.WaitForPort(http_port_, 60s)) << agent.Stderr();
    auto metrics = HttpGet(http_port_, "/metrics");
    EXPECT_EQ(metrics.status, c.metrics_status) << c.services;
    if (c.metrics_status == 200) {
      EXPECT_NE(metrics.body.find("# TYPE "), std::string::npos) << metrics.body.substr(0, 500);
    }
    auto status = HealthCheck(grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_),
                                                  grpc::InsecureChannelCredentials()));
    // UNIMPLEMENTED can only come from a server that took the call. With nothing listening on the
    // port the status would be UNAVAILABLE.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
    EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  }
}

}  // namespace
}  // namespace ow::testing
