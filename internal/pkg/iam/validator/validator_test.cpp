/*
 * Puts the account and permission questions to a test IAM server filled from an IamTable and
 * checks what each side sees: the requests and identity metadata the server recorded, the errors
 * the caller gets, the log lines and the spans. The fixture supplies what a question needs:
 * discovery pointing at the server, and a context holding a capturing logger and the caller's
 * identity. A test therefore starts its server and calls UseIam before it asks. Configuration and
 * discovery outlive a single test, so the fixture clears both afterwards. DeriveIamObject talks to
 * no service and is tested without the fixture.
 */
#include "internal/pkg/iam/validator/validator.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "internal/pkg/discovery/discovery.h"
#include "internal/pkg/errors/job_error.h"
#include "internal/pkg/iam/iamtypes/identity.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/tracer/tracer.h"
#include "pkg/config/config.h"
#include "tests/support/platform_servers.h"

namespace ow::iam::validator {
namespace {

namespace gen = ::orbweave::api::v1;
using iamtypes::IamObject;
using iamtypes::Identity;
using testing::IamTable;
using testing::TestIamServer;

constexpr char kVerb[] = "Image:ImagePull";
// The capitals let the tests tell the id text as the IAM sent it from the parsed UUID, which
// prints in lower case. Sourcing accounts are expected in the first form, the account taken from
// UUID.String() in the second.
constexpr char kFirst[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";  // capitals, as the IAM lists it
constexpr char kSecond[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kThird[] = "a8098c1a-f86e-11da-bd1a-00112444be1e";

// Appends every entry to one string and splits it into lines only when a test asks. The mutex is
// mutable so that the const readers can take it as well.
class CaptureSink final : public logger::Sink {
 public:
  Result<> Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    text_ += entry;
    return {};
  }
  Result<> Sync() override { return {}; }
  // The entries whose message is `msg`.
  std::vector<nlohmann::json> Entries(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    std::istringstream lines(text_);
    for (std::string line; std::getline(lines, line);) {
      // With exceptions switched off, a malformed line yields a discarded value, which is not an
      // object, so the next check skips it. An entry without a msg counts as having an empty one.
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("msg", "") == msg) out.push_back(entry);
    }
    return out;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The identity behind the expected subjects and adjectives. The realm is taken from the issuer, so
// a test passes an issuer without one to make that step fail. The phone number and session token
// are there for the log test, which proves that they stay out of the log.
Identity Caller(std::string issuer = "https://sso.example/auth/realms/acme") {
  Identity id;
  id.ID = "u-1";
  id.UserName = "alice";
  id.FullName = "Alice Example";
  id.Email = "alice@example.com";
  id.Attributes = std::map<std::string, nlohmann::json>{
      {"iss", issuer},
      {"groups", nlohmann::json::array({"/ops"})},
      {"phone_number", "+15550100"},
      {"session_token", "tok-4f1c9e"},
  };
  return id;
}

// The first account is disabled and does not permit, while the other two do. A question that runs
// normally is thus refused once, permitted by the second account and never reaches the third.
IamTable ThreeAccounts() {
  IamTable t;
  t.accounts["acme"] = {
      {"first", false, kFirst}, {"second", true, kSecond}, {"third", true, kThird}};
  t.permitting = {kSecond, kThird};
  return t;
}

// Discovery of a local IAM service at `address`, and a call context with a
// capturing logger and, when given, the caller's identity.
class ValidatorTest : public ::testing::Test {
 protected:
  // Configuration and discovery are process-wide; left in place, they would hand this test's
  // server address to the next test.
  void TearDown() override {
    config::Global().Reset();
    discovery::Unregister();
  }
  // Clears earlier settings first because the failure table calls this once per case within a
  // single test. An empty address is allowed and leaves discovery without a target. The ASSERT on
  // failure leaves only this helper, not the calling test.
  void UseIam(const std::string& address) {
    config::Global().Reset();
    discovery::Unregister();
    config::Set("discovery.iam", address);
    ASSERT_TRUE(discovery::Register(discovery::kLocal));
  }
  // Logs at debug level, since one of the checked entries is a debug line. With nullopt the
  // context carries no identity at all, which is how the tests provoke the lost-identity error.
  ContextPtr Ctx(std::optional<Identity> identity) {
    auto log = logger::NewJSONDebug({logger::WithOutput(sink_)});
    EXPECT_TRUE(log);
    ContextPtr ctx = logger::WithLogger(*Context::Background(), *log);
    if (identity) ctx = iamtypes::WithIdentity(ctx, std::move(*identity));
    return ctx;
  }

  // Shared with the loggers, so entries can be read while contexts are still alive. GoogleTest
  // builds a new fixture for each test, so every test starts with an empty sink.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Copies a repeated field into a vector, so that one comparison covers length, order and content.
std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return {r.begin(), r.end()};
}

// Follows a permitted question from start to end. The disabled first account is still asked, and
// the search ends at the second, the only one that permits.
TEST_F(ValidatorTest, ThreeAccountsOnlyTheSecondPermits) {
  IamTable table = ThreeAccounts();
  table.permitting = {kSecond};
  TestIamServer iam(table);
  UseIam(iam.Address());
  const ContextPtr ctx = Ctx(Caller());

  // The image service's steps: the accounts, then the question about the image.
  auto accounts = GetAccountsFromUser(ctx);
  ASSERT_TRUE(accounts) << accounts.error().Text();
  EXPECT_EQ(accounts->realm, "acme");
  ASSERT_EQ(accounts->accounts.size(), 3u);
  EXPECT_EQ(accounts->accounts[0].HumanName, "first");  // disabled, still first
  EXPECT_FALSE(accounts->accounts[0].Enabled);
  EXPECT_TRUE(accounts->accounts[1].Enabled);
  // Checked before ValidatePermission runs, because that question lists the accounts again and
  // would raise the count to two. Listing accounts asks no policy question.
  EXPECT_EQ(iam.AccountGets().size(), 1u);
  EXPECT_TRUE(iam.PolicyValidates().empty());
  // The first account's id, parsed and printed again, becomes the account that owns the image. It
  // stays the same in both policy calls below, while the sourcing account changes.
  const std::string account = accounts->accounts[0].UUID.String();
  EXPECT_EQ(account, "0f8fad5b-d9cb-469f-a165-70867728950e");
  const IamObject image{"acme", account, "image", "oci://alpine:latest", "image", {}};

  auto permitted = ValidatePermission(ctx, kVerb, image);
  ASSERT_TRUE(permitted) << permitted.error().Text();

  // One AccountGet per question (two connections), each for the realm's account list.
  const auto gets = iam.AccountGets();
  ASSERT_EQ(gets.size(), 2u);
  for (const auto& get : gets) {
    const gen::IamObject& a = get.request.address();
    EXPECT_EQ(a.realm_id(), "acme");
    EXPECT_EQ(a.account_id(), "");
    EXPECT_EQ(a.service(), "account");
    EXPECT_EQ(a.path(), "");
    EXPECT_EQ(a.resource(), "realm");
    EXPECT_EQ(a.details_size(), 0);
  }

  // Two PolicyValidate calls: the third account is never tried.
  const auto validates = iam.PolicyValidates();
  ASSERT_EQ(validates.size(), 2u);
  // Derived from Caller(): the group "/ops" gives "groups/ops", the issuer's realm gives
  // "SourceRealm/acme", and the email and ID give the last two. The comparison is between vectors,
  // so the order counts too.
  const std::vector<std::string> adjectives = {"groups/ops", "SourceRealm/acme",
                                               "email/alice@example.com", "uuid/u-1"};
  // The account each call is made for, in listing order: call 0 asks for the first and call 1 for
  // the second.
  const char* sourcing[] = {kFirst, kSecond};
  for (size_t i = 0; i < validates.size(); ++i) {
    SCOPED_TRACE(i);
    const gen::PolicyValidateRequest& r = validates[i].request;
    EXPECT_EQ(Strings(r.subjects()), (std::vector<std::string>{"alice@example.com", "alice"}));
    EXPECT_EQ(Strings(r.adjectives()), adjectives);
    EXPECT_EQ(r.verb(), kVerb);
    EXPECT_EQ(r.adverbs_size(), 0);
    EXPECT_EQ(r.object_adjectives_size(), 0);
    EXPECT_EQ(r.object().realm_id(), "acme");
    EXPECT_EQ(r.object().account_id(), account);
    EXPECT_EQ(r.object().service(), "image");
    EXPECT_EQ(r.object().path(), "oci://alpine:latest");
    EXPECT_EQ(r.object().resource(), "image");
    EXPECT_EQ(r.client_context().sourcing_account(), sourcing[i]);  // as received
    EXPECT_EQ(r.client_context().sourcing_realm(), "acme");
    EXPECT_EQ(r.client_context().destination_account(), account);  // lower case
    EXPECT_EQ(r.client_context().destination_realm(), "acme");
  }

  // Every call carries the caller's identity exactly as the caller's JSON form.
  const std::string forwarded = *Caller().ToJSON();
  // gRPC treats a key ending in "-bin" as binary metadata, so the JSON arrives unaltered and can
  // be compared byte for byte. Counting the entries first catches duplicates, and the ASSERT
  // leaves the lambda before a missing entry would be dereferenced.
  auto expect_identity = [&](const std::multimap<std::string, std::string>& md) {
    auto [first, last] = md.equal_range("_orbweave_user_identity-bin");
    ASSERT_EQ(std::distance(first, last), 1);
    EXPECT_EQ(first->second, forwarded);
  };
  for (const auto& get : gets) expect_identity(get.metadata);
  for (const auto& v : validates) expect_identity(v.metadata);
}

// Runs both questions for each kind of failure. GetAccountsFromUser reports the cause itself,
// whereas ValidatePermission replaces most causes with "internal failure" and the INTERNAL code. A
// lost identity and a failed connection keep their own text in both.
TEST_F(ValidatorTest, FailuresAsCallersSeeThem) {
  const std::string no_accounts =
      std::string(errors::kJobErrorMark) + "no accounts found for identity";
  IamObject no_realm{"acme", "", "image", "oci://alpine", "image", {}};
  no_realm.Realm.clear();
  const int kInternal = grpc::StatusCode::INTERNAL;
  const int kDenied = grpc::StatusCode::PERMISSION_DENIED;

  // The defaults describe a call that succeeds, so each case names only what differs. Designated
  // initializers must follow the declaration order, which matters when a field is added or moved.
  struct Case {
    const char* name = "";
    IamTable table = {};
    bool serve = true;  // else discovery names no address
    std::optional<Identity> identity = Caller();
    IamObject object = {"acme", "", "image", "oci://alpine", "image", {}};
    std::string accounts_error = "";  // "" : GetAccountsFromUser succeeds
    // nullopt is an expectation as well: FindCode() must then find no status code in the error.
    std::optional<int> accounts_code = std::nullopt;
    std::string validate_error = "";  // "" : permitted
    std::optional<int> validate_code = std::nullopt;
    // PolicyValidate calls the server has seen once both questions are done.
    size_t policy_calls = 0;
  };
  // The realm is present with an empty list, not missing from the table.
  IamTable empty_realm;
  empty_realm.accounts["acme"] = {};
  IamTable get_fails = ThreeAccounts();
  get_fails.account_get_failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "iam is down");
  IamTable not_a_uuid;
  not_a_uuid.accounts["acme"] = {{"odd", true, "not-a-uuid"}};
  not_a_uuid.permitting = {"not-a-uuid"};
  IamTable first_fails = ThreeAccounts();
  first_fails.policy_failures[kFirst] = grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
  IamTable nobody = ThreeAccounts();
  nobody.permitting.clear();

  const std::string identity_lost =
      "failed to acquire an authenticated user's identity from the grpc request context";
  std::vector<Case> cases;
  cases.push_back({.name = "no identity",
                   .table = ThreeAccounts(),
                   .identity = std::nullopt,
                   .accounts_error = identity_lost,
                   .accounts_code = kInternal,
                   .validate_error = identity_lost,
                   .validate_code = kInternal});
  // The server runs, but discovery is given an empty address, so the questions fail on connecting
  // and the error carries no status code.
  cases.push_back(
      {.name = "no connection",
       .table = ThreeAccounts(),
       .serve = false,
       .accounts_error = "unable to connect to iam client : grpc: empty target address",
       .validate_error = "unable to connect to iam client : grpc: empty target address"});
  cases.push_back({.name = "issuer without realm",
                   .table = ThreeAccounts(),
                   .identity = Caller("https://sso.example/auth"),
                   .accounts_error = "Realm must be specified",
                   .validate_error = "internal failure",
                   .validate_code = kInternal});
  // Listing accounts still works, since it uses the caller's realm and not the object's. The
  // server sees no policy call, so the question ends before one arrives.
  cases.push_back({.name = "resource without realm",
                   .table = ThreeAccounts(),
                   .object = no_realm,
                   .validate_error = "internal failure",
                   .validate_code = kInternal});
  // The server's message and UNAVAILABLE code reach the caller of GetAccountsFromUser unchanged,
  // but ValidatePermission turns them into INTERNAL.
  cases.push_back({.name = "AccountGet fails",
                   .table = get_fails,
                   .accounts_error = "iam is down",
                   .accounts_code = grpc::StatusCode::UNAVAILABLE,
                   .validate_error = "internal failure",
                   .validate_code = kInternal});
  cases.push_back({.name = "no accounts",
                   .table = empty_realm,
                   .accounts_error = no_accounts,
                   .validate_error = "internal failure",
                   .validate_code = kInternal});
  // Only GetAccountsFromUser fails here, as it parses the ids; "not-a-uuid" has 10 characters,
  // hence the length in the text. ValidatePermission is permitted with the same id after one
  // policy call.
  cases.push_back({.name = "account id not a UUID",
                   .table = not_a_uuid,
                   .accounts_error = "invalid UUID length: 10",
                   .policy_calls = 1});
  // The second and third accounts would permit, yet the failure on the first ends the decision
  // after one call. An error is not treated as a refusal that lets the search go on.
  cases.push_back({.name = "PolicyValidate fails on the first account",
                   .table = first_fails,
                   .validate_error = "internal failure",
                   .validate_code = kInternal,
                   .policy_calls = 1});
  // A denial needs a refusal from every account, hence three calls, and it is the one case here
  // that yields PERMISSION_DENIED.
  cases.push_back({.name = "no account permits",
                   .table = nobody,
                   .validate_error = "permission denied",
                   .validate_code = kDenied,
                   .policy_calls = 3});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the recorded calls at zero, so policy_calls needs no
    // offset.
    TestIamServer iam(c.table);
    UseIam(c.serve ? iam.Address() : "");
    const ContextPtr ctx = Ctx(c.identity);

    auto accounts = GetAccountsFromUser(ctx);
    if (c.accounts_error.empty()) {
      EXPECT_TRUE(accounts) << accounts.error().Text();
    } else {
      ASSERT_FALSE(accounts);
      EXPECT_EQ(accounts.error().Text(), c.accounts_error);
      EXPECT_EQ(accounts.error().FindCode(), c.accounts_code);
    }
    auto permitted = ValidatePermission(ctx, kVerb, c.object);
    if (c.validate_error.empty()) {
      EXPECT_TRUE(permitted) << permitted.error().Text();
    } else {
      ASSERT_FALSE(permitted);
      EXPECT_EQ(permitted.error().Text(), c.validate_error);
      EXPECT_EQ(permitted.error().FindCode(), c.validate_code);
    }
    EXPECT_EQ(iam.PolicyValidates().size(), c.policy_calls);
  }
}

// Three accounts refuse, yet the question and its refusal are each logged once, not once per
// account.
TEST_F(ValidatorTest, RefusalAndQuestionLogLines) {
  IamTable table = ThreeAccounts();
  table.permitting.clear();
  TestIamServer iam(table);
  UseIam(iam.Address());
  const ContextPtr ctx = Ctx(Caller());
  auto permitted =
      ValidatePermission(ctx, kVerb, {"acme", "", "image", "oci://alpine", "image", {}});
  ASSERT_FALSE(permitted);

  // Braces around plain strings build a JSON array; nlohmann builds an object only when each
  // element is itself a pair starting with a string.
  const nlohmann::json subjects = {"alice@example.com", "alice"};
  const nlohmann::json adjectives = {"groups/ops", "SourceRealm/acme", "email/alice@example.com",
                                     "uuid/u-1"};
  const auto refusals = sink_->Entries("User not permitted to execute action");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0]["level"], "info");
  // The log field is a string that holds JSON text, so it has to be parsed a second time before it
  // can be compared.
  EXPECT_EQ(nlohmann::json::parse(refusals[0]["subjects"].get<std::string>()), subjects);
  EXPECT_EQ(nlohmann::json::parse(refusals[0]["adj"].get<std::string>()), adjectives);

