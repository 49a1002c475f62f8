// The server chain around real calls on 127.0.0.1: what callers see and what is logged.
#include "internal/pkg/grpc/chain.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/pkg/grpc/error_mapping.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/iam/iam.h"
#include "internal/pkg/iam/iamtypes/identity.h"
#include "internal/pkg/logger/logger.h"
#include "pkg/api/v1/service_bases.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/testing.h"

namespace ow::grpcchain {
namespace {

namespace gen = ::orbweave::api::v1;
using namespace std::chrono_literals;

// A handler that answers from the lease id it is asked for.
class TestService : public api::v1::UnimplementedVuzuvivozServiceServer {
 public:
  Result<void> LeaseShow(const ContextPtr& ctx, const gen::LeaseIDRequest& request,
                         gen::LeaseShowResponse& reply) override {
    if (request.id() == "plain") return Fail("plain failure 100%");
    if (request.id() == "denied") {
      return Fail(Error("permission denied").WithCode(grpc::StatusCode::PERMISSION_DENIED));
    }
    if (request.id() == "wrapped") {
      return Fail(Wrap("while checking access",
                       Error("permission denied").WithCode(grpc::StatusCode::PERMISSION_DENIED)));
    }
    if (request.id() == "throw") throw std::runtime_error("handler fault");
    if (request.id() == "whoami") {
      // Shows whether the identity sent as metadata has reached the handler through the context.
      auto id = iam::iamtypes::IdentityFrom(*ctx);
      reply.set_id(id ? id->UserName : "nobody");
    }
    return {};
  }
};

// Supplies its own authorization rule, which admits every call by returning the context unchanged.
// Without it the default rule would refuse the calls before they reach the handler.
class OpenService : public TestService, public api::v1::AuthFuncOverrider {
 public:
  Result<ContextPtr> AuthFuncOverride(const ContextPtr& ctx, std::string_view) override {
    return ctx;
  }
};

// The agent's log goes to standard error; the tests read it from a file.
class ChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The capture is set up before the logger is initialized, so the logger starts with standard
    // error already redirected. One capture serves the whole suite, so its text also holds the
    // lines of earlier tests.
    captured_ = new ow::testing::CapturedStderr();
    ASSERT_TRUE(logger::Initialize(false));
  }
  static void TearDownTestSuite() {
    (void)logger::Sync();
    delete captured_;
  }

  void Start(api::v1::VuzuvivozServiceServer* impl, MappingSettings mapping = {}) {
    ServerOptions options;
    // The unary chain is put together by hand so that each test can choose its mapping settings.
    // It keeps the relative order of the full chain but has no tracing, metrics or method-call
    // counting.
    options.unary =
        ChainUnary({UnaryLoggingStep(), UnaryAuthStep(), iam::UnaryServerInterceptor(),
                    UnaryValidationStep(), UnaryRecoveryStep(), UnaryErrorInterceptor(mapping)});
    options.stream = GetStreamServerInterceptor();
    server_ = std::make_unique<Server>(std::move(options));
    api::v1::RegisterVuzuvivozServiceServer(*server_, impl);
    // Port 0 lets the system pick a free port, which avoids clashes between test runs. The number
    // is known only once the server listens, so the stub is created afterwards.
    ASSERT_TRUE(server_->ListenAndServe("127.0.0.1:0"));
    stub_ = gen::VuzuvivozService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->GracefulStop();
  }

  grpc::Status Show(const std::string& id, gen::LeaseShowResponse* reply = nullptr,
                    const std::vector<std::string>& identities = {}) {
    grpc::ClientContext ctx;
    // The deadline keeps a stuck call from hanging the test, and it is also what makes the
    // deadline field appear in the log.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    // Each string becomes a separate metadata entry under the same key, so a test can send none,
    // one or several. The "-bin" ending marks the value as binary for gRPC.
    for (const auto& i : identities) ctx.AddMetadata("_orbweave_user_identity-bin", i);
    gen::LeaseIDRequest req;
    req.set_id(id);
    gen::LeaseShowResponse local;
    return stub_->LeaseShow(&ctx, req, reply ? reply : &local);
  }

  static std::string Log() {
    // Flushes first, so that lines still buffered by the logger are in the text that is read back.
    logger::Sync();
    return captured_->Text();
  }
  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    // Moves on by one character after each match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  static ow::testing::CapturedStderr* captured_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<gen::VuzuvivozService::Stub> stub_;
};
ow::testing::CapturedStderr* ChainTest::captured_ = nullptr;

