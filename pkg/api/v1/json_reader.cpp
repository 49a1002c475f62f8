/*
 * Reads protobuf JSON into a message in stages: a nesting check, a streaming walk that looks for
 * duplicate keys, and protobuf's own parser, which does the filling. The walk keeps a stack with
 * one frame per open object or list. A key stores in the top frame the field its value belongs to,
 * and the value that follows takes it from there to choose its own frame. Unknown keys and wrong
 * value types pass the walk and are left to the last stage.
 */
#include "pkg/api/v1/json_reader.h"

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "lib/base/nesting.h"

namespace ow::api::v1 {
namespace {

namespace pb = google::protobuf;

// Well-known types have JSON forms of their own; their insides are not fields.
bool HasSpecialJSON(const pb::Descriptor* d) {
  // Goes by the path of the defining file. A Timestamp, for instance, is a string in JSON, so its
  // seconds and nanos never appear as keys.
  return d->file()->name().starts_with("google/protobuf/");
}

// Called for keys that are not schema names. json_name() is the name set in the schema or else the
// derived lowerCamel form, so cpuStats leads to cpu_stats. Null means no such field.
const pb::FieldDescriptor* FindFieldByJsonName(const pb::Descriptor* d, const std::string& name) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == name) return d->field(i);
  }
  return nullptr;
}

// Walks the document beside the descriptors and refuses a field named twice.
class DuplicateKeyCheck : public nlohmann::json::json_sax_t {
 public:
  explicit DuplicateKeyCheck(const pb::Descriptor* root) : root_(root) {}

  const std::string& Error() const { return error_; }

  // A scalar just uses up the pending field. A null counts like any other value, so a field given
  // as null and then as 1 is a duplicate.
  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }

  bool start_object(std::size_t) override {
    Frame frame;
    // Taken before the new frame is pushed, because the pending field sits in the parent's frame.
    const Pending p = TakePending();
    if (frames_.empty()) {
      frame.kind = Frame::kMessage;
      frame.message = root_;
    } else if (p.field != nullptr && p.field->is_map() && !p.in_list) {
      frame.kind = Frame::kMap;
      frame.map_value = p.field->message_type()->map_value();
    } else if (p.field != nullptr && p.field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
               !p.field->is_map() && (p.in_list || !p.field->is_repeated()) &&
               !HasSpecialJSON(p.field->message_type())) {
      // A repeated field qualifies only for an object inside its list. An object that fits no case
      // stays kOpaque, and its keys are not checked.
      frame.kind = Frame::kMessage;
      frame.message = p.field->message_type();
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool key(string_t& key) override {
    Frame& top = frames_.back();
    top.pending = {};
    if (top.kind == Frame::kMessage) {
      const pb::FieldDescriptor* f = top.message->FindFieldByName(key);
      if (f == nullptr) f = FindFieldByJsonName(top.message, key);
      if (f == nullptr) return true;  // the protobuf reader refuses it
      // Recorded by field number, so the schema name and the JSON name of one field collide: after
      // "cpu_stats", "cpuStats" fails to insert. Returning false stops the parse.
      if (!top.seen_fields.insert(f->number()).second) {
        error_ = "duplicate field \"" + key + "\" in " + top.message->full_name();
        return false;
      }
      top.pending.field = f;
    } else if (top.kind == Frame::kMap) {
      if (!top.seen_keys.insert(key).second) {
        error_ = "duplicate map key \"" + key + "\"";
        return false;
      }
      // The value of a map entry is described by the value field of the entry type, so a message
      // value gets a checked frame of its own.
      top.pending.field = top.map_value;
    }
    return true;
  }

  bool end_object() override {
    frames_.pop_back();
    if (!frames_.empty()) frames_.back().pending = {};
    return true;
  }

  bool start_array(std::size_t) override {
    Pending p = TakePending();
    Frame frame;
    frame.kind = Frame::kList;
    // A list directly inside a list gets no field, as protobuf has no repeated field of lists.
    if (p.field != nullptr && p.field->is_repeated() && !p.in_list) {
      frame.list_field = p.field;
    }
    frames_.push_back(std::move(frame));
    frames_.back().pending = {frames_.back().list_field, true};
    return true;
  }

  bool end_array() override {
    frames_.pop_back();
    if (!frames_.empty()) frames_.back().pending = {};
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  // What the next value belongs to; a null field means that no descriptor describes it.
  struct Pending {
    const pb::FieldDescriptor* field = nullptr;
    bool in_list = false;
  };
  // The kind decides which pointer is set: message for kMessage, map_value for kMap, list_field
  // for kList if the field is known. The seen sets belong to one object, so the same key in two
  // sibling objects does not clash.
  struct Frame {
    enum Kind { kMessage, kMap, kList, kOpaque } kind = kOpaque;
    const pb::Descriptor* message = nullptr;
    const pb::FieldDescriptor* map_value = nullptr;
    const pb::FieldDescriptor* list_field = nullptr;
    std::set<int> seen_fields;
    std::set<std::string> seen_keys;
    Pending pending;
  };

  Pending TakePending() {
    // The top-level value has no parent; start_object gives it the root descriptor.
    if (frames_.empty()) return {};
    Pending p = frames_.back().pending;
    // Inside a list every element takes the list's field again.
    if (frames_.back().kind != Frame::kList) frames_.back().pending = {};
    return p;
  }
  bool Scalar() {
    TakePending();
    return true;
  }

  const pb::Descriptor* root_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

Result<void> ReadProtoJSON(std::string_view json, pb::Message& message) {
  message.Clear();
  // Comes before both parsers, so neither sees a document refused here.
  if (auto shallow = CheckJsonNesting(json); !shallow) return Fail(shallow.error());
  DuplicateKeyCheck check(message.GetDescriptor());
  // The last argument asks for strict parsing: text after the end of the document is an error.
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &check,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) return Fail(check.Error().empty() ? std::string("invalid JSON") : check.Error());
  pb::util::JsonParseOptions options;  // defaults: unknown keys are refused
  const auto status =
      pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &message, options);
  if (!status.ok()) {
    // The parser can fail after some fields are already stored, so these are dropped.
    message.Clear();
    return Fail(std::string(status.message()));
  }
  return {};
}

}  // namespace ow::api::v1
