/*
 * Checks, over real loopback gRPC connections, how service implementations are registered and
 * served. One fixture starts a server whose bases implement nothing and expects UNIMPLEMENTED with
 * the method's name, from generated stubs and from a Python client. A second server puts an
 * implementation with echoing handlers behind recording interceptors, so a call passes client,
 * step and handler, and the record is compared at the end. The method tables are compared with the
 * schema without a server. A registrar owns the service objects, so it has to outlive the server
 * built from them.
 */
#include "pkg/api/v1/service_bases.h"

#include "pkg/api/v1/image.grpc.pb.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/generic/generic_stub.h>

#include "tests/support/testing.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the Python
// child inherits the test's environment.
extern char** environ;

namespace ow::api::v1 {
namespace {

// A registrar over a plain grpc++ server with optional steps.
class TestRegistrar : public ServiceRegistrar {
 public:
  void RegisterService(std::unique_ptr<grpc::Service> service,
                       std::vector<MethodInfo> methods) override {
    // Names are appended across services, so an index into `registered` depends on the order in
    // which the services were registered.
    for (auto& m : methods) registered.push_back(m.full_method);
    services.push_back(std::move(service));
  }
  UnaryServerInterceptor UnaryInterceptor() const override { return unary; }
  StreamServerInterceptor StreamInterceptor() const override { return stream; }

