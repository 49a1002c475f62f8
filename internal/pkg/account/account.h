// Names of what the account service protects.
#pragma once

#include <string>

#include "internal/pkg/iam/iamtypes/iam_object.h"

namespace ow::account {

// The resource name of a realm's account list: qel:<name>::account::realm.
iam::iamtypes::IamObject GetRealmIamObject(std::string name);

}  // namespace ow::account
