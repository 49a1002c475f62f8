/*
 * Expands "${{" placeholders in a pull's username, password and identity token, writing the
 * results back into the same message. Credentials without a placeholder return early; otherwise
 * one secret service client serves all three fields and is closed on each way out.
 */
#include "internal/app/image/service.h"
#include "internal/pkg/discovery/discovery.h"
#include "internal/pkg/template/template.h"
#include "lib/base/rollback.h"

namespace ow::image {

Result<> PopulateCreds(const ContextPtr& ctx, gen::AuthConfig& auth) {
  // Plain credentials need no secret service (a standalone node may have none).
  if (auth.username().find("${{") == std::string::npos &&
      auth.password().find("${{") == std::string::npos &&
      auth.identity_token().find("${{") == std::string::npos) {
    return {};
  }
  auto client = discovery::NewSecretService();
  if (!client) return Fail(Wrap("while creating secret service client", client.error()));
  // This rollback is never committed, so the close also runs after success.
  Rollback close_client;
  close_client.Add("close secret service", [&c = *client] { (void)c.Close(); });
  const auto funcs = tmpl::GetReplaceFuncMap(ctx, *client);
  struct Field {
    std::string* value;
    const char* what;
  } fields[] = {{auth.mutable_username(), "while username was fed through templating"},
                {auth.mutable_password(), "while password was fed through templating"},
                {auth.mutable_identity_token(), "while identity token was fed through templating"}};
  // Fields are replaced one at a time: if the password fails, the username is already expanded.
  for (auto& f : fields) {
    auto out = tmpl::Execute(funcs, *f.value);
    if (!out) return Fail(Wrap(f.what, out.error()));
    *f.value = std::move(*out);
  }
  return {};
}

}  // namespace ow::image