  EXPECT_EQ(sink_->Entries("calling authZValidate").size(), 1u);
  const auto asked = sink_->Entries("authZValidate called");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["level"], "debug");
  EXPECT_EQ(nlohmann::json::parse(asked[0]["subjects"].get<std::string>()), subjects);
  EXPECT_EQ(nlohmann::json::parse(asked[0]["adj"].get<std::string>()), adjectives);
  EXPECT_EQ(asked[0]["realm"], "acme");
  EXPECT_EQ(asked[0]["verb"], kVerb);
  // Realm, account, service, path and resource joined by colons; the empty account leaves two
  // colons side by side.
  EXPECT_EQ(asked[0]["object"], "qel:acme::image:oci://alpine:image");
  // Claims other than the ones subjects and adjectives are made of stay out of the log.
  EXPECT_EQ(sink_->Text().find("tok-4f1c9e"), std::string::npos);
  EXPECT_EQ(sink_->Text().find("+15550100"), std::string::npos);
}

// Finished spans as the tracer reports them.
class RecordingSender final : public lib::tracing::Sender {
 public:
  // The tracer takes ownership of the sender, so the list and its mutex are shared with the test,
  // which reads them after handing the sender over.
  explicit RecordingSender(std::shared_ptr<std::vector<lib::tracing::SpanData>> spans,
                           std::shared_ptr<std::mutex> mu)
      : spans_(std::move(spans)), mu_(std::move(mu)) {}
  lib::tracing::SendResult Append(lib::tracing::SpanData span,
                                  const lib::tracing::ClientStats&) override {
    std::lock_guard lock(*mu_);
    spans_->push_back(std::move(span));
    // Each span counts as delivered as soon as it is stored, which leaves Flush with nothing to
    // do.
    lib::tracing::SendResult sent;
    sent.sent = 1;
    return sent;
  }
  lib::tracing::SendResult Flush(const lib::tracing::ClientStats&) override { return {}; }