  // The builder gets only raw pointers to these, so they must stay alive until the server is gone.
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::vector<std::string> registered;
  // Both steps stay empty unless a test assigns them; the fixture below serves without any.
  UnaryServerInterceptor unary;
  StreamServerInterceptor stream;
};

class ServedBases : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void Start() {
    RegisterVuzuvivozServiceServer(registrar_, &vuzuvivoz_);
    RegisterImageServiceServer(registrar_, &image_);
    grpc::ServerBuilder builder;
    // Port 0 lets the kernel pick a free port, so parallel test runs do not collide. The chosen
    // number is written to `port_` by BuildAndStart, which is why the channel is created only
    // afterwards.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (auto& s : registrar_.services) builder.RegisterService(s.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  int port_ = 0;
  TestRegistrar registrar_;
  UnimplementedVuzuvivozServiceServer vuzuvivoz_;
  UnimplementedImageServiceServer image_;
  // Declared after the registrar and the implementations: members are destroyed in reverse order,
  // so the server goes before the objects it calls into.
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServedBases, UnaryCallsAnswerUnimplementedWithTheirName) {
  auto stub = gen::VuzuvivozService::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    gen::LeaseIDResponse reply;
    auto status = stub->LeaseGrant(&ctx, gen::LeaseGrantRequest(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method LeaseGrant not implemented");
  }
  {
    grpc::ClientContext ctx;
    gen::BootstrapInfoResponse reply;
    auto status = stub->BootstrapInfo(&ctx, google::protobuf::Empty(), &reply);
    EXPECT_EQ(status.error_message(), "method BootstrapInfo not implemented");
  }
  auto images = gen::ImageService::NewStub(channel_);
  grpc::ClientContext ctx;
  gen::ImagePullStatusResponse reply;
  auto status = images->ImagePullStatus(&ctx, gen::ImagePullStatusRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method ImagePullStatus not implemented");
}

TEST_F(ServedBases, StreamsAnswerUnimplementedWithTheirName) {
  auto stub = gen::VuzuvivozService::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    auto reader = stub->ContainerLog(&ctx, gen::ContainerLogRequest());
    gen::ContainerLogResponse reply;
    // No message comes before the status, so the first Read already fails; Finish then yields the
    // status.
    EXPECT_FALSE(reader->Read(&reply));
    auto status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method ContainerLog not implemented");
  }
  grpc::ClientContext ctx;
  auto stream = stub->ContainerPortForward(&ctx);
  // Half-closes without having sent a message, so the answer cannot depend on the content of a
  // first one.
  stream->WritesDone();
  gen::ContainerPortForwardResponse reply;
  EXPECT_FALSE(stream->Read(&reply));
  auto status = stream->Finish();
  EXPECT_EQ(status.error_message(), "method ContainerPortForward not implemented");
}

TEST_F(ServedBases, RegistersEveryMethodInSchemaOrder) {
  // BootstrapInfo at index 18 closes the first service's 19 methods and ImagePull at 19 opens the
  // second's, which leaves 6 for images: 19 + 6 = 25. The size is asserted first because the
  // indexing below would otherwise run out of range.
  ASSERT_EQ(registrar_.registered.size(), 25u);
  EXPECT_EQ(registrar_.registered[0], "/orbweave.api.v1.VuzuvivozService/LeaseGrant");
  EXPECT_EQ(registrar_.registered[18], "/orbweave.api.v1.VuzuvivozService/BootstrapInfo");
  EXPECT_EQ(registrar_.registered[19], "/orbweave.api.v1.ImageService/ImagePull");
}

// Flattens each method to one line, so that a mismatch prints readably and one comparison covers
// names, paths, flags and order. A method streaming both ways gives "ContainerPortForward
// /orbweave.api.v1.VuzuvivozService/ContainerPortForward client-stream server-stream".
std::vector<std::string> Described(const std::vector<MethodInfo>& methods) {
  std::vector<std::string> out;
  for (const auto& m : methods) {
    out.push_back(m.name + " " + m.full_method + (m.client_streaming ? " client-stream" : "") +
                  (m.server_streaming ? " server-stream" : ""));
  }
  return out;
}

// The tables the services register from are the schema's methods, in its order.
TEST(ServiceTables, MatchTheSchema) {
  const struct {
    std::string_view service;
    std::vector<MethodInfo> table;
  } kCases[] = {
      {"orbweave.api.v1.VuzuvivozService", VuzuvivozServiceMethods()},
      {"orbweave.api.v1.ImageService", ImageServiceMethods()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.service);
    const auto schema = ServiceMethods(c.service);
    // Two empty lists would compare equal, so an empty schema has to stop the test here.
    ASSERT_FALSE(schema.empty());
    EXPECT_EQ(Described(c.table), Described(schema));
  }
}

// A stream call that answers its first message with the text `answer` takes from it, then ends
// while the client may still send.
template <class Req, class Reply>
class EchoCall final : public CallHandler<Req, Reply> {
 public:
  using Answer = std::function<Reply(const Req&)>;
  explicit EchoCall(Answer answer) : answer_(std::move(answer)) {}
  void OnStart(StreamCall<Reply>& call, Req& first) override {
    // An empty std::function throws when called; a handler made with nullptr ends its call with
    // the not-implemented error instead.
    if (!answer_) {
      call.Finish(Fail(NotImplementedError("echo")));
      return;
    }
    // False means the call is already ending, with its own status, so there is nothing left to
    // finish.
    if (!call.Send(answer_(first))) return;
    // A success sends what is queued first, so the answer reaches the client before the status.
    call.Finish({});
  }

 private:
  Answer answer_;
};

// Makes a fresh handler for each call, owned by that call's reactor; only the limit is shared
// between calls.
class EchoStreams final : public VuzuvivozStreamCalls {
 public:
  std::unique_ptr<CallHandler<gen::ContainerExecRequest, gen::ContainerExecResponse>>
  ContainerExec() override {
    return std::make_unique<EchoCall<gen::ContainerExecRequest, gen::ContainerExecResponse>>(
        nullptr);
  }
  std::unique_ptr<CallHandler<gen::ContainerAttachRequest, gen::ContainerAttachResponse>>
  ContainerAttach() override {
    return std::make_unique<EchoCall<gen::ContainerAttachRequest, gen::ContainerAttachResponse>>(
        nullptr);
  }
  // Answers, then ends its call while the client still sends.
  std::unique_ptr<CallHandler<gen::ContainerPortForwardRequest, gen::ContainerPortForwardResponse>>
  ContainerPortForward() override {
    return std::make_unique<
        EchoCall<gen::ContainerPortForwardRequest, gen::ContainerPortForwardResponse>>(
        [](const gen::ContainerPortForwardRequest& first) {
          gen::ContainerPortForwardResponse out;
          // The id is echoed as the data: a first message with id "p1" is answered with data "p1".
          out.set_data(first.id());
          return out;
        });
  }
  std::unique_ptr<CallHandler<gen::ContainerLogRequest, gen::ContainerLogResponse>> ContainerLog()
      override {
    return std::make_unique<EchoCall<gen::ContainerLogRequest, gen::ContainerLogResponse>>(
        [](const gen::ContainerLogRequest& request) {
          gen::ContainerLogResponse out;
          out.set_output(request.id());
          return out;
        });
  }
  StreamLimit& Limit() override { return limit_; }

 private:
  // At most 16 calls open at once. The per-connection bound is the smaller of its default and this
  // maximum, so it is 16 too. Calls give their slots back here when they end, so it must outlive
  // them.
  StreamLimit limit_{16};
};

// An implementation that serves a few calls, seen through steps that record what they get.
class EchoServer : public UnimplementedVuzuvivozServiceServer, public AuthFuncOverrider {
 public:
  // Lets every call through with its context unchanged. The unary step below expects to find this
  // override in its call info.
  Result<ContextPtr> AuthFuncOverride(const ContextPtr& ctx, std::string_view) override {
    return ctx;
  }
  Result<void> LeaseShow(const ContextPtr&, const gen::LeaseIDRequest& request,
                         gen::LeaseShowResponse& reply) override {
    // One id fails on purpose, so that the test can watch the interceptor rewrite an error.
    if (request.id() == "fail") {
      return Fail(StatusError(grpc::StatusCode::NOT_FOUND, "no lease fail"));
    }
    reply.set_id(request.id());
    return {};
  }
  VuzuvivozStreamCalls* StreamCalls() override { return &streams_; }

 private:
  EchoStreams streams_;
};

// A stream step that runs `f` at each call's start.
class SeeingStep final : public SplitStreamStep {
 public:
  explicit SeeingStep(std::function<void(ServerStream&, const CallInfo&)> f) : f_(std::move(f)) {}
  // Runs while the call's reactor is being made, before the handler is admitted or sees a message.
  Result<std::unique_ptr<StepCall>> Begin(ServerStream& stream,
                                          const CallInfo& info) const override {
    f_(stream, info);
    return std::make_unique<StepCall>();
  }

 private:
  std::function<void(ServerStream&, const CallInfo&)> f_;
};

TEST(ServedSteps, InterceptorsSeeTheCallAndItsResult) {
  TestRegistrar registrar;
  std::vector<std::string> seen;
  registrar.unary = [&](const ContextPtr& ctx, const pb::Message& req, const CallInfo& info,
                        const UnaryHandler& next) -> Result<void> {
    // Recorded before the handler runs, so a failing call leaves its entry as well.
    seen.push_back(info.method->full_method);
    EXPECT_NE(info.auth_override, nullptr);
    EXPECT_NE(ctx->Value(kServerCallKey), nullptr);
    auto r = next(ctx, req);
    // Replaces both code and text: NOT_FOUND "no lease fail" reaches the client as ABORTED
    // "mapped: no lease fail".
    if (!r) return Fail(Error("mapped: " + r.error().Text()).WithCode(grpc::StatusCode::ABORTED));
    return r;
  };
  std::mutex seen_mu;
  registrar.stream =
      StreamChain({std::make_shared<SeeingStep>([&](ServerStream& s, const CallInfo& info) {
        std::lock_guard lock(seen_mu);
        seen.push_back(info.method->full_method);
        EXPECT_TRUE(info.method->server_streaming);
        // Of the two stream methods called here, only the port forward also streams from the
        // client; the log takes a single request.
        EXPECT_EQ(info.method->client_streaming, info.method->name == "ContainerPortForward");
        EXPECT_NE(s.Context()->Value(kServerCallKey), nullptr);
      })});
  // Declared before the server, so it is destroyed after it.
  EchoServer impl;
  RegisterVuzuvivozServiceServer(registrar, &impl);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  for (auto& s : registrar.services) builder.RegisterService(s.get());
  auto server = builder.BuildAndStart();
  auto stub = gen::VuzuvivozService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext ctx;
    gen::LeaseIDRequest req;
    req.set_id("abc");
    gen::LeaseShowResponse reply;
    ASSERT_TRUE(stub->LeaseShow(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.id(), "abc");
  }
  {
    grpc::ClientContext ctx;
    gen::LeaseIDRequest req;
    req.set_id("fail");
    gen::LeaseShowResponse reply;
    auto status = stub->LeaseShow(&ctx, req, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), "mapped: no lease fail");
  }
  {
    grpc::ClientContext ctx;
    gen::ContainerLogRequest req;
    req.set_id("c1");
    auto reader = stub->ContainerLog(&ctx, req);
    gen::ContainerLogResponse out;
    ASSERT_TRUE(reader->Read(&out));
    EXPECT_EQ(out.output(), "c1");
    // The handler sends exactly one message, so the second Read meets the end of the stream.
    EXPECT_FALSE(reader->Read(&out));
    EXPECT_TRUE(reader->Finish().ok());
  }
  {
    // A bidirectional stream ends with its handler, its client never ending its side.
    grpc::ClientContext ctx;
    // A call that failed to end would then fail the test after 30 seconds instead of blocking it
    // forever.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto stream = stub->ContainerPortForward(&ctx);
    gen::ContainerPortForwardRequest first;
    first.set_id("p1");
    ASSERT_TRUE(stream->Write(first));
    gen::ContainerPortForwardResponse out;
    ASSERT_TRUE(stream->Read(&out));
    EXPECT_EQ(out.data(), "p1");
    EXPECT_FALSE(stream->Read(&out));
    auto status = stream->Finish();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  // Each call is finished before the next begins, so the order is fixed. LeaseShow appears twice,
  // for the successful and the failing request.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/orbweave.api.v1.VuzuvivozService/LeaseShow",
                                      "/orbweave.api.v1.VuzuvivozService/LeaseShow",
                                      "/orbweave.api.v1.VuzuvivozService/ContainerLog",
                                      "/orbweave.api.v1.VuzuvivozService/ContainerPortForward"}));
  server->Shutdown();
}

