/*
 * Turns any protobuf message into JSON by reflection, in the layout of Go's encoding/json. Each
 * call gets its own Writer, which appends to one string while WriteMessage goes through the fields
 * and hands each to the map, list or single-value method; these come back to WriteMessage for
 * nested messages. Commas and line breaks come from the depth and a stack of flags, so on success
 * each Open needs its Close. An error is passed straight up and the partial text is dropped.
 */
#include "pkg/api/v1/json_writer.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <openssl/evp.h>

#include "lib/gocompat/gocompat.h"
#include "pkg/api/v1/frame.h"

namespace ow::api::v1 {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Appends a JSON string the way Go's encoding/json does with HTML escaping on (\b and \f as
// Go 1.22 writes them).
void AppendString(std::string& out, std::string_view s) {
  lib::gocompat::AppendJSONString(out, s, {.short_backspace_formfeed = true});
}

std::string Base64(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 2 bytes give 4 * ((2 + 2) / 3) = 4,
  // as in "AP8=".
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator. The
  // returned length leaves it out.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class Writer {
 public:
  explicit Writer(int indent) : indent_(indent) {}

  // Moves the text out, so a Writer is good for one message.
  Result<std::string> Write(const pb::Message& message) {
    if (auto r = WriteMessage(message); !r) return std::unexpected(r.error());
    return std::move(out_);
  }

 private:
  // Containers: opening, members, closing with Go's MarshalIndent layout.
  void Open(char c) {
    out_.push_back(c);
    ++depth_;
    first_.push_back(true);
  }
  void Close(char c) {
    --depth_;
    // Read before the flag is popped: a container without elements closes right behind its opening
    // as {} or [], even when indenting. The depth is already lowered, so the closing bracket lines
    // up with the line that opened it.
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) NewLine();
    out_.push_back(c);
  }
  // Puts the comma in front of an element, so the last one needs no special case. A container must
  // be open, as the top flag is read.
  void NextElement() {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    NewLine();
  }
  void Key(std::string_view key) {
    NextElement();
    AppendString(out_, key);
    out_.push_back(':');
    // MarshalIndent puts a blank after the colon, the one-line form does not.
    if (indent_ > 0) out_.push_back(' ');
  }
  void NewLine() {
    if (indent_ == 0) return;
    out_.push_back('\n');
    // At depth 2 with an indent of 2 this is 4 blanks. The product becomes an unsigned count, so
    // the indent must not be negative.
    out_.append(static_cast<size_t>(depth_ * indent_), ' ');
  }

