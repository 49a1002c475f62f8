// The agent's gRPC server on 127.0.0.1: its stop and its start-up failures.
#include "internal/pkg/grpc/server.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "internal/pkg/logger/logger.h"
#include "pkg/api/v1/service_bases.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"

namespace ow::grpcchain {
namespace {

namespace gen = ::orbweave::api::v1;
using namespace std::chrono_literals;

// LeaseShow "wait" answers once released.
class HeldService : public api::v1::UnimplementedVuzuvivozServiceServer,
                    public api::v1::AuthFuncOverrider {
 public:
  Result<void> LeaseShow(const ContextPtr&, const gen::LeaseIDRequest& request,
                         gen::LeaseShowResponse&) override {
    if (request.id() == "wait") {
      entered.count_down();
      release.wait();
    }
    return {};
  }
  Result<ContextPtr> AuthFuncOverride(const ContextPtr& ctx, std::string_view) override {
    return ctx;
  }
  std::latch entered{1};
  std::latch release{1};
};

grpc::Status Show(gen::VuzuvivozService::Stub& stub, const std::string& id) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  gen::LeaseIDRequest req;
  req.set_id(id);
  gen::LeaseShowResponse reply;
  return stub.LeaseShow(&ctx, req, &reply);
}

std::unique_ptr<gen::VuzuvivozService::Stub> NewStub(int port) {
  return gen::VuzuvivozService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// Idle connections do not hold a stop up; a call in progress does, and its answer goes out.
TEST(Server, StopWaitsForCallsInProgressOnly) {
  HeldService impl;
  Server server({});
  api::v1::RegisterVuzuvivozServiceServer(server, &impl);
  ASSERT_TRUE(server.ListenAndServe("127.0.0.1:0"));
  auto idle = NewStub(server.Port());
  ASSERT_TRUE(Show(*idle, "now").ok());

  auto busy = NewStub(server.Port());
  auto call = std::async(std::launch::async, [&] { return Show(*busy, "wait"); });
  impl.entered.wait();
  auto stop = std::async(std::launch::async, [&] { server.GracefulStop(); });
  EXPECT_EQ(stop.wait_for(500ms), std::future_status::timeout);
  const auto released = std::chrono::steady_clock::now();
  impl.release.count_down();
  EXPECT_EQ(stop.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
  EXPECT_TRUE(call.get().ok());
}

// gRPC tells why it did not start only in its log; the error carries it.
TEST(Server, StartFailureNamesGrpcsReason) {
  ASSERT_TRUE(logger::Initialize(true));
  HeldService impl;
  Server server({});
  api::v1::RegisterVuzuvivozServiceServer(server, &impl);
  api::v1::RegisterVuzuvivozServiceServer(server, &impl);
  auto r = server.ListenAndServe("127.0.0.1:0");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("/orbweave.api.v1.VuzuvivozService/"), std::string::npos)
      << r.error().Text();
}

}  // namespace
}  // namespace ow::grpcchain
