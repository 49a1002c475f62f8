/*
 * Fills in a request text by running it as a template whose secret function fetches values from
 * the secret service. GetReplaceFuncMap binds that function to one caller's context and a client,
 * and Execute then parses and runs the text with it. For each use, the function finds the caller's
 * account, checks the permission and only then makes the call; an error at any of these steps is
 * returned in place of a value.
 */
#include "internal/pkg/template/template.h"

#include <google/protobuf/text_format.h>

#include "internal/pkg/iam/validator/validator.h"
#include "internal/pkg/logger/logger.h"
#include "pkg/api/v1/secret.grpc.pb.h"
#include "pkg/api/v1/server.h"

namespace ow::tmpl {

namespace gen = ::orbweave::api::v1;

Result<std::string> Execute(const lib::gotemplate::FuncMap& funcs, std::string_view text) {
  lib::gotemplate::Template t("", "${{", "}}$");
  // The functions are registered before parsing, so that the names used in the text are known by
  // then. With a secret db of value x, the text pw=${{ secret "db" }}$ becomes pw=x.
  t.Funcs(funcs);
  if (auto r = t.Parse(text); !r) {
    return Fail(Wrap("could not create template from workflow text ", r.error()));
  }
  auto out = t.Execute();
  if (!out) return Fail(Wrap("could not execute template against provided values", out.error()));
  return out;
}

lib::gotemplate::Function PopulateSecretFunc(const ContextPtr& ctx,
                                             api::v1::SecretService& client) {
  return {1,
          [ctx, &client](
              const std::vector<lib::gotemplate::Value>& args) -> Result<lib::gotemplate::Value> {
            // The argument is read without a size check, so the function must be called with at
            // least one; a value of another type is refused.
            const auto* key = std::get_if<std::string>(&args[0]);
            if (key == nullptr) return Fail("wrong type for value; expected string");
            const logger::Logger log = logger::GetLogger(*ctx);
            auto user = iam::validator::GetAccountsFromUser(ctx);
            if (!user) return Fail("unable to get account information");
            log.Debug("Fetching secret for template", logger::String("secret key", *key));
            gen::IamObject address;
            address.set_realm_id(user->realm);
            // Of the user's accounts, the first one is where the secret is looked for.
            address.set_account_id(user->accounts.front().UUID.String());
            address.set_service("secret");
            address.set_path(*key);
            address.set_resource("key");
            // The same address in the validator's own type. Both must name the same secret, or the
            // permission would be checked for one and another would be fetched.
            iam::iamtypes::IamObject object;
            object.Realm = address.realm_id();
            object.Account = address.account_id();
            object.Service = "secret";
            object.Path = *key;
            object.Resource = "key";
            if (auto r = iam::validator::ValidatePermission(ctx, "Secret:SecretGet", object); !r) {
              return Fail(std::move(r.error()));
            }
            log.Info("Calling the secret service for key", logger::String("key", *key));
            gen::SecretKeySpecification request;
            *request.mutable_key() = address;
            gen::SecretSpecification reply;
            const grpc::Status status = client.Call(
                ctx, "/orbweave.api.v1.SecretService/SecretGet",
                [&](grpc::ClientContext& c) { return client->SecretGet(&c, request, &reply); });
            if (!status.ok()) {
              // The log names the secret by its full address on one line; the loop below removes
              // the blank that single-line printing leaves at the end.
              Error e = api::v1::StatusError(status.error_code(), status.error_message());
              google::protobuf::TextFormat::Printer printer;
              printer.SetSingleLineMode(true);
              std::string text;
              printer.PrintToString(address, &text);
              while (!text.empty() && text.back() == ' ') text.pop_back();
              log.Warn("unable to get secret from the secretService",
                       logger::String("secret key", text), logger::Err(e));
              return Fail(std::move(e));
            }
            return reply.value();
          }};
}

lib::gotemplate::FuncMap GetReplaceFuncMap(const ContextPtr& ctx, api::v1::SecretService& client) {
  return {{"secret", PopulateSecretFunc(ctx, client)}};
}

}  // namespace ow::tmpl
