// Conversions between the API's resource names and policies and the
// agent's internal forms.
#pragma once

#include <vector>

#include "internal/pkg/iam/iamtypes/iam_object.h"
#include "internal/pkg/iam/iamtypes/policy.h"
#include "lib/base/error.h"
#include "pkg/api/v1/iam.pb.h"
#include "pkg/api/v1/iamtypes.pb.h"

namespace ow::iam {

// Both refuse a name without a realm: "Realm must be specified".
Result<::orbweave::api::v1::IamObject> IamObjectToAPI(const iam::iamtypes::IamObject& object);
Result<iam::iamtypes::IamObject> ToInternal(const ::orbweave::api::v1::IamObject& object);

iam::iamtypes::Policy ToInternal(const ::orbweave::api::v1::Policy& policy);
// One node per condition, in order. An operator name outside the known ones
// leaves an absent node in its place, which fails when evaluated.
std::vector<iam::iamtypes::Node> ConditionsToNodes(
    const google::protobuf::RepeatedPtrField<::orbweave::api::v1::Condition>& conditions);

}  // namespace ow::iam
