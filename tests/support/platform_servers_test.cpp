// The secret service stand-in as the agent reaches it: through discovery, with the caller's
// identity forwarded on the call.

#include <gtest/gtest.h>

#include "internal/pkg/discovery/discovery.h"
#include "internal/pkg/iam/iamtypes/identity.h"
#include "pkg/config/config.h"
#include "tests/support/platform_servers.h"

namespace ow::testing {
namespace {

namespace gen = ::orbweave::api::v1;

TEST(TestSecretServer, AnswersFromItsTableAndRecordsTheCaller) {
  TestSecretServer secrets(SecretTable{{{"registry/password", "hunter2"}}});
  // Configuration and discovery are process-wide, so whatever an earlier test left is cleared
  // first.
  config::Global().Reset();
  discovery::Unregister();
  config::Set("discovery.secret", secrets.Address());
  ASSERT_TRUE(discovery::Register(discovery::kLocal));
  // The destructor also runs when a later ASSERT returns early. Being declared after the server,
  // it clears the global state before the server stops.
  struct Reset {
    ~Reset() {
      config::Global().Reset();
      discovery::Unregister();
    }
  } reset;

  iam::iamtypes::Identity caller;
  caller.Email = "alice@example.com";
  const ContextPtr ctx = iam::iamtypes::WithIdentity(Context::Background(), caller);
  auto client = discovery::NewSecretService();
  ASSERT_TRUE(client) << client.error().Text();

  struct Case {
    const char* path;
    grpc::StatusCode code;
    const char* value;
  } cases[] = {{"registry/password", grpc::StatusCode::OK, "hunter2"},
               {"other", grpc::StatusCode::NOT_FOUND, ""}};
  // The second case fails on the server, so its reply stays untouched and its value compares equal
  // to the empty string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    gen::SecretKeySpecification request;
    request.mutable_key()->set_realm_id("acme");
    request.mutable_key()->set_path(c.path);
    gen::SecretSpecification reply;
    // The request carries no identity and the lambda adds none; the metadata checked below has to
    // come from ctx by way of Call.
    const grpc::Status status = client->Call(
        ctx, "/orbweave.api.v1.SecretService/SecretGet",
        [&](grpc::ClientContext& call) { return (*client)->SecretGet(&call, request, &reply); });
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(reply.value(), c.value);
  }
  const auto received = secrets.SecretGets();
  // An ASSERT, because received[1] is read next. The NOT_FOUND call counts as well.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].request.key().path(), "other");
  for (const auto& r : received) {
    // Exactly one value is required, so an identity attached twice fails. gRPC delivers "-bin"
    // values decoded, hence the direct comparison with the JSON.
    auto [first, last] = r.metadata.equal_range("_orbweave_user_identity-bin");
    ASSERT_EQ(std::distance(first, last), 1);
    EXPECT_EQ(first->second, *caller.ToJSON());
  }
}

}  // namespace
}  // namespace ow::testing
