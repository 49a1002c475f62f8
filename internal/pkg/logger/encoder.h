// The JSON pieces of an entry, appended to a buffer without allocating beyond
// the buffer's own growth.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/logger/logger.h"

namespace ow::logger::detail {

// A growable byte buffer whose appends stay inline (std::string's do not).
class Buffer {
 public:
  void Clear() { size_ = 0; }
  void Append(const char* p, size_t n) {
    if (cap_ - size_ < n) Grow(n);
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  void Fill(size_t n, char c) {
    std::memset(Room(n), c, n);
    size_ += n;
  }
  void Push(char c) {
    if (size_ == cap_) Grow(1);
    data_[size_++] = c;
  }
  // Room for `n` more bytes at the returned position; Commit says how many were used.
  char* Room(size_t n) {
    if (cap_ - size_ < n) Grow(n);
    return data_.get() + size_;
  }
  void Commit(size_t n) { size_ += n; }

  std::string_view View() const { return {data_.get(), size_}; }
  size_t Capacity() const { return cap_; }
  // Gives the memory back.
  void Release() {
    data_.reset();
    size_ = cap_ = 0;
  }

 private:
  void Grow(size_t n);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// `s` as a quoted JSON string: \" \\ \n \r \t, other bytes below 0x20 as
// \u00xx, invalid UTF-8 bytes as \ufffd, everything else as it is.
void AppendJSONString(Buffer& buf, std::string_view s);

// The shortest digits that read back as the same value of `bits` bits, in
// plain decimal notation (never an exponent); NaN and infinities as the
// strings "NaN", "+Inf" and "-Inf".
void AppendFloat(Buffer& buf, double f, int bits);

void AppendInt(Buffer& buf, int64_t i);
void AppendUint(Buffer& buf, uint64_t u);

// Nanoseconds as floating-point seconds.
void AppendSeconds(Buffer& buf, int64_t nanos);

// `,"key":value`.
void AppendField(Buffer& buf, const Field& field);

// The last directory of `file`, "/", the file name, ":" and the line (the
// whole path when it has fewer than two parts), quoted.
void AppendCaller(Buffer& buf, const char* file, int line);

}  // namespace ow::logger::detail
