/*
 * Turns values and fields into JSON text at the end of a caller's Buffer. AppendField writes the
 * key and hands the value to the function for its kind, durations going through AppendSeconds to
 * AppendFloat. Numbers are formatted straight into buffer space or a small stack array, so heap
 * memory is requested only when the buffer grows.
 */
#include "internal/pkg/logger/encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "lib/gocompat/gocompat.h"

namespace ow::logger::detail {
namespace {

// Writes digits directly into reserved space and then commits the length used. 24 bytes suffice
// for the integers passed here: the longest 64-bit value, -9223372036854775808, takes 20, so the
// result needs no error check.
template <class T>
void AppendChars(Buffer& buf, T value) {
  char* at = buf.Room(24);
  auto r = std::to_chars(at, at + 24, value);
  buf.Commit(static_cast<size_t>(r.ptr - at));
}

// The inside of a JSON string, as zap writes it: HTML characters and line separators as
// they are.
void AppendEscaped(Buffer& buf, std::string_view s) {
  static constexpr lib::gocompat::JSONStringForm kForm{.escape_html = false,
                                                       .escape_line_separators = false};
  lib::gocompat::AppendJSONStringInside(s, kForm, [&buf](std::string_view piece) {
    buf.Append(piece.data(), piece.size());
  });
}

}  // namespace

void Buffer::Grow(size_t n) {
  // Doubling keeps repeated small appends cheap, `size_ + n` covers one large append, and 512 is
  // the floor for an empty buffer. With 512 bytes full, one more gives 1024, but 2000 more give
  // 2512.
  size_t cap = std::max<size_t>({cap_ * 2, size_ + n, 512});
  auto data = std::make_unique<char[]>(cap);
  // An empty buffer may have no storage yet, and memcpy must not be given a null pointer. The old
  // block is freed by the move below, so a position from Room does not survive growth.
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  cap_ = cap;
}

void AppendJSONString(Buffer& buf, std::string_view s) {
  buf.Push('"');
  AppendEscaped(buf, s);
  buf.Push('"');
}

// Works on the digits and exponent of the scientific form. JSON has no number for NaN or infinity,
// hence the quoted words.
void AppendFloat(Buffer& buf, double f, int bits) {
  if (std::isnan(f)) {
    buf.Append("\"NaN\"");
    return;
  }
  if (std::isinf(f)) {
    buf.Append(f > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  // The shortest digits that read back, then laid out in plain decimal
  // notation with zeros filled in (not the exact decimal value of `f`).
  char sci[64];
  // The cast matters: 0.1f held as a double would need many more digits to read back, while as a
  // float it is just 0.1.
  std::to_chars_result r =
      bits == 32 ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(f),
                                 std::chars_format::scientific)
                 : std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  if (text.front() == '-') {
    buf.Push('-');
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  char digits[32];
  size_t nd = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits[nd++] = c;
  }
  int exp = 0;
  // from_chars rejects a leading plus but takes a minus, so "e+21" is read from the 2 and "e-07"
  // from the minus.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  // 1.5 gives digits "15" and exponent 0, so dp is 1: "1", a point, "5". 1e21 has one digit and dp
  // 22, so 21 zeros follow it. 1e-7 has dp -6: "0.", six zeros, "1".
  const int dp = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(nd);
  if (dp > 0) {
    buf.Append(digits, static_cast<size_t>(std::min(n, dp)));
    if (dp > n) buf.Fill(static_cast<size_t>(dp - n), '0');
  } else {
    buf.Push('0');
  }
  if (n > dp) {
    buf.Push('.');
    if (dp < 0) buf.Fill(static_cast<size_t>(-dp), '0');
    const int from = std::max(dp, 0);
    buf.Append(digits + from, static_cast<size_t>(n - from));
  }
}

void AppendInt(Buffer& buf, int64_t i) { AppendChars(buf, i); }
void AppendUint(Buffer& buf, uint64_t u) { AppendChars(buf, u); }

void AppendSeconds(Buffer& buf, int64_t nanos) {
  AppendFloat(buf, static_cast<double>(nanos) / 1e9, 64);
}

// Starts with a comma, so the caller must already have written an earlier member of the object.
void AppendField(Buffer& buf, const Field& field) {
  buf.Push(',');
  AppendJSONString(buf, field.key);
  buf.Push(':');
  switch (field.kind) {
    case Field::Kind::kString:
      AppendJSONString(buf, field.text);
      break;
    case Field::Kind::kInt:
      AppendInt(buf, field.number.i);
      break;
    case Field::Kind::kUint:
      AppendUint(buf, field.number.u);
      break;
    case Field::Kind::kFloat64:
      AppendFloat(buf, field.number.f, 64);
      break;
    case Field::Kind::kFloat32:
      AppendFloat(buf, field.number.f, 32);
      break;
    case Field::Kind::kBool:
      buf.Append(field.number.i != 0 ? "true" : "false");
      break;
    case Field::Kind::kDuration:
      AppendSeconds(buf, field.number.i);
      break;
  }
}

void AppendCaller(Buffer& buf, const char* file, int line) {
  std::string_view path = file != nullptr ? std::string_view(file) : std::string_view();
  std::string_view shown = path;
  // For "/file.cpp" the last slash is at 0, and `last - 1` would wrap round to the largest value;
  // the check keeps the whole path instead.
  if (size_t last = path.rfind('/'); last != std::string_view::npos && last > 0) {
    if (size_t prev = path.rfind('/', last - 1); prev != std::string_view::npos) {
      shown = path.substr(prev + 1);
    }
  }
  buf.Push('"');
  // Escaped without quotes, because the line number belongs inside the same string.
  AppendEscaped(buf, shown);
  buf.Push(':');
  AppendChars(buf, line);
  buf.Push('"');
}

}  // namespace ow::logger::detail
