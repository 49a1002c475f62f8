// Records shared by the gob tests: the node metadata, the rank-0 announcement and one record
// holding every kind of field. The interop test's Go program declares the same types.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/gob/type.h"

namespace ow::lib::gob::testing {

// The defaulted comparison covers each member, so a decoded record can be checked whole against
// the one that was encoded.
struct NodeMeta {
  std::uint16_t Node = 0;
  std::uint16_t GRPCPort = 0;
  bool UpdateFlag = false;
  bool operator==(const NodeMeta&) const = default;
};

// The pointer is never read; its type alone picks the overload, so null will do. The static record
// is built on the first call, and the returned reference stays valid afterwards.
inline const Record<NodeMeta>& GobRecord(const NodeMeta*) {
  // Gob sends field names in its type descriptors and matches them on decoding, so these strings
  // must agree with the Go side even if a C++ member is renamed.
  static const Record<NodeMeta> record("cluster.NodeMeta",
                                       {
                                           {"Node", &NodeMeta::Node},
                                           {"GRPCPort", &NodeMeta::GRPCPort},
                                           {"UpdateFlag", &NodeMeta::UpdateFlag},
                                       });
  return record;
}

struct Rank0 {
  std::string Port;
  std::string GossipKey;
  bool operator==(const Rank0&) const = default;
};

inline const Record<Rank0>& GobRecord(const Rank0*) {
  static const Record<Rank0> record("mpi.Rank0", {
                                                     {"Port", &Rank0::Port},
                                                     {"GossipKey", &Rank0::GossipKey},
                                                 });
  return record;
}

// 300 needs more than eight bits: a codec that narrowed the enum to one byte would turn kBlue into
// 44.
enum class Color : std::uint16_t { kNone = 0, kRed = 1, kBlue = 300 };

// Sink reaches this type in three ways: as a direct field, as a list element and as a map value.
struct Inner {
  std::string Name;
  std::int32_t Count = 0;
  bool operator==(const Inner&) const = default;
};

inline const Record<Inner>& GobRecord(const Inner*) {
  static const Record<Inner> record("main.Inner", {
                                                      {"Name", &Inner::Name},
                                                      {"Count", &Inner::Count},
                                                  });
  return record;
}

struct Sink {
  bool Flag = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  Color Kind = Color::kNone;
  std::string Text;
  std::vector<std::uint8_t> Blob;
  std::vector<std::string> Words;
  std::vector<std::int64_t> Nums;
  Inner In;
  std::vector<Inner> Inners;
  std::vector<std::vector<std::string>> Nested;
  std::map<std::string, std::int64_t> Counts;
  std::map<std::int32_t, Inner> ByID;
  // FullSink does not assign this one, so it stays empty there; gob leaves zero-valued fields out
  // of the stream.
  std::string Zero;
  bool operator==(const Sink&) const = default;
};

inline const Record<Sink>& GobRecord(const Sink*) {
  // The pairs follow the order in which Sink declares its members. Gob identifies a field in a
  // value by its position in the descriptor, so reordering the table changes the bytes.
  static const Record<Sink> record(
      "main.Sink",
      {
          {"Flag", &Sink::Flag},     {"I8", &Sink::I8},         {"I16", &Sink::I16},
          {"I32", &Sink::I32},       {"I64", &Sink::I64},       {"U8", &Sink::U8},
          {"U16", &Sink::U16},       {"U32", &Sink::U32},       {"U64", &Sink::U64},
          {"Kind", &Sink::Kind},     {"Text", &Sink::Text},     {"Blob", &Sink::Blob},
          {"Words", &Sink::Words},   {"Nums", &Sink::Nums},     {"In", &Sink::In},
          {"Inners", &Sink::Inners}, {"Nested", &Sink::Nested}, {"Counts", &Sink::Counts},
          {"ByID", &Sink::ByID},     {"Zero", &Sink::Zero},
      });
  return record;
}

// Every field set, extreme values where a field has them; each map holds one entry so that the
// bytes do not depend on Go's map order.
inline Sink FullSink() {
  Sink s;
  s.Flag = true;
  s.I8 = -128;
  s.I16 = 32767;
  // Written as a difference because 2147483648 by itself does not fit a 32-bit int.
  s.I32 = -2147483647 - 1;
  // Just past what gob packs into one byte: the complement of -65 is 64, shifted left with the
  // sign bit added it is 129, above the limit of 127. -64 would give exactly 127.
  s.I64 = -65;
  s.U8 = 255;
  s.U16 = 65535;
  s.U32 = 4294967295u;
  s.U64 = 18446744073709551615ull;
  s.Kind = Color::kBlue;
  s.Text = "héllo\n\x01";
  s.Blob = {0, 1, 2, 255};
  s.Words = {"a", "", "bc"};
  s.Nums = {0, -1, 1, 9223372036854775807ll, -9223372036854775807ll - 1};
  s.In = {"inner", -7};
  // The middle element is all zero but must keep its place: leaving out zero values applies to
  // struct fields, not to list elements. The empty entries in Words and Nested test the same.
  s.Inners = {{"x", 1}, {"", 0}, {"z", 0}};
  s.Nested = {{"p", "q"}, {}, {""}};
  s.Counts = {{"k", 7331}};
  s.ByID = {{-3, {"three", 3}}};
  return s;
}

}  // namespace ow::lib::gob::testing