// A second, independent client: Python's grpc calls the method by its path with an
// empty request body, knowing nothing of our generated code.
TEST_F(ServedBases, PythonClientSeesTheSameAnswer) {
  const char* python = "/usr/bin/python3";
  OW_REQUIRE_PROGRAM(python);
  // Exit codes tell the outcomes apart: 0 for the expected answer, 3 if the call succeeded, 4 for
  // any other status or text, a timeout included. sys.exit(3) inside the try is not swallowed,
  // since SystemExit is no RpcError. Without serializers the call sends raw bytes, and b'' is a
  // valid encoding of a message with no fields set.
  const std::string script =
      "import sys, grpc\n"
      "ch = grpc.insecure_channel('127.0.0.1:' + sys.argv[1])\n"
      "call = ch.unary_unary('/orbweave.api.v1.VuzuvivozService/LeaseGrant')\n"
      "try:\n"
      "    call(b'', timeout=10)\n"
      "    sys.exit(3)\n"
      "except grpc.RpcError as e:\n"
      "    ok = e.code() == grpc.StatusCode.UNIMPLEMENTED and e.code().value[0] == 12\n"
      "    ok = ok and e.details() == 'method LeaseGrant not implemented'\n"
      "    print(e.code(), e.details())\n"
      "    sys.exit(0 if ok else 4)\n";
  const std::string port = std::to_string(port_);
  // With -c, Python's sys.argv[0] is "-c" itself, so the port arrives as sys.argv[1]. The list
  // must end in a null pointer.
  const char* argv[] = {python, "-c", script.c_str(), port.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than setting errno, so success is 0.
  ASSERT_EQ(posix_spawn(&pid, python, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status is only meaningful for a child that exited by itself, not for one killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 1: the script did not get past its import.
  OW_REQUIRE_OR_SKIP(WEXITSTATUS(status) == 1 ? "python3-grpcio is not installed" : "");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ow::api::v1
