// Reading protocol-buffers JSON strictly: keys are field names or JSON names,
// an unknown key fails, and a key given twice for one field (by either name,
// or the same map key twice) fails too, where the packaged protobuf reader
// would keep the last silently. A null leaves its field unset.
#pragma once

#include <string_view>

#include <google/protobuf/message.h>

#include "lib/base/error.h"

namespace ow::api::v1 {

// Fills `message` (cleared first); on failure `message` is left cleared.
Result<void> ReadProtoJSON(std::string_view json, google::protobuf::Message& message);

}  // namespace ow::api::v1
