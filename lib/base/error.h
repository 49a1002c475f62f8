// ow::Error and ow::Result: the error value every fallible function returns.
//
// An error carries its whole text (each level puts its step in front, as in
// "failed to create bundle: no such file"), the error it wraps, an optional
// gRPC status code and an optional kind that callers can match through the
// chain of causes (the counterpart of matching a sentinel error).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ow {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // `text` is the complete message; `cause` is kept for Cause()/Is()/FindCode().
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& Text() const { return text_; }
  // Same as Text(); named after the error interface the texts come from.
  const std::string& What() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // gRPC status code of this error itself (not of its causes).
  std::optional<int> Code() const { return code_; }
  // The first status code found along this error and its causes.
  std::optional<int> FindCode() const;

  std::string_view Kind() const { return kind_; }
  // True when this error or one of its causes carries `kind`.
  bool Is(std::string_view kind) const;

  Error WithCode(int code) const& {
    Error e = *this;
    e.code_ = code;
    return e;
  }
  Error WithCode(int code) && {
    code_ = code;
    return std::move(*this);
  }
  Error WithKind(std::string_view kind) const& {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }
  Error WithKind(std::string_view kind) && {
    kind_ = kind;
    return std::move(*this);
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> code_;
  std::string_view kind_;  // static storage only: kinds are named constants
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// "<step>: <cause text>", keeping the cause.
inline Error Wrap(std::string_view step, Error cause) {
  std::string text(step);
  text += ": ";
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

inline std::optional<int> Error::FindCode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_) return e->code_;
  }
  return std::nullopt;
}

inline bool Error::Is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->kind_.empty() && e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace ow
