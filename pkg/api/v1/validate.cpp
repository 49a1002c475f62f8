/*
 * Walks a protobuf message by reflection and turns what fails inside it into nested failure
 * records. ValidateMessage and ValidateAllMessage start a Walker in first-failure or collect-all
 * mode; it runs the check registered for the message's type, then starts another Walker for each
 * embedded API message, so the recursion follows the message tree. Each level wraps the failure
 * from below as the cause of its own record. The registered checks are shared by the whole process
 * behind a reader-writer lock. Validate and ValidateAll reduce the resulting tree to one error
 * text.
 */
#include "pkg/api/v1/validate.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.h>

#include "pkg/api/v1/frame.h"

namespace ow::api::v1 {
namespace {

namespace pb = google::protobuf;

constexpr int kInvalidArgument = 3;

struct OwnChecks {
  std::shared_mutex mu;
  std::unordered_map<const pb::Descriptor*, OwnCheck> checks;
};

// A function-local static is built on first use, so a registration made during static
// initialisation of another source file finds it ready.
OwnChecks& Checks() {
  static OwnChecks checks;
  return checks;
}

// The returned pointer is used after the lock is gone. Adding other types leaves it valid, since
// unordered_map keeps elements in place on rehash, but registering the same type again overwrites
// the function it points to, so do not do that while a walk runs.
const OwnCheck* FindOwnCheck(const pb::Descriptor* d) {
  auto& c = Checks();
  std::shared_lock lock(c.mu);
  auto it = c.checks.find(d);
  return it == c.checks.end() ? nullptr : &it->second;
}

// Text of a map key, as fmt's %v prints it.
std::string MapKeyText(const pb::Message& entry, const pb::Reflection& r,
                       const pb::FieldDescriptor* key) {
  // Protobuf allows just integers, booleans and strings as map keys, so the default case is there
  // to complete the switch.
  switch (key->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return r.GetString(entry, key);
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r.GetInt32(entry, key));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r.GetInt64(entry, key));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r.GetUInt32(entry, key));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r.GetUInt64(entry, key));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return r.GetBool(entry, key) ? "true" : "false";
    default:
      return {};
  }
}

// One Walker serves one message and one Run: it borrows the message and gives its collected errors
// away at the end.
class Walker {
 public:
  Walker(const pb::Message& message, bool all) : message_(message), all_(all) {}

