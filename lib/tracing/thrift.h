// Write-only Thrift encoders: the compact protocol (what the Jaeger agent reads from UDP) and
// the binary protocol (what the Jaeger collector reads over HTTP). Only what span batches need:
// structs, lists, i32/i64/double/bool/string fields and the compact message header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ow::lib::tracing::thrift {

enum class Type { kBool, kI32, kI64, kDouble, kString, kStruct, kList };

enum class MessageType : uint8_t { kCall = 1, kReply = 2, kException = 3, kOneway = 4 };

// Compact protocol: varint/zigzag integers, field ids as deltas, little-endian doubles.
class CompactWriter {
 public:
  void FieldBool(int16_t id, bool v);
  void FieldI32(int16_t id, int32_t v);
  void FieldI64(int16_t id, int64_t v);
  void FieldDouble(int16_t id, double v);
  void FieldString(int16_t id, std::string_view v);
  // A struct field; its own fields follow, then StructEnd().
  void FieldStructBegin(int16_t id);
  // A list field of `size` elements; struct elements each start with ListStructBegin().
  void FieldListBegin(int16_t id, Type element, size_t size);
  void ListStructBegin();
  // Ends the innermost struct (writes its stop byte).
  void StructEnd();
  // Inserts bytes encoded elsewhere: a whole struct, stop byte included, made by another
  // CompactWriter (a struct's encoding does not depend on where it sits).
  void Raw(std::string_view bytes);
  // The message header that precedes a call's argument struct.
  void MessageBegin(std::string_view name, MessageType type, int32_t seq_id);

  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void FieldHeader(int16_t id, uint8_t type);
  void Varint(uint64_t v);

  std::string out_;
  int16_t last_id_ = 0;
  std::vector<int16_t> saved_ids_;
};

// Binary protocol: big-endian fixed-width integers, type byte and i16 id per field.
class BinaryWriter {
 public:
  void FieldBool(int16_t id, bool v);
  void FieldI32(int16_t id, int32_t v);
  void FieldI64(int16_t id, int64_t v);
  void FieldDouble(int16_t id, double v);
  void FieldString(int16_t id, std::string_view v);
  void FieldStructBegin(int16_t id);
  void FieldListBegin(int16_t id, Type element, size_t size);
  void ListStructBegin() {}
  void StructEnd();
  void Raw(std::string_view bytes) { out_ += bytes; }

  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void FieldHeader(int16_t id, uint8_t type);
  void Fixed(uint64_t v, int bytes);

  std::string out_;
};

}  // namespace ow::lib::tracing::thrift
