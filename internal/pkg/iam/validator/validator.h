// Permission questions the agent asks the platform's IAM service on behalf of
// the caller of the current gRPC call. The agent decides nothing itself; each
// question opens its own IAM connection, forwards the caller's identity on
// every call and closes the connection before it returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/iam/iamtypes/account.h"
#include "internal/pkg/iam/iamtypes/iam_object.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "pkg/api/v1/iamtypes.pb.h"

namespace ow::iam::validator {

struct UserAccounts {
  std::string realm;                        // the caller's bare realm
  std::vector<iamtypes::Account> accounts;  // as the IAM service listed them; never empty
};

// The accounts of the caller's realm (one AccountGet).
Result<UserAccounts> GetAccountsFromUser(const ContextPtr& ctx);

// Whether the caller may perform `verb` on `object`: one AccountGet, then one
// PolicyValidate per account until the first permits. Fails with
// ErrPermissionDenied when none does and with ErrInternalFailure on any other
// failure of the decision (the cause goes to the span and the log only).
Result<void> ValidatePermission(const ContextPtr& ctx, std::string_view verb,
                                const iamtypes::IamObject& object);

// The resource name of `service`/`resource` at `address` (realm, account and
// path taken from it; empty when there is no address).
iamtypes::IamObject DeriveIamObject(const ::orbweave::api::v1::IamObject* address,
                                    std::string_view service, std::string_view resource);

}  // namespace ow::iam::validator
