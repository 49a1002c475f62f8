// The image service on a gRPC server of its own, with a client, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "internal/app/image/service.h"
#include "internal/pkg/grpc/server.h"
#include "lib/sif/sif.h"
#include "pkg/api/v1/image.grpc.pb.h"

namespace ow::image::imagetest {

using namespace std::chrono_literals;

// A small SIF image with one data object.
inline std::string WriteSif(const std::string& path, std::string_view content) {
  // A failed creation marks the running test as failed but does not end it, and the path is
  // returned either way.
  lib::sif::CreateOptions options;
  lib::sif::ObjectInput object;
  object.type = lib::sif::DataType::kGenericJSON;
  object.name = "data.json";
  object.data = std::string(content);
  options.objects.push_back(std::move(object));
  auto r = lib::sif::Create(path, options);
  EXPECT_TRUE(r) << r.error().Text();
  return path;
}

// The service on a gRPC server of its own, with a client. No `pullers`: the service's own.
class Agent {
 public:
  // When the service cannot be made, the constructor records a test failure and returns with
  // service_ and stub_ still null. Check Ok() before using any other method.
  explicit Agent(const std::string& directory, bool standalone = true,
                 std::vector<std::string> registries = {},
                 std::vector<std::shared_ptr<Puller>> pullers = {})
      : server_(grpcchain::ServerOptions{}) {
    auto s = NewService({WithDirectory(directory), WithRegistries(std::move(registries)),
                         WithStandaloneMode(standalone), WithPullers(std::move(pullers))});
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    service_ = std::move(*s);
    // The service is registered before listening starts, so the first request already finds it.
    // The server receives a raw pointer; service_ keeps the object alive.
    api::v1::RegisterImageServiceServer(server_, service_.get());
    // Port 0 lets the system choose a free port, so agents in parallel tests do not collide. The
    // client address below needs the chosen number and is therefore built afterwards.
    EXPECT_TRUE(server_.ListenAndServe("127.0.0.1:0"));
    stub_ = gen::ImageService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_.Port()), grpc::InsecureChannelCredentials()));
  }
  // Members are destroyed in reverse order, the service before the server, so serving has to stop
  // here, while the service still exists.
  ~Agent() { server_.GracefulStop(); }
  // Tells only whether the service was made, not whether the server is listening.
  bool Ok() const { return service_ != nullptr; }

  // The request and reply types are deduced from the stub method, so one body serves the calls of
  // each wrapper below.
  template <class Req, class Reply>
  grpc::Status Call(grpc::Status (gen::ImageService::Stub::*method)(grpc::ClientContext*,
                                                                    const Req&, Reply*),
                    const Req& request, Reply& reply) {
    // A gRPC client context serves a single call, hence a new one each time. The deadline turns a
    // hung service into a DEADLINE_EXCEEDED status instead of a stuck test.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return (stub_.get()->*method)(&ctx, request, &reply);
  }
  grpc::Status Pull(const std::string& uri, gen::ImagePullResponse& reply,
                    const gen::AuthConfig* auth = nullptr) {
    gen::ImagePullRequest req;
    req.set_uri(uri);
    // Without `auth` the field stays unset, which differs on the wire from an empty message.
    if (auth != nullptr) *req.mutable_auth() = *auth;
    return Call(&gen::ImageService::Stub::ImagePull, req, reply);
  }
  grpc::Status Info(const std::string& id, gen::ImageInfoResponse& reply) {
    gen::ImageInfoRequest req;
    req.set_id(id);
    return Call(&gen::ImageService::Stub::ImageInfo, req, reply);
  }
  // The reply is dropped; the test gets the status alone.
  grpc::Status Remove(const std::string& id) {
    gen::ImageRemoveRequest req;
    req.set_id(id);
    gen::ImageRemoveResponse reply;
    return Call(&gen::ImageService::Stub::ImageRemove, req, reply);
  }
  grpc::Status Status(const std::string& id, gen::ImagePullStatusResponse& reply) {
    gen::ImagePullStatusRequest req;
    req.set_id(id);
    return Call(&gen::ImageService::Stub::ImagePullStatus, req, reply);
  }
  std::vector<std::string> List() {
    gen::ImageListResponse reply;
    // A failed call marks the test as failed, but List still returns whatever ids the reply holds.
    EXPECT_TRUE(Call(&gen::ImageService::Stub::ImageList, gen::ImageListRequest{}, reply).ok());
    return {reply.ids().begin(), reply.ids().end()};
  }
  // Dereferences service_, so it needs Ok() to be true.
  Service& Svc() { return *service_; }

 private:
  grpcchain::Server server_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<gen::ImageService::Stub> stub_;
};

}  // namespace ow::image::imagetest
