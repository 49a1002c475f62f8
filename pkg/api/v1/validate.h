// Validation of API messages. Every message type of orbweave.api.v1 checks
// itself by asking each embedded message to check itself, and reports a
// failure under the name of the embedding field; the standard types
// (timestamps, durations, wrappers, empty) offer no validation and pass.
//
// One walker over the descriptors serves every message type: fields outside
// oneofs in declaration order, then the set member of each oneof; elements of
// lists in index order, values of maps in ascending key order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "lib/base/error.h"

namespace ow::api::v1 {

// A failure of one message: its ValidationError record, or the MultiError of ValidateAll.
class ValidationFailure {
 public:
  virtual ~ValidationFailure() = default;
  virtual std::string Error() const = 0;
  // "LeaseGrantRequestValidationError" / "LeaseGrantRequestMultiError".
  virtual std::string ErrorName() const = 0;
};

using ValidationFailurePtr = std::shared_ptr<const ValidationFailure>;

// The error record of one failing field.
class ValidationError final : public ValidationFailure {
 public:
  ValidationError(std::string message_type, std::string field, std::string reason,
                  ValidationFailurePtr cause, bool key)
      : message_type_(std::move(message_type)), field_(std::move(field)),
        reason_(std::move(reason)), cause_(std::move(cause)), key_(key) {}

  const std::string& Field() const { return field_; }
  const std::string& Reason() const { return reason_; }
  const ValidationFailurePtr& Cause() const { return cause_; }
  bool Key() const { return key_; }
  // "invalid [key for ]<Type>.<field>: <reason>[ | caused by: <cause>]"
  std::string Error() const override;
  std::string ErrorName() const override { return message_type_ + "ValidationError"; }

 private:
  std::string message_type_;
  std::string field_;
  std::string reason_;
  ValidationFailurePtr cause_;
  bool key_;
};

// Every failing field of ValidateAll, in walk order; never empty.
class MultiError final : public ValidationFailure {
 public:
  MultiError(std::string message_type, std::vector<std::shared_ptr<const ValidationError>> errors)
      : message_type_(std::move(message_type)), errors_(std::move(errors)) {}

  const std::vector<std::shared_ptr<const ValidationError>>& AllErrors() const { return errors_; }
  // The records' texts joined by "; ".
  std::string Error() const override;
  std::string ErrorName() const override { return message_type_ + "MultiError"; }

 private:
  std::string message_type_;
  std::vector<std::shared_ptr<const ValidationError>> errors_;
};

inline constexpr std::string_view kEmbeddedMessageFailed = "embedded message failed validation";

// The first failure (null on success). An absent message passes.
ValidationFailurePtr ValidateMessage(const google::protobuf::Message* message);
// Every failure as one MultiError (null on success). An absent message passes.
ValidationFailurePtr ValidateAllMessage(const google::protobuf::Message* message);

// The same as ow::Result, with the failure's text as the error (code InvalidArgument).
Result<void> Validate(const google::protobuf::Message& message);
Result<void> ValidateAll(const google::protobuf::Message& message);

// True when the message's type offers validation (types of this package).
bool OffersValidation(const google::protobuf::Message& message);

// A message type's checks of its own values, run before its embedded
// messages are visited. The package declares none; types made elsewhere
// (tests, later rule sets) register theirs here before serving starts.
using OwnCheck = std::function<ValidationFailurePtr(const google::protobuf::Message&, bool all)>;
void RegisterOwnCheck(const google::protobuf::Descriptor* descriptor, OwnCheck check);

}  // namespace ow::api::v1
