// The plain JSON form of API messages, as the command-line client prints them
// and the state socket sends them: keys are the schema field names, zero and
// empty fields are left out (a present message is written even when empty),
// 64-bit numbers and enumerations are numbers, bytes base64, map keys in
// ascending order, a oneof under its UpperCamel name holding its set member
// (or null), and <, >, & escaped as \u003c, \u003e, \u0026.
#pragma once

#include <string>

#include <google/protobuf/message.h>

#include "lib/base/error.h"

namespace ow::api::v1 {

// `indent` 0 writes everything on one line; otherwise nested values go on lines
// of their own, indented by that many blanks per level. No trailing newline.
// Fails only for a float that JSON cannot hold (NaN, infinities).
Result<std::string> WritePlainJSON(const google::protobuf::Message& message, int indent = 0);

}  // namespace ow::api::v1
