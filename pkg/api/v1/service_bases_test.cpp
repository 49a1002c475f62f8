#include "pkg/api/v1/service_bases.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include <grpcpp/generic/generic_stub.h>

extern char** environ;

namespace ow::api::v1 {
namespace {

class ServedBases : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&vuzuvivoz_);
    builder.RegisterService(&image_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  int port_ = 0;
  UnimplementedVuzuvivozServiceServer vuzuvivoz_;
  UnimplementedImageServiceServer image_;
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
    EXPECT_FALSE(reader->Read(&reply));
    auto status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method ContainerLog not implemented");
  }
  grpc::ClientContext ctx;
  auto stream = stub->ContainerPortForward(&ctx);
  stream->WritesDone();
  gen::ContainerPortForwardResponse reply;
  EXPECT_FALSE(stream->Read(&reply));
  auto status = stream->Finish();
  EXPECT_EQ(status.error_message(), "method ContainerPortForward not implemented");
}

// A second, independent client: Python's grpc calls the method by its path with an
// empty request body, knowing nothing of our generated code.
TEST_F(ServedBases, PythonClientSeesTheSameAnswer) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no python3";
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
  const char* argv[] = {python, "-c", script.c_str(), port.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, python, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "python3-grpcio missing";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ow::api::v1
