// What every message and enumeration of the API package offers beyond the
// generated code: enumeration name and value tables, the text of a value,
// the one-line text form of a message and the package's shared patterns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace re2 {
class RE2;
}

namespace ow::api::v1 {

// Number to value name, and value name to number, for one enumeration.
using EnumNameTable = std::map<int32_t, std::string>;
using EnumValueTable = std::map<std::string, int32_t, std::less<>>;

// Tables built once from the descriptor; the references stay valid for the process.
const EnumNameTable& EnumNames(const google::protobuf::EnumDescriptor* descriptor);
const EnumValueTable& EnumValues(const google::protobuf::EnumDescriptor* descriptor);

// The value's name, or its decimal number when no value bears it ("7").
std::string EnumString(const google::protobuf::EnumDescriptor* descriptor, int32_t number);

template <class E>
std::string EnumString(E value)
  requires std::is_enum_v<E>
{
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int32_t>(value));
}

// The message in text format on one line; "<nil>" for an absent message.
std::string MessageString(const google::protobuf::Message* message);

// `\w+=.+`, unanchored: the NAME=value form of an environment entry.
const re2::RE2& EnvVarPattern();
// True when `text` contains an environment entry in the NAME=value form.
bool MatchesEnvVar(std::string_view text);

// Go's protocol-buffers name of a field or oneof: "page_usage_by_numa" -> "PageUsageByNuma".
std::string GoCamelCase(std::string_view name);

// True for message types of this package (they offer validation); false for the
// standard types (timestamps, durations, wrappers, empty).
bool IsApiMessage(const google::protobuf::Descriptor* descriptor);

// The message's name inside its package with nested names joined by "_"
// ("WorkflowDefinition_Policy").
std::string ApiTypeName(const google::protobuf::Descriptor* descriptor);

}  // namespace ow::api::v1