TEST_F(ChainTest, AServiceWithoutItsOwnRuleIsRefused) {
  TestService closed;
  Start(&closed);
  auto status = Show("x");
  // TestService has no rule of its own, so the default one refuses the call. The refusal arrives
  // as UNKNOWN, and the handler is not reached.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "override function required on grpc service");
}

TEST_F(ChainTest, CallersSeeTheMappedErrorsAndOneLogLineEach) {
  OpenService open;
  Start(&open);
  // Earlier tests write to the same log, so only the difference from this count is compared.
  const int before = Count(Log(), "finished unary call with code");
  EXPECT_TRUE(Show("ok").ok());
  auto plain = Show("plain");
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "plain failure 100%");
  // A status that only a cause carries is not the call's status.
  auto wrapped = Show("wrapped");
  EXPECT_EQ(wrapped.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(wrapped.error_message(), "while checking access: permission denied");
  auto fault = Show("throw");
  // The exception is caught by the recovery step, which gives it the code INTERNAL and keeps its
  // text.
  EXPECT_EQ(fault.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(fault.error_message(), "handler fault");
  const std::string log = Log();
  // Four calls are made but three lines are expected, for plain, wrapped and throw: the logging
  // step is silent on success.
  EXPECT_EQ(Count(log, "finished unary call with code") - before, 3) << log;
  // UNKNOWN and INTERNAL both fall to the default branch of the level choice, which is the error
  // level.
  EXPECT_NE(log.find("\"level\":\"error\""), std::string::npos);
  EXPECT_NE(log.find("\"msg\":\"finished unary call with code Unknown\""), std::string::npos);
  EXPECT_NE(log.find("\"grpc.code\":\"Internal\""), std::string::npos);
  EXPECT_NE(log.find("\"grpc.method\":\"LeaseShow\""), std::string::npos);
  EXPECT_NE(log.find("\"grpc.service\":\"orbweave.api.v1.VuzuvivozService\""), std::string::npos);
  EXPECT_NE(log.find("\"grpc.request.deadline\""), std::string::npos);
}

TEST_F(ChainTest, ProductionMasksPlainErrorsButNotFaultsOrOtherCodes) {
  OpenService open;
  Start(&open, {.production = true, .public_api = false});
  auto plain = Show("plain");
  // An error without a code of its own is masked in production: the code becomes INTERNAL and the
  // text is replaced. An explicit PERMISSION_DENIED below keeps both its code and its text.
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(plain.error_message(), "internal server error");
  auto denied = Show("denied");
  EXPECT_EQ(denied.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error_message(), "permission denied");
  auto wrapped = Show("wrapped");
  // The code sits on the cause and not on the wrapping error, so this counts as an error without a
  // code and is masked like the plain one.
  EXPECT_EQ(wrapped.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(wrapped.error_message(), "internal server error");
  auto fault = Show("throw");
  // The mapping step lies inside recovery, so an exception passes it before it has become an
  // error, and its text is not masked.
  EXPECT_EQ(fault.error_message(), "handler fault");
}

TEST_F(ChainTest, PublicAPIAppendsTheCorrelationID) {
  OpenService open;
  Start(&open, {.production = true, .public_api = true});
  auto plain = Show("plain");
  // The id is added to the masked text, so both settings show in one message.
  EXPECT_EQ(plain.error_message(), "internal server error (correlation id: n/a)");
  EXPECT_TRUE(Show("ok").ok());
}

TEST_F(ChainTest, IdentityMetadata) {
  OpenService open;
  Start(&open);
  gen::LeaseShowResponse reply;
  ASSERT_TRUE(Show("whoami", &reply, {R"({"UserName":"ada"})"}).ok());
  EXPECT_EQ(reply.id(), "ada");
  // Identity metadata is optional: without it the call still succeeds, and the handler finds no
  // identity in the context.
  ASSERT_TRUE(Show("whoami", &reply).ok());
  EXPECT_EQ(reply.id(), "nobody");
  // Two identities are ambiguous, so the call is refused instead of one of them being picked.
  auto two = Show("whoami", nullptr, {R"({"UserName":"a"})", R"({"UserName":"b"})"});
  EXPECT_EQ(two.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(two.error_message(), "incorrect number of user identity objects: 2");
  auto bad = Show("whoami", nullptr, {""});
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::UNKNOWN);
  // Only the prefix is compared, because the rest is the detail of the parse failure.
  EXPECT_TRUE(bad.error_message().starts_with("unable to unmarshal identity type: "))
      << bad.error_message();
}

}  // namespace
}  // namespace ow::grpcchain
