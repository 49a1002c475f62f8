// Tags and log fields: the typed key/value pairs a span carries, in the five value kinds the
// Jaeger span format knows (string, double, bool, 64-bit integer, binary).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ow::lib::tracing {

// Well-known tag keys and values (the OpenTracing conventions that trace viewers understand).
inline constexpr std::string_view kSpanKindTag = "span.kind";
inline constexpr std::string_view kSpanKindServer = "server";
inline constexpr std::string_view kSpanKindClient = "client";
inline constexpr std::string_view kComponentTag = "component";
inline constexpr std::string_view kErrorTag = "error";
// Set on the root span of a sampled trace by the sampler that decided.
inline constexpr std::string_view kSamplerTypeTag = "sampler.type";
inline constexpr std::string_view kSamplerParamTag = "sampler.param";

// Bytes carried as a binary tag value (not text).
struct BinaryValue {
  std::string bytes;
  bool operator==(const BinaryValue&) const = default;
};

class TagValue {
 public:
  enum class Kind { kString, kDouble, kBool, kLong, kBinary };

  TagValue() : value_(std::string()) {}
  TagValue(std::string v) : value_(std::move(v)) {}
  TagValue(std::string_view v) : value_(std::string(v)) {}
  TagValue(const char* v) : value_(std::string(v)) {}
  TagValue(bool v) : value_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) TagValue(T v)
      : value_(static_cast<int64_t>(v)) {}
  TagValue(double v) : value_(v) {}
  TagValue(float v) : value_(static_cast<double>(v)) {}
  TagValue(BinaryValue v) : value_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const std::string& AsString() const { return std::get<std::string>(value_); }
  double AsDouble() const { return std::get<double>(value_); }
  bool AsBool() const { return std::get<bool>(value_); }
  int64_t AsLong() const { return std::get<int64_t>(value_); }
  const std::string& AsBinary() const { return std::get<BinaryValue>(value_).bytes; }

  bool operator==(const TagValue&) const = default;

 private:
  // Order matches Kind.
  std::variant<std::string, double, bool, int64_t, BinaryValue> value_;
};

struct Tag {
  std::string key;
  TagValue value;
  bool operator==(const Tag&) const = default;
};

// A timed event inside a span with its own fields.
struct LogRecord {
  std::chrono::system_clock::time_point timestamp;
  std::vector<Tag> fields;
};

}  // namespace ow::lib::tracing