 private:
  std::shared_ptr<std::vector<lib::tracing::SpanData>> spans_;
  std::shared_ptr<std::mutex> mu_;
};

// The text fields of a span's log records, each record as "key=value,key=value".
std::vector<std::string> LogLines(const lib::tracing::SpanData& span) {
  // A record with the fields message "account" and name "first" becomes
  // "message=account,name=first"; the comma is added only once the line has content.
  std::vector<std::string> out;
  for (const auto& record : span.logs) {
    std::string line;
    for (const auto& f : record.fields) {
      if (!line.empty()) line += ",";
      line += f.key + "=";
      switch (f.value.kind()) {
        case lib::tracing::TagValue::Kind::kString:
          line += f.value.AsString();
          break;
        case lib::tracing::TagValue::Kind::kBool:
          line += f.value.AsBool() ? "true" : "false";
          break;
        case lib::tracing::TagValue::Kind::kLong:
          line += std::to_string(f.value.AsLong());
          break;
        // Other kinds show up as "?", so an unexpected field type breaks the comparison instead of
        // disappearing.
        default:
          line += "?";
      }
    }
    out.push_back(line);
  }
  return out;
}

// Asks four questions under one parent span, two that succeed and two that fail early, and expects
// the failing ones to finish their spans too. The parent itself is not finished before the check,
// so it is absent from the list.
TEST_F(ValidatorTest, EveryQuestionFinishesItsSpans) {
  auto spans = std::make_shared<std::vector<lib::tracing::SpanData>>();
  auto mu = std::make_shared<std::mutex>();
  lib::tracing::Config config;
  config.service_name = "validator-test";
  config.sampler.type = "const";
  // Keeps every trace; a span that was sampled out would be missing from the expected list.
  config.sampler.param = 1;
  config.reporter.flush_interval = std::chrono::milliseconds(10);
  lib::tracing::TracerOptions options;
  options.sender = std::make_unique<RecordingSender>(spans, mu);
  auto made = lib::tracing::NewTracer(config, std::move(options));
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<lib::tracing::Tracer> t(std::move(*made));

  TestIamServer iam(ThreeAccounts());
  UseIam(iam.Address());
  const IamObject image{"acme", "", "image", "oci://alpine", "image", {}};
  const lib::tracing::Span call = t->StartSpan("call");
  // Builds a new context per question with the same parent, so the questions become siblings under
  // "call" instead of nesting in one another.
  auto traced = [&](std::optional<Identity> identity) {
    return tracer::WithSpan(tracer::WithTracer(Ctx(std::move(identity)), t), call);
  };
  ASSERT_TRUE(GetAccountsFromUser(traced(Caller())));
  ASSERT_TRUE(ValidatePermission(traced(Caller()), kVerb, image));
  ASSERT_FALSE(GetAccountsFromUser(traced(std::nullopt)));
  ASSERT_FALSE(ValidatePermission(traced(Caller("no realm here")), kVerb, image));
  t->Close();  // sends what is queued

  std::lock_guard lock(*mu);
  std::vector<std::string> names;
  for (const auto& s : *spans) names.push_back(s.operation_name);
  // Children finish before their parents.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "validator/GetAccountsFromUser", "authZValidate", "validator/ValidatePermission",
                "validator/GetAccountsFromUser", "authZValidate", "validator/ValidatePermission"}));
  ASSERT_EQ(spans->size(), 6u);
  // These are the spans of the four questions. Indexes 1 and 4 are the authZValidate steps, each
  // finishing just before the ValidatePermission span it belongs to.
  for (size_t i : {0, 2, 3, 5}) {
    EXPECT_EQ((*spans)[i].context.parent_id, call.Context().span_id) << i;
  }
  EXPECT_EQ((*spans)[1].context.parent_id, (*spans)[2].context.span_id);
  EXPECT_EQ(LogLines((*spans)[0]),
            (std::vector<std::string>{"message=accounts,account count=3",
                                      std::string("name=first,uuid=") + kFirst + ",enabled=false",
                                      std::string("name=second,uuid=") + kSecond + ",enabled=true",
                                      std::string("name=third,uuid=") + kThird + ",enabled=true",
                                      "user=alice@example.com,realm=acme"}));
  // One record per account asked. The third is missing because the second already permits.
  EXPECT_EQ(LogLines((*spans)[1]),
            (std::vector<std::string>{std::string("message=account,name=first,uuid=") + kFirst,
                                      std::string("message=account,name=second,uuid=") + kSecond}));
  EXPECT_EQ(LogLines((*spans)[2]),
            (std::vector<std::string>{"message=calling authZValidate...",
                                      "message=finished calling authZValidate..."}));
  EXPECT_EQ(LogLines((*spans)[3]),
            (std::vector<std::string>{"message=identity lost,result=error"}));
  // The caller sees only "internal failure"; the real cause is kept here, in place of the
  // "finished calling" record.
  EXPECT_EQ(LogLines((*spans)[5]),
            (std::vector<std::string>{"message=calling authZValidate...",
                                      "result=error,error.object=Realm must be specified"}));
}

// Only realm, account and path come from the address. Its service, resource and details are set to
// "ignored" so that any of them leaking into the result would show.
TEST(DeriveIamObject, FromAddress) {
  gen::IamObject address;
  address.set_realm_id("acme");
  address.set_account_id("acc");
  address.set_service("ignored");
  address.set_path("registry/password");
  address.set_resource("ignored");
  address.add_details("ignored");
  EXPECT_EQ(DeriveIamObject(&address, "secret", "key"),
            (IamObject{"acme", "acc", "secret", "registry/password", "key", {}}));
  EXPECT_EQ(DeriveIamObject(nullptr, "secret", "key"),
            (IamObject{"", "", "secret", "", "key", {}}));
}

}  // namespace
}  // namespace ow::iam::validator
