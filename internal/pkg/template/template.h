// Templates in request texts, with "${{" "}}$" as delimiters and the function
// "secret", which reads a secret of the caller's account after checking the
// caller's right to read it.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/gotemplate/gotemplate.h"
#include "pkg/api/v1/clients.h"

namespace ow::tmpl {

// {"secret": PopulateSecretFunc(ctx, client)}; the client must outlive the map's use.
lib::gotemplate::FuncMap GetReplaceFuncMap(const ContextPtr& ctx, api::v1::SecretService& client);
lib::gotemplate::Function PopulateSecretFunc(const ContextPtr& ctx, api::v1::SecretService& client);
// Parses and runs `text` as a nameless template with no data (missing keys are errors).
Result<std::string> Execute(const lib::gotemplate::FuncMap& funcs, std::string_view text);

}  // namespace ow::tmpl