  Result<void> WriteMessage(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    Open('{');
    // One mark per oneof, by its index, since the loop meets the group again at each of its
    // further members.
    std::vector<bool> oneof_done(static_cast<size_t>(d->oneof_decl_count()), false);
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      // A proto3 optional field sits in a synthetic oneof, for which this returns null, so it is
      // written like a plain field.
      if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
        // The group stands at the place of its first member.
        if (oneof_done[static_cast<size_t>(o->index())]) continue;
        oneof_done[static_cast<size_t>(o->index())] = true;
        Key(GoCamelCase(o->name()));
        const FD* set = r->GetOneofFieldDescriptor(m, o);
        // The group's key stands even when no member is set, as in "Pick":null.
        if (set == nullptr) {
          out_ += "null";
          continue;
        }
        Open('{');
        Key(GoCamelCase(set->name()));
        // Written without asking IsSet: a selected member counts even when zero, as in
        // {"IsGroup":false}.
        if (auto w = WriteSingular(m, *r, set); !w) return w;
        Close('}');
        continue;
      }
      if (!IsSet(m, *r, f)) continue;
      Key(f->name());
      // The map test comes first because a map field also reports itself as repeated.
      Result<void> w = f->is_map() ? WriteMap(m, *r, f)
                       : f->is_repeated() ? WriteList(m, *r, f)
                                          : WriteSingular(m, *r, f);
      if (!w) return w;
    }
    Close('}');
    return {};
  }

  // Messages go by presence, so an empty but present one is written. Other single fields go by
  // value, so zero, false and empty text are left out, while lists and maps need at least one
  // element.
  static bool IsSet(const pb::Message& m, const pb::Reflection& r, const FD* f) {
    if (f->is_repeated()) return r.FieldSize(m, f) > 0;
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) return r.HasField(m, f);
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        return r.GetInt32(m, f) != 0;
      case FD::CPPTYPE_INT64:
        return r.GetInt64(m, f) != 0;
      case FD::CPPTYPE_UINT32:
        return r.GetUInt32(m, f) != 0;
      case FD::CPPTYPE_UINT64:
        return r.GetUInt64(m, f) != 0;
      case FD::CPPTYPE_FLOAT:
        // NaN is unequal to 0 and therefore counts as set, which lets WriteFloat refuse it instead
        // of the field vanishing.
        return r.GetFloat(m, f) != 0;
      case FD::CPPTYPE_DOUBLE:
        return r.GetDouble(m, f) != 0;
      case FD::CPPTYPE_BOOL:
        return r.GetBool(m, f);
      case FD::CPPTYPE_ENUM:
        return r.GetEnumValue(m, f) != 0;
      case FD::CPPTYPE_STRING: {
        // The reference returned below may point into this string, so it has to live until the
        // test is done.
        std::string scratch;
        return !r.GetStringReference(m, f, &scratch).empty();
      }
      default:
        return false;
    }
  }

  // The width matters for the digits: 0.1f widened to double is 0.10000000149011612, but as a
  // 32-bit value it is written 0.1.
  Result<void> WriteFloat(double v, int bits) {
    auto text = lib::gocompat::FormatJSONFloat(v, bits);
    if (!text) {
      return Fail("json: unsupported value: " + lib::gocompat::FormatFloatG(v, bits));
    }
    out_ += *text;
    return {};
  }

  // Writes the value whatever it is; leaving out zeros is up to the caller. Map values come
  // through here too, with the entry as the message.
  Result<void> WriteSingular(const pb::Message& m, const pb::Reflection& r, const FD* f) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        out_ += std::to_string(r.GetInt32(m, f));
        return {};
      case FD::CPPTYPE_INT64:
        out_ += std::to_string(r.GetInt64(m, f));
        return {};
      case FD::CPPTYPE_UINT32:
        out_ += std::to_string(r.GetUInt32(m, f));
        return {};
      case FD::CPPTYPE_UINT64:
        out_ += std::to_string(r.GetUInt64(m, f));
        return {};
      case FD::CPPTYPE_FLOAT:
        return WriteFloat(r.GetFloat(m, f), 32);
      case FD::CPPTYPE_DOUBLE:
        return WriteFloat(r.GetDouble(m, f), 64);
      case FD::CPPTYPE_BOOL:
        out_ += r.GetBool(m, f) ? "true" : "false";
        return {};
      case FD::CPPTYPE_ENUM:
        // The number is read instead of the name, so a value unknown to the schema is written as
        // well.
        out_ += std::to_string(r.GetEnumValue(m, f));
        return {};
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& v = r.GetStringReference(m, f, &scratch);
        // Text and bytes share one C++ type; only the declared type tells them apart.
        if (f->type() == FD::TYPE_BYTES) {
          AppendString(out_, Base64(v));
        } else {
          AppendString(out_, v);
        }
        return {};
      }
      case FD::CPPTYPE_MESSAGE:
        // Only a oneof member reaches here unset: Go writes its nil pointer as null.
        if (!r.HasField(m, f)) {
          out_ += "null";
          return {};
        }
        return WriteMessage(r.GetMessage(m, f));
    }
    return {};
  }

  // The counterpart of WriteSingular for one list element, with i below the field's size. Zeros
  // are kept, since dropping one would shift the others: 0 and 2 give [0,2].
  Result<void> WriteRepeatedElement(const pb::Message& m, const pb::Reflection& r, const FD* f,
                                    int i) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        out_ += std::to_string(r.GetRepeatedInt32(m, f, i));
        return {};
      case FD::CPPTYPE_INT64:
        out_ += std::to_string(r.GetRepeatedInt64(m, f, i));
        return {};
      case FD::CPPTYPE_UINT32:
        out_ += std::to_string(r.GetRepeatedUInt32(m, f, i));
        return {};
      case FD::CPPTYPE_UINT64:
        out_ += std::to_string(r.GetRepeatedUInt64(m, f, i));
        return {};
      case FD::CPPTYPE_FLOAT:
        return WriteFloat(r.GetRepeatedFloat(m, f, i), 32);
      case FD::CPPTYPE_DOUBLE:
        return WriteFloat(r.GetRepeatedDouble(m, f, i), 64);
      case FD::CPPTYPE_BOOL:
        out_ += r.GetRepeatedBool(m, f, i) ? "true" : "false";
        return {};
      case FD::CPPTYPE_ENUM:
        out_ += std::to_string(r.GetRepeatedEnumValue(m, f, i));
        return {};
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& v = r.GetRepeatedStringReference(m, f, i, &scratch);
        // The conditional yields a temporary string, which lives until the call has returned.
        AppendString(out_, f->type() == FD::TYPE_BYTES ? Base64(v) : v);
        return {};
      }
      case FD::CPPTYPE_MESSAGE:
        return WriteMessage(r.GetRepeatedMessage(m, f, i));
    }
    return {};
  }

  Result<void> WriteList(const pb::Message& m, const pb::Reflection& r, const FD* f) {
    Open('[');
    const int n = r.FieldSize(m, f);
    for (int i = 0; i < n; ++i) {
      NextElement();
      // Leaves the list unclosed on failure, which does no harm as the text is not returned.
      if (auto w = WriteRepeatedElement(m, r, f, i); !w) return w;
    }
    Close(']');
    return {};
  }

  // Map keys are written as text and sorted byte-wise, as encoding/json does.
  Result<void> WriteMap(const pb::Message& m, const pb::Reflection& r, const FD* f) {
    // Reflection shows a map as a repeated field of entry messages, in no order to rely on, hence
    // the sort below.
    const FD* key_field = f->message_type()->map_key();
    const FD* value_field = f->message_type()->map_value();
    // Key text and entry index; sorting these avoids copying the entries. As text, "10" comes
    // before "2".
    std::vector<std::pair<std::string, int>> keys;
    const int n = r.FieldSize(m, f);
    keys.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const pb::Message& entry = r.GetRepeatedMessage(m, f, i);
      const pb::Reflection* er = entry.GetReflection();
      std::string key;
      switch (key_field->cpp_type()) {
        case FD::CPPTYPE_STRING:
          key = er->GetString(entry, key_field);
          break;
        case FD::CPPTYPE_INT32:
          key = std::to_string(er->GetInt32(entry, key_field));
          break;
        case FD::CPPTYPE_INT64:
          key = std::to_string(er->GetInt64(entry, key_field));
          break;
        case FD::CPPTYPE_UINT32:
          key = std::to_string(er->GetUInt32(entry, key_field));
          break;
        case FD::CPPTYPE_UINT64:
          key = std::to_string(er->GetUInt64(entry, key_field));
          break;
        case FD::CPPTYPE_BOOL:
          key = er->GetBool(entry, key_field) ? "true" : "false";
          break;
        // Map keys can be integers, bools or strings, so no other type arrives here.
        default:
          break;
      }
      keys.emplace_back(std::move(key), i);
    }
    // Later entries of a repeated key win on the wire: keep the last one.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Open('{');
    for (size_t k = 0; k < keys.size(); ++k) {
      // The stable sort keeps equal keys in entry order. Entries a, b, a sort to (a,0), (a,2),
      // (b,1): index 0 is skipped and index 2 written.
      if (k + 1 < keys.size() && keys[k + 1].first == keys[k].first) continue;
      const pb::Message& entry = r.GetRepeatedMessage(m, f, keys[k].second);
      Key(keys[k].first);
      const pb::Reflection* er = entry.GetReflection();
      // A map value is written even when zero.
      if (value_field->cpp_type() == FD::CPPTYPE_MESSAGE && !er->HasField(entry, value_field)) {
        // An entry whose message value was never set stands for an empty message, where
        // WriteSingular would write null.
        out_ += "{}";
        continue;
      }
      if (auto w = WriteSingular(entry, *er, value_field); !w) return w;
    }
    Close('}');
    return {};
  }

  int indent_;
  int depth_ = 0;
  // One flag per open container, true until its first element is written.
  std::vector<bool> first_;
  std::string out_;
};

}  // namespace

Result<std::string> WritePlainJSON(const google::protobuf::Message& message, int indent) {
  return Writer(indent).Write(message);
}

}  // namespace ow::api::v1
