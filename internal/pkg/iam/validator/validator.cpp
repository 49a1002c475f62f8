/*
 * Answers two questions for the caller found in the context: which accounts its realm has, and
 * whether it may perform a verb on an object. Both open a tracing span, take the identity, connect
 * to the IAM service and fetch the realm's accounts. The permission question then puts one policy
 * request per account to the service until one is granted. The connection and the span are
 * released by destructors, so early returns need no cleanup of their own. Detailed errors go to
 * the span, while ValidatePermission reduces failures of the policy step to a general internal
 * error.
 */
#include "internal/pkg/iam/validator/validator.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "internal/pkg/account/account.h"
#include "internal/pkg/discovery/discovery.h"
#include "internal/pkg/errors/job_error.h"
#include "internal/pkg/errors/status_errors.h"
#include "internal/pkg/iam/iam_conversion.h"
#include "internal/pkg/iam/iamtypes/identity.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/tracer/tracer.h"

namespace ow::iam::validator {
namespace {

namespace gen = ::orbweave::api::v1;
namespace tr = lib::tracing;
using iamtypes::Identity;

// Full gRPC method paths. Each is passed to client.Call next to a lambda that makes the stub call,
// and the two are paired by hand, so they have to be changed together.
constexpr char kAccountGet[] = "/orbweave.api.v1.IamService/AccountGet";
constexpr char kPolicyValidate[] = "/orbweave.api.v1.IamService/PolicyValidate";

tr::Tag Message(std::string text) { return {"message", std::move(text)}; }
tr::Tag Outcome(std::string text) { return {"result", std::move(text)}; }
tr::Tag ErrorField(const Error& e) { return {"error.object", e.Text()}; }

// A span that is finished when the question returns.
class ScopedSpan {
 public:
  ScopedSpan(const ContextPtr& parent, std::string name) {
    if (auto t = tracer::TracerFrom(*parent)) {
      const tr::Span parent_span = tracer::SpanFrom(*parent);
      std::optional<tr::SpanContext> parent_ctx;
      // Without a valid parent the optional stays unset and the new span starts without one.
      if (parent_span.Context().IsValid()) parent_ctx = parent_span.Context();
      span_ = t->StartSpan(std::move(name), parent_ctx);
    }
    // The derived context carries the new span, so a ScopedSpan built from Context() becomes its
    // child; authZValidate nests under validator/ValidatePermission this way. When the context has
    // no tracer, the default span is stored and used instead.
    ctx_ = tracer::WithSpan(parent, span_);
  }
  ~ScopedSpan() { span_.Finish(); }
  // Copying is barred because each copy would finish the span again in its destructor.
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  const ContextPtr& Context() const { return ctx_; }
  void Log(std::vector<tr::Tag> fields) const { span_.LogFields(std::move(fields)); }

 private:
  tr::Span span_;
  ContextPtr ctx_;
};

// Closes the connection when the question returns, before its span is finished.
class ConnectionCloser {
 public:
  explicit ConnectionCloser(api::v1::IamService& c) : c_(c) {}
  // A destructor cannot return an error, so the result of closing is dropped. The object only
  // refers to the client and must not outlive it.
  ~ConnectionCloser() { (void)c_.Close(); }
  ConnectionCloser(const ConnectionCloser&) = delete;
  ConnectionCloser& operator=(const ConnectionCloser&) = delete;

