/*
 * Fills in the realm, service and resource, leaving the object's other parts at their defaults.
 */
#include "internal/pkg/account/account.h"

namespace ow::account {

iam::iamtypes::IamObject GetRealmIamObject(std::string name) {
  iam::iamtypes::IamObject o;
  o.Realm = std::move(name);
  o.Service = "account";
  o.Resource = "realm";
  return o;
}

}  // namespace ow::account