  ValidationFailurePtr Run() {
    const pb::Descriptor* d = message_.GetDescriptor();
    if (const OwnCheck* own = FindOwnCheck(d)) {
      if (auto failure = (*own)(message_, all_)) {
        if (!all_) return failure;
        // The records are merged flat into this level's list, so own failures stand beside those
        // of embedded fields instead of one level deeper.
        if (auto multi = std::dynamic_pointer_cast<const MultiError>(failure)) {
          for (const auto& e : multi->AllErrors()) errors_.push_back(e);
        } else if (auto record = std::dynamic_pointer_cast<const ValidationError>(failure)) {
          errors_.push_back(record);
        }
      }
    }
    const pb::Reflection* r = message_.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Members of a real oneof wait for the second loop. The synthetic oneof behind a proto3
      // optional field does not count here, so such fields stay in this loop.
      if (f->real_containing_oneof() != nullptr) continue;
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (auto stop = VisitField(*r, f)) return stop;
    }
    // Protobuf lists real oneofs before synthetic ones, so indexes below this count reach the real
    // ones.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const pb::FieldDescriptor* f = r->GetOneofFieldDescriptor(message_, d->oneof_decl(i));
      if (f == nullptr || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (auto stop = Visit(r->GetMessage(message_, f), [f] { return GoCamelCase(f->name()); })) {
        return stop;
      }
    }
    if (all_ && !errors_.empty()) {
      return std::make_shared<MultiError>(ApiTypeName(d), std::move(errors_));
    }
    return nullptr;
  }

 private:
  ValidationFailurePtr VisitField(const pb::Reflection& r, const pb::FieldDescriptor* f) {
    if (f->is_map()) {
      const pb::FieldDescriptor* value_field = f->message_type()->map_value();
      if (value_field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
      std::vector<std::pair<std::string, const pb::Message*>> entries;
      const pb::FieldDescriptor* key_field = f->message_type()->map_key();
      const int n = r.FieldSize(message_, f);
      for (int i = 0; i < n; ++i) {
        const pb::Message& entry = r.GetRepeatedMessage(message_, f, i);
        const pb::Reflection* er = entry.GetReflection();
        if (!er->HasField(entry, value_field)) continue;  // an absent value passes
        entries.emplace_back(MapKeyText(entry, *er, key_field), &er->GetMessage(entry, value_field));
      }
      // Protobuf leaves map order unspecified; sorting makes the first failure and the order of
      // the list repeatable. Keys compare as text, so 10 comes before 9.
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, value] : entries) {
        if (auto stop = Visit(*value, [&] { return GoCamelCase(f->name()) + "[" + key + "]"; })) {
          return stop;
        }
      }
      return nullptr;
    }
    if (f->is_repeated()) {
      const int n = r.FieldSize(message_, f);
      for (int i = 0; i < n; ++i) {
        if (auto stop = Visit(r.GetRepeatedMessage(message_, f, i), [&] {
              return GoCamelCase(f->name()) + "[" + std::to_string(i) + "]";
            })) {
          return stop;
        }
      }
      return nullptr;
    }
    if (!r.HasField(message_, f)) return nullptr;  // an absent value passes
    return Visit(r.GetMessage(message_, f), [f] { return GoCamelCase(f->name()); });
  }

  // Returns a failure only when the walk must stop (Validate mode).
  // The path is made only for a failure.
  template <class PathFn>
  ValidationFailurePtr Visit(const pb::Message& value, PathFn path) {
    // Recursion ends here for the standard types.
    if (!IsApiMessage(value.GetDescriptor())) return nullptr;
    // The child runs in the same mode, so in collect-all mode the cause is itself a multi-error
    // when the child found anything.
    ValidationFailurePtr cause = Walker(value, all_).Run();
    if (!cause) return nullptr;
    auto record = std::make_shared<ValidationError>(ApiTypeName(message_.GetDescriptor()), path(),
                                                    std::string(kEmbeddedMessageFailed),
                                                    std::move(cause), false);
    if (!all_) return record;
    errors_.push_back(std::move(record));
    return nullptr;
  }

  const pb::Message& message_;
  bool all_;
  std::vector<std::shared_ptr<const ValidationError>> errors_;
};

// A null pointer and a message from another package both count as nothing to walk, which the
// callers report as success.
bool NeedsWalk(const pb::Message* message) {
  return message != nullptr && IsApiMessage(message->GetDescriptor());
}

}  // namespace

// Causes are appended by recursion, so the outermost message comes first and the innermost reason
// last.
std::string ValidationError::Error() const {
  std::string text = "invalid ";
  if (key_) text += "key for ";
  text += message_type_;
  text += ".";
  text += field_;
  text += ": ";
  text += reason_;
  if (cause_) {
    text += " | caused by: ";
    text += cause_->Error();
  }
  return text;
}

std::string MultiError::Error() const {
  std::string text;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors_[i]->Error();
  }
  return text;
}

ValidationFailurePtr ValidateMessage(const pb::Message* message) {
  if (!NeedsWalk(message)) return nullptr;
  return Walker(*message, false).Run();
}

ValidationFailurePtr ValidateAllMessage(const pb::Message* message) {
  if (!NeedsWalk(message)) return nullptr;
  return Walker(*message, true).Run();
}

// The structured failure is dropped here and its text and code remain; a caller that needs the
// field or the cause should use ValidateMessage.
Result<void> Validate(const pb::Message& message) {
  if (auto failure = ValidateMessage(&message)) {
    return Fail(ow::Error(failure->Error()).WithCode(kInvalidArgument));
  }
  return {};
}

Result<void> ValidateAll(const pb::Message& message) {
  if (auto failure = ValidateAllMessage(&message)) {
    return Fail(ow::Error(failure->Error()).WithCode(kInvalidArgument));
  }
  return {};
}

bool OffersValidation(const pb::Message& message) {
  return IsApiMessage(message.GetDescriptor());
}

// A second registration for the same type replaces the first.
void RegisterOwnCheck(const pb::Descriptor* descriptor, OwnCheck check) {
  auto& c = Checks();
  std::unique_lock lock(c.mu);
  c.checks[descriptor] = std::move(check);
}

}  // namespace ow::api::v1