 private:
  api::v1::IamService& c_;
};

// Lists in log entries as JSON arrays.
std::string ListText(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

// Keeps the status code and message of a failed call together in one Error.
Error CallError(const grpc::Status& status) {
  return api::v1::StatusError(status.error_code(), status.error_message());
}

// The common start of both questions: the caller's identity and a connection.
Result<Identity> TakeIdentity(const ScopedSpan& span) {
  auto identity = iamtypes::IdentityFrom(*span.Context());
  if (!identity) {
    span.Log({Message("identity lost"), Outcome("error")});
    // Whatever kept the identity from being found, callers receive the same identity error; this
    // comes before any connection is opened.
    return Fail(errors::ErrIdentityNotFound());
  }
  return std::move(*identity);
}

// The caller owns the returned client and has to close it, which both questions do by placing a
// ConnectionCloser right after the check.
Result<api::v1::IamService> Connect(const ScopedSpan& span) {
  auto client = discovery::NewIAMService();
  if (!client) {
    span.Log({Message("unable to connect to iam service"), Outcome("error"),
              ErrorField(client.error())});
  }
  return client;
}

// The address of the caller's realm's account list; refused without a realm.
Result<gen::IamObject> RealmAddress(Identity& identity) {
  return IamObjectToAPI(account::GetRealmIamObject(identity.BareRealm()));
}

// Shared by both questions. A status other than OK becomes an Error, so a returned reply stands
// for a completed call, though its account list can still be empty.
Result<gen::AccountGetResponse> AccountGet(const ContextPtr& ctx, api::v1::IamService& client,
                                           gen::IamObject address) {
  gen::AccountGetRequest request;
  *request.mutable_address() = std::move(address);
  gen::AccountGetResponse reply;
  const grpc::Status status = client.Call(ctx, kAccountGet, [&](grpc::ClientContext& c) {
    return client->AccountGet(&c, request, &reply);
  });
  if (!status.ok()) return Fail(CallError(status));
  return reply;
}

// Asks PolicyValidate for each account until one permits; true when one does.
Result<bool> AuthZValidate(const ContextPtr& parent, api::v1::IamService& client,
                           Identity& identity, std::string_view verb,
                           const iamtypes::IamObject& object) {
  // This span is a child of the caller's, and its context is the one passed to the calls below, so
  // they run under it.
  ScopedSpan span(parent, "authZValidate");
  const ContextPtr& ctx = span.Context();
  // Subjects and adjectives only: the caller's other claims may hold personal
  // data or token-like values.
  logger::GetLogger(*ctx).Debug(
      "authZValidate called", logger::String("subjects", ListText(identity.BareSubjects())),
      logger::String("adj", ListText(identity.Adjectives())),
      logger::String("realm", identity.BareRealm()), logger::String("verb", verb),
      logger::String("object", object.ToString()));

  auto address = RealmAddress(identity);
  if (!address) return std::unexpected(address.error());
  auto accounts = AccountGet(ctx, client, std::move(*address));
  if (!accounts) {
    // The service's own error is kept in the span; the caller gets only the general failure.
    span.Log({ErrorField(accounts.error())});
    return Fail(errors::ErrInternalFailure());
  }
  if (accounts->accounts().empty()) {
    span.Log({Message("no accounts found in system")});
    return Fail(errors::JobError("no accounts found for user").Err());
  }
  // Converted once ahead of the loop, since the object is the same for each account; every request
  // receives a copy.
  auto destination = IamObjectToAPI(object);
  if (!destination) return std::unexpected(destination.error());
  // The answers combine as an or, in the order of the reply. With three accounts of which the
  // second is permitted, two requests are sent and the third account is not asked.
  for (const gen::Account& account : accounts->accounts()) {
    span.Log({Message("account"), {"name", account.name()}, {"uuid", account.internal_uuid()}});
    gen::PolicyValidateRequest request;
    for (const std::string& s : identity.BareSubjects()) request.add_subjects(s);
    for (const std::string& a : identity.Adjectives()) request.add_adjectives(a);
    request.set_verb(std::string(verb));
    *request.mutable_object() = *destination;
    auto* context = request.mutable_client_context();
    // The sourcing account is the only field that differs between the requests; subjects,
    // adjectives, verb, object and realms repeat.
    context->set_sourcing_account(account.internal_uuid());
    context->set_sourcing_realm(identity.BareRealm());
    context->set_destination_account(object.Account);
    context->set_destination_realm(object.Realm);
    gen::PolicyValidateResponse reply;
    const grpc::Status status = client.Call(ctx, kPolicyValidate, [&](grpc::ClientContext& c) {
      return client->PolicyValidate(&c, request, &reply);
    });
    // A failed call ends the loop with an error instead of counting as a refusal, so a service
    // outage is not reported as a denial, even if a later account might have been permitted.
    if (!status.ok()) {
      span.Log({ErrorField(CallError(status))});
      return Fail(errors::ErrInternalFailure());
    }
    if (reply.result()) return true;
  }
  return false;
}

}  // namespace

// Returns the full list or an error: a success holds at least one account, in the order of the
// reply. Disabled accounts are included with their flag.
Result<UserAccounts> GetAccountsFromUser(const ContextPtr& ctx) {
  ScopedSpan span(ctx, "validator/GetAccountsFromUser");
  auto identity = TakeIdentity(span);
  if (!identity) return std::unexpected(identity.error());
  auto client = Connect(span);
  if (!client) return std::unexpected(client.error());
  // Declared after the span and the client, so it is destroyed before them: the connection closes
  // while both still exist.
  ConnectionCloser closer(*client);

  auto address = RealmAddress(*identity);
  if (!address) return std::unexpected(address.error());
  auto reply = AccountGet(span.Context(), *client, std::move(*address));
  if (!reply) {
    span.Log({Message("unable to get accounts"), ErrorField(reply.error())});
    return std::unexpected(reply.error());
  }
  span.Log({Message("accounts"), {"account count", static_cast<int64_t>(reply->accounts_size())}});
  if (reply->accounts().empty()) {
    return Fail(errors::JobError("no accounts found for identity").Err());
  }
  UserAccounts out;
  for (const gen::Account& a : reply->accounts()) {
    span.Log({{"name", a.name()}, {"uuid", a.internal_uuid()}, {"enabled", a.enabled()}});
    auto uuid = iamtypes::Uuid::Parse(a.internal_uuid());
    // One identifier that does not parse fails the whole question, and the accounts gathered so
    // far are dropped.
    if (!uuid) return std::unexpected(uuid.error());
    out.accounts.push_back(iamtypes::Account{*uuid, a.name(), a.enabled()});
  }
  out.realm = identity->BareRealm();
  span.Log({{"user", identity->Email}, {"realm", out.realm}});
  return out;
}

// Success means permitted. A refusal returns the permission error and a failure while asking
// returns the internal one, so callers can tell them apart. A missing identity or a failed
// connection is returned as it came from its helper.
Result<void> ValidatePermission(const ContextPtr& ctx, std::string_view verb,
                                const iamtypes::IamObject& object) {
  ScopedSpan span(ctx, "validator/ValidatePermission");
  auto identity = TakeIdentity(span);
  if (!identity) return std::unexpected(identity.error());
  auto client = Connect(span);
  if (!client) return std::unexpected(client.error());
  ConnectionCloser closer(*client);

  span.Log({Message("calling authZValidate...")});
  logger::GetLogger(*span.Context()).Debug("calling authZValidate");
  auto permitted = AuthZValidate(span.Context(), *client, *identity, verb, object);
  // Covers each error of AuthZValidate, so even "no accounts found for user" reaches the caller as
  // an internal failure; its text is kept in the span.
  if (!permitted) {
    span.Log({Outcome("error"), ErrorField(permitted.error())});
    return Fail(errors::ErrInternalFailure());
  }
  span.Log({Message("finished calling authZValidate...")});
  if (*permitted) return {};
  logger::GetLogger(*span.Context())
      .Info("User not permitted to execute action",
            logger::String("subjects", ListText(identity->BareSubjects())),
            logger::String("adj", ListText(identity->Adjectives())));
  span.Log({Outcome("denied")});
  return Fail(errors::ErrPermissionDenied());
}

// Realm, account and path come from the address, while service and resource are taken from the
// arguments whatever the address says. A null address is accepted and leaves the first three at
// their defaults.
iamtypes::IamObject DeriveIamObject(const ::orbweave::api::v1::IamObject* address,
                                    std::string_view service, std::string_view resource) {
  iamtypes::IamObject o;
  if (address != nullptr) {
    o.Realm = address->realm_id();
    o.Account = address->account_id();
    o.Path = address->path();
  }
  o.Service = service;
  o.Resource = resource;
  return o;
}

}  // namespace ow::iam::validator
