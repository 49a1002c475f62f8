/*
 * Checks dialling and closing of the service wrappers: a channel is handed out before any
 * connection exists, so an unreachable port shows up only in the first call's status, whereas
 * absent credentials fail the dial itself.
 */
#include "pkg/api/v1/clients.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ow::api::v1 {
namespace {

TEST(Clients, DialsWithoutWaitingAndTheFirstCallFails) {
  // Port 1 on loopback: nothing listens there.
  auto iam = NewIamService("127.0.0.1:1", {WithInsecure()});
  ASSERT_TRUE(iam) << iam.error().Text();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::orbweave::api::v1::AccountGetRequest request;
  ::orbweave::api::v1::AccountGetResponse reply;
  auto status = (*iam)->AccountGet(&ctx, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(iam->Close());
  auto secrets = NewSecretService("127.0.0.1:1", {WithInsecure()});
  ASSERT_TRUE(secrets);
  EXPECT_TRUE(secrets->Close());
  // The first Close dropped the channel, so this one finds none and still returns success.
  EXPECT_TRUE(secrets->Close());
}

TEST(Clients, DialRefusesMissingTransportSecurity) {
  auto iam = NewIamService("127.0.0.1:1", {});
  ASSERT_FALSE(iam);
  EXPECT_NE(iam.error().Text().find("no transport security set"), std::string::npos);
}

TEST(Clients, CloseWithoutAConnectionDoesNothing) {
  IamService substitute(nullptr);
  EXPECT_TRUE(substitute.Close());
}

}  // namespace
}  // namespace ow::api::v1
