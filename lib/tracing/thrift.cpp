/*
 * Appends Thrift-encoded fields to a growing byte string in two layouts. In both writers a field
 * method first calls FieldHeader and then adds the value. The compact writer encodes an id
 * relative to the previous one in the same struct, so struct begins and ends must pair up to keep
 * last_id_ right. The binary writer stores full ids and needs no such state.
 */
#include "lib/tracing/thrift.h"

#include <bit>
#include <cstring>

namespace ow::lib::tracing::thrift {
namespace {

// Gives the element type in list headers. The Field methods write the same numbers as literals, so
// the two must agree.
uint8_t CompactCode(Type t) {
  switch (t) {
    case Type::kBool:
      return 1;  // element type of bool lists; fields carry the value in the type nibble
    case Type::kI32:
      return 5;
    case Type::kI64:
      return 6;
    case Type::kDouble:
      return 7;
    case Type::kString:
      return 8;
    case Type::kList:
      return 9;
    case Type::kStruct:
      return 12;
  }
  return 0;
}

uint8_t BinaryCode(Type t) {
  switch (t) {
    case Type::kBool:
      return 2;
    case Type::kI32:
      return 8;
    case Type::kI64:
      return 10;
    case Type::kDouble:
      return 4;
    case Type::kString:
      return 11;
    case Type::kStruct:
      return 12;
    case Type::kList:
      return 15;
  }
  return 0;
}

// Keeps small magnitudes small: 0, -1, 1, -2 become 0, 1, 2, 3. The right shift yields all ones
// for a negative value, which flips the doubled bits.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

}  // namespace

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xac
// 0x02.
void CompactWriter::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_ += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out_ += static_cast<char>(v);
}

void CompactWriter::FieldHeader(int16_t id, uint8_t type) {
  int delta = id - last_id_;
  // A step of 1 to 15 shares a byte with the type: id 5 after id 1 with type 8 gives 0x48. Other
  // steps, falling ids included, need the long form.
  if (delta > 0 && delta <= 15) {
    out_ += static_cast<char>((delta << 4) | type);
  } else {
    out_ += static_cast<char>(type);
    Varint(ZigZag(id));
  }
  last_id_ = id;
}

void CompactWriter::FieldBool(int16_t id, bool v) { FieldHeader(id, v ? 1 : 2); }

void CompactWriter::FieldI32(int16_t id, int32_t v) {
  FieldHeader(id, 5);
  Varint(ZigZag(v) & 0xffffffffu);
}

void CompactWriter::FieldI64(int16_t id, int64_t v) {
  FieldHeader(id, 6);
  Varint(ZigZag(v));
}

void CompactWriter::FieldDouble(int16_t id, double v) {
  FieldHeader(id, 7);
  uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out_ += static_cast<char>((bits >> (8 * i)) & 0xff);
}

void CompactWriter::FieldString(int16_t id, std::string_view v) {
  FieldHeader(id, 8);
  Varint(v.size());
  out_ += v;
}

void CompactWriter::FieldStructBegin(int16_t id) {
  FieldHeader(id, 12);
  // Saved after the header is written, so the next sibling's delta counts from this struct's own
  // id.
  saved_ids_.push_back(last_id_);
  last_id_ = 0;
}

void CompactWriter::FieldListBegin(int16_t id, Type element, size_t size) {
  FieldHeader(id, 9);
  uint8_t code = CompactCode(element);
  // A size nibble of 15 marks a varint size, so only sizes up to 14 fit here.
  if (size < 15) {
    out_ += static_cast<char>((size << 4) | code);
  } else {
    out_ += static_cast<char>(0xf0 | code);
    Varint(size);
  }
}

void CompactWriter::ListStructBegin() {
  saved_ids_.push_back(last_id_);
  last_id_ = 0;
}

void CompactWriter::StructEnd() {
  out_ += '\0';
  // An empty stack means the outermost struct ended, which no begin call opened.
  if (!saved_ids_.empty()) {
    last_id_ = saved_ids_.back();
    saved_ids_.pop_back();
  } else {
    last_id_ = 0;
  }
}

void CompactWriter::Raw(std::string_view bytes) { out_ += bytes; }

void CompactWriter::MessageBegin(std::string_view name, MessageType type, int32_t seq_id) {
  constexpr uint8_t kProtocolId = 0x82;
  constexpr uint8_t kVersion = 1;
  out_ += static_cast<char>(kProtocolId);
  // Version in the low five bits, type above: a oneway call gives 0x81.
  out_ += static_cast<char>(kVersion | (static_cast<uint8_t>(type) << 5));
  Varint(static_cast<uint32_t>(seq_id));
  Varint(name.size());
  out_ += name;
  last_id_ = 0;
}

void BinaryWriter::Fixed(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
}

void BinaryWriter::FieldHeader(int16_t id, uint8_t type) {
  out_ += static_cast<char>(type);
  Fixed(static_cast<uint16_t>(id), 2);
}

void BinaryWriter::FieldBool(int16_t id, bool v) {
  FieldHeader(id, 2);
  out_ += static_cast<char>(v ? 1 : 0);
}

void BinaryWriter::FieldI32(int16_t id, int32_t v) {
  FieldHeader(id, 8);
  Fixed(static_cast<uint32_t>(v), 4);
}

void BinaryWriter::FieldI64(int16_t id, int64_t v) {
  FieldHeader(id, 10);
  Fixed(static_cast<uint64_t>(v), 8);
}

void BinaryWriter::FieldDouble(int16_t id, double v) {
  FieldHeader(id, 4);
  Fixed(std::bit_cast<uint64_t>(v), 8);
}

void BinaryWriter::FieldString(int16_t id, std::string_view v) {
  FieldHeader(id, 11);
  Fixed(static_cast<uint32_t>(v.size()), 4);
  out_ += v;
}

// Ids are absolute in this protocol, so there is nothing to save.
void BinaryWriter::FieldStructBegin(int16_t id) { FieldHeader(id, 12); }

void BinaryWriter::FieldListBegin(int16_t id, Type element, size_t size) {
  FieldHeader(id, 15);
  out_ += static_cast<char>(BinaryCode(element));
  Fixed(static_cast<uint32_t>(size), 4);
}

void BinaryWriter::StructEnd() { out_ += '\0'; }

}  // namespace ow::lib::tracing::thrift
