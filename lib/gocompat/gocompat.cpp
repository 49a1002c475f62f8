/*
 * Formats and parses text the way Go's standard library does, so that durations, numbers, times,
 * paths, JSON strings and error lists read the same as from a Go program. Floats take two steps:
 * ShortestDigits reduces the value to digits and a decimal exponent, then FormatE or FormatF lays
 * them out with a precision the caller derives from the digit count. Times are split with floor
 * division and turned into a date by CivilFromDays. Parse failures come back as a failed Result
 * whose text follows Go's wording. The functions keep nothing between calls, so they can be used
 * in any order.
 */
#include "lib/gocompat/gocompat.h"

#include <time.h>

#include <cstring>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <csignal>
#include <utility>

#include "lib/base/hex.h"

namespace ow::lib::gocompat {
namespace {

// Writes the fraction of v (prec decimal digits, trailing zeros dropped, with a
// leading '.' if anything remains) in front of `w` and returns v without those digits.
uint64_t PrependFrac(std::string& w, uint64_t v, int prec) {
  // Works from the last digit forward, and print stays off until the first nonzero digit. For v =
  // 1500 and prec = 3 the two zeros are dropped, ".5" is put in front of w and 1 is returned.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  w.insert(0, frac);
  return v;
}

void PrependInt(std::string& w, uint64_t v) { w.insert(0, std::to_string(v)); }

// The width counts digits without the sign: -5 at width 4 gives "-0005". Longer numbers are not
// cut.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Proleptic Gregorian date of a day count since 1970-01-01.
void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 1 March of year 0. With years starting in March the leap day is the last day of
  // the year, so it does not disturb the month arithmetic. Day 0 of the input becomes 719468 and
  // comes out as 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for negative
  // z, which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365; otherwise the last days of a long cycle would
  // fall into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 153 days together, so this gives the month with March as 0.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Rounds toward negative infinity, where C++ division rounds toward zero. FloorDiv(-1, 86400) is
// -1, so for a positive b the remainder a - q * b is not negative, as the time code needs.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The decimal digits of a float as Go's shortest conversion yields them:
// value = 0.d[0]d[1]... * 10^dp; zero has no digits.
struct Digits {
  // 1500 is held as d = "15" and dp = 4, and 0.015 as d = "15" and dp = -1.
  bool neg = false;
  std::string d;
  int dp = 0;
};

// Expects a finite f, since the parsing below relies on an 'e' in the text; the callers deal with
// NaN and infinities first. Without a precision, std::to_chars yields the fewest digits that read
// back as the same value.
Digits ShortestDigits(double f, int bits) {
  std::array<char, 64> buf{};
  std::to_chars_result res;
  if (bits == 32) {
    // The shortest digits depend on the type: 0.1f converted as a double would show
    // 0.10000000149011612.
    res = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(f),
                        std::chars_format::scientific);
  } else {
    res = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  }
  std::string_view text(buf.data(), res.ptr - buf.data());
  Digits digs;
  if (!text.empty() && text[0] == '-') {
    digs.neg = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') digs.d += c;
  }
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  // std::from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Zero arrives as "0e+00". The sign is kept, so negative zero still prints as "-0".
  if (digs.d == "0") {
    digs.d.clear();
    digs.dp = 0;
  } else {
    // The text has one digit before the point, while Digits puts the point before the first digit,
    // hence one more.
    digs.dp = exp + 1;
  }
  return digs;
}

// Go's fmtE: d.ddd e±dd with `prec` digits after the point.
std::string FormatE(const Digits& digs, int prec) {
  // Digits beyond prec are cut, not rounded, so callers pass at least nd - 1. The digits "15" with
  // dp = 4 and prec = 1 give "1.5e+03".
  std::string out;
  if (digs.neg) out += '-';
  const int nd = static_cast<int>(digs.d.size());
  out += nd == 0 ? '0' : digs.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(digs.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += 'e';
  int exp = nd == 0 ? 0 : digs.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  // The exponent has at least two digits, as in Go.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
  return out;
}

// Go's fmtF: integer part, then `prec` digits after the point.
std::string FormatF(const Digits& digs, int prec) {
  std::string out;
  if (digs.neg) out += '-';
  const int nd = static_cast<int>(digs.d.size());
  if (digs.dp > 0) {
    const int m = std::min(nd, digs.dp);
    out.append(digs.d, 0, m);
    // Fills the places between the last digit and the point: "15" with dp = 4 gives "1500".
    for (int i = m; i < digs.dp; ++i) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Position of the i-th decimal within d. A negative j is a zero between the point and the
      // first digit: "15" with dp = -1 and prec = 3 gives "0.015".
      const int j = digs.dp + i - 1;
      out += (j >= 0 && j < nd) ? digs.d[j] : '0';
    }
  }
  return out;
}

std::optional<std::string> SpecialFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return std::nullopt;
}

}  // namespace

// Builds the text from right to left, starting with the unit. For 5,400 seconds w grows from "s"
// to "0s", "30m0s" and "1h30m0s". Hours are the largest unit, so a longer duration just shows more
// of them.
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  if (neg) u = -u;  // wraps correctly for the minimum value
  std::string w;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      w = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      w = "\u00b5s";
    } else {
      prec = 6;
      w = "ms";
    }
    u = PrependFrac(w, u, prec);
    PrependInt(w, u);
  } else {
    w = "s";
    u = PrependFrac(w, u, 9);
    PrependInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      w.insert(0, "m");
      PrependInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        w.insert(0, "h");
        PrependInt(w, u);
      }
    }
  }
  if (neg) w.insert(0, "-");
  return w;
}

Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits) {
  std::uint64_t value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value, base);
  // On overflow std::from_chars still moves ptr past the digits that match. Testing ptr first
  // therefore reports a number that is both too long and followed by junk as a syntax error.
  if (s.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return Fail("strconv.ParseUint: parsing " + Quote(s) + ": invalid syntax");
  }
  // Shifting a 64-bit value by 64 is undefined, so the width test comes first. With bits = 8, 256
  // >> 8 is 1 and is refused, while 255 passes.
  if (ec == std::errc::result_out_of_range || (bits < 64 && value >> bits != 0)) {
    return Fail("strconv.ParseUint: parsing " + Quote(s) + ": value out of range");
  }
  return value;
}

namespace {

// Parses a decimal number with an optional sign into a signed value of the given width, which must
// be 1 to 64. fn only names the Go function in the error text.
Result<std::int64_t> ParseSigned(std::string_view s, int bits, std::string_view fn) {
  const auto fail = [&](const char* why) {
    return Fail("strconv." + std::string(fn) + ": parsing " + Quote(s) + ": " + why);
  };
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid syntax");
  // One sign has been removed, so a second one fails here. With nothing but digits left,
  // std::from_chars can fail only by overflow.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t bound = std::uint64_t{1} << (bits - 1);
  // The negative side reaches one further: with 8 bits, -128 is accepted and 128 is not.
  const std::uint64_t limit = negative ? bound : bound - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    return fail("value out of range");
  }
  // Negating as unsigned also covers the lowest value, whose magnitude does not fit a signed
  // integer of 64 bits.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s, int bits) {
  return ParseSigned(s, bits, "ParseInt");
}

Result<std::int64_t> Atoi(std::string_view s) { return ParseSigned(s, 64, "Atoi"); }

// Takes exactly these spellings; other mixes of case, such as "tRUE", are an error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail("strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, int utc_offset_seconds) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps nanos between 0 and 999,999,999 before 1970 too: ns = -1 becomes secs = -1
  // and nanos = 999,999,999.
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  const int64_t nanos = ns - secs * 1'000'000'000;
  // Shifts the clock reading into the zone before the split into days, so the offset can change
  // the date as well.
  secs += utc_offset_seconds;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);

  std::string out;
  out.reserve(40);
  AppendPadded(out, year, 4);
  out += '-';
  AppendPadded(out, month, 2);
  out += '-';
  AppendPadded(out, day, 2);
  out += 'T';
  AppendPadded(out, sod / 3600, 2);
  out += ':';
  AppendPadded(out, sod / 60 % 60, 2);
  out += ':';
  AppendPadded(out, sod % 60, 2);
  if (nanos != 0) {
    std::string frac = std::to_string(nanos);
    // Leading zeros must be restored before trailing ones go: 50,000,000 becomes "050000000" and
    // then "05". As nanos is not zero, at least one digit remains.
    frac.insert(0, 9 - frac.size(), '0');
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  // Only an exact zero gives 'Z'; an offset of 30 seconds is shown as "+00:00".
  if (utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    // Whole minutes, truncated toward zero; seconds of the offset are not shown.
    int zone = utc_offset_seconds / 60;
    if (zone < 0) {
      out += '-';
      zone = -zone;
    } else {
      out += '+';
    }
    AppendPadded(out, zone / 60, 2);
    out += ':';
    AppendPadded(out, zone % 60, 2);
  }
  return out;
}

// Uses the local offset in force at t itself, so daylight saving time follows the date shown. If
// the conversion fails, the time is given in UTC.
std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(FloorDiv(ns, 1'000'000'000));
  struct tm tm {};
  int offset = 0;
  if (localtime_r(&secs, &tm) != nullptr) offset = static_cast<int>(tm.tm_gmtoff);
  return FormatRFC3339Nano(t, offset);
}

// Works on the text alone and does not look at the file system, so symbolic links play no part.
// "a//b/../c" becomes "a/c", "/.." becomes "/", and a leading ".." of a relative path is kept.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where out can no longer be backtracked by ".."
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in this branch's condition stays in range because a '.' at the very
      // end was taken by the branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element together with the slash before it, but stops at dotdot, which
        // protects the root slash or the ".." elements already kept.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A later ".." must not remove this one, so the limit moves behind it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string FormatFloatG(double f, int bits) {
  if (bits == 32) f = static_cast<float>(f);
  if (auto special = SpecialFloat(f)) return *special;
  const Digits digs = ShortestDigits(f, bits);
  const int nd = static_cast<int>(digs.d.size());
  // Shortest %g: exponent form below 1e-4 or from 1e6 on (eprec fixed at 6).
  const int exp = digs.dp - 1;
  // 100000 has exp = 5 and stays "100000"; 1500000 has exp = 6 and becomes "1.5e+06".
  if (exp < -4 || exp >= 6) return FormatE(digs, std::max(nd - 1, 0));
  // The precision is the number of digits behind the point. It would be negative for a number such
  // as 1500, hence the lower limit of 0.
  return FormatF(digs, std::max(nd - digs.dp, 0));
}

std::optional<std::string> FormatJSONFloat(double f, int bits) {
  if (bits == 32) f = static_cast<float>(f);
  // JSON has no notation for these values, so the caller gets no text.
  if (std::isnan(f) || std::isinf(f)) return std::nullopt;
  const double abs = std::fabs(f);
  bool use_e = false;
  if (abs != 0) {
    if (bits == 32) {
      // Compared as float, because the limits rounded to float differ from their double values.
      const float a = static_cast<float>(abs);
      use_e = a < 1e-6f || a >= 1e21f;
    } else {
      use_e = abs < 1e-6 || abs >= 1e21;
    }
  }
  const Digits digs = ShortestDigits(f, bits);
  const int nd = static_cast<int>(digs.d.size());
  if (!use_e) return FormatF(digs, std::max(nd - digs.dp, 0));
  std::string out = FormatE(digs, std::max(nd - 1, 0));
  // "e-07" -> "e-7"
  const size_t len = out.size();
  // Only a one-digit negative exponent has a zero to drop: "e-10" has a '1' there, and positive
  // exponents start at 21.
  if (len >= 4 && out[len - 4] == 'e' && out[len - 3] == '-' && out[len - 2] == '0') {
    out[len - 2] = out[len - 1];
    out.pop_back();
  }
  return out;
}

std::string JoinErrorTexts(std::span<const Error> errors, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += separator;
    out += errors[i].Text();
  }
  return out;
}

namespace {

// Shared by both MultiErrorText overloads; text_of(i) supplies the i-th text. The texts "a" and
// "b" give "2 errors occurred:\n\t* a\n\t* b\n\n".
template <class Texts>
std::string MultiErrorTextOf(std::size_t n, Texts&& text_of) {
  std::string out =
      n == 1 ? std::string("1 error occurred:\n\t") : std::to_string(n) + " errors occurred:\n\t";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += "\n\t";
    out += "* ";
    out += text_of(i);
  }
  out += "\n\n";
  return out;
}

}  // namespace

namespace {

// Indexed by number - 1.
constexpr std::string_view kSignalNames[] = {
    "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
    "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
    "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

}  // namespace

std::string_view SignalName(int signal) {
  // The table covers 1 to 31; other numbers give an empty name.
  if (signal < 1 || signal > static_cast<int>(std::size(kSignalNames))) return {};
  return kSignalNames[signal - 1];
}

// Needs the full name in capitals, with "SIG". An unknown name gives 0, which is not the number of
// any signal in the table.
int SignalNumber(std::string_view name, bool aliases) {
  for (std::size_t i = 0; i < std::size(kSignalNames); ++i) {
    if (kSignalNames[i] == name) return static_cast<int>(i + 1);
  }
  if (aliases && name == "SIGIOT") return SIGABRT;
  if (aliases && name == "SIGPOLL") return SIGIO;
  return 0;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto [r, n] = DecodeRune(s);
    // A correctly encoded U+FFFD takes three bytes, so the length tells it from a byte that could
    // not be decoded.
    if (r == kRuneError && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string MultiErrorText(std::span<const std::string> texts) {
  return MultiErrorTextOf(texts.size(),
                          [&](std::size_t i) -> const std::string& { return texts[i]; });
}

std::string MultiErrorText(std::span<const Error> errors) {
  return MultiErrorTextOf(errors.size(),
                          [&](std::size_t i) -> const std::string& { return errors[i].Text(); });
}

Error MultiError(std::span<const Error> errors) {
  constexpr int kUnknown = 2;
  // Takes errors.front(), so the list must not be empty.
  return Error(MultiErrorText(errors), errors.front()).WithCode(kUnknown);
}

Result<std::string> DecodeBase64(std::string_view src) {
  // Maps each byte to its 6-bit value. Those end at 63, so 0xff is free to mark bytes outside the
  // alphabet.
  static constexpr auto kDecodeMap = [] {
    std::array<std::uint8_t, 256> m{};
    m.fill(0xff);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return m;
  }();
  auto corrupt = [](std::size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  auto newline = [](char c) { return c == '\n' || c == '\r'; };

  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    // One quantum of up to four characters.
    std::array<std::uint32_t, 4> dbuf{};
    int dlen = 4;
    bool done = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // Names the start of the incomplete group: "TWFuTW" fails at byte 4.
        return corrupt(si - static_cast<std::size_t>(j));  // padding is required
      }
      const char in = src[si++];
      const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (newline(in)) {
        // Cancels the loop's increment, so a line break takes no place in the group.
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: the end of the data.
      if (j == 0 || j == 1) return corrupt(si - 1);
      // Two characters need two '=' signs, and line breaks may stand between them.
      if (j == 2) {
        while (si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      if (si < src.size()) return corrupt(si);  // trailing garbage
      // Two or three characters yield one or two bytes: "TWE=" has dlen = 3 and gives "Ma".
      dlen = j;
      done = true;
      break;
    }
    const std::uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    out.append(bytes, static_cast<std::size_t>(dlen - 1));
    if (done) break;
  }
  return out;
}

// Finds the longest start of s that can be copied as it is, then the escape for what follows. For
// a"b it gives plain = 1, the escape \" and consumed = 1. The next piece starts at plain +
// consumed, so a piece that holds an escape moves on by at least one byte.
JSONStringPiece NextJSONStringPiece(std::string_view s, const JSONStringForm& form) {
  JSONStringPiece p;
  auto escape = [&p](std::string_view text, std::size_t consumed) {
    // Copied because the text may sit in a local array. The longest escape used here has six
    // bytes.
    std::memcpy(p.escape, text.data(), text.size());
    p.escape_size = text.size();
    p.consumed = consumed;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && form.escape_html)) {
        ++i;
        continue;
      }
      p.plain = i;
      switch (c) {
        case '"':
          escape("\\\"", 1);
          break;
        case '\\':
          escape("\\\\", 1);
          break;
        case '\n':
          escape("\\n", 1);
          break;
        case '\r':
          escape("\\r", 1);
          break;
        case '\t':
          escape("\\t", 1);
          break;
        case '\b':
        case '\f':
          if (form.short_backspace_formfeed) {
            escape(c == '\b' ? "\\b" : "\\f", 1);
            break;
          }
          [[fallthrough]];
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
          escape(std::string_view(u, 6), 1);
        }
      }
      return p;
    }
    const auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      p.plain = i;
      // Replaces one bad byte at a time, so two in a row give two escapes.
      escape("\\ufffd", 1);
      return p;
    }
    // JSON allows these two separators unescaped, but older JavaScript treats them as line ends
    // inside a string.
    if ((r == 0x2028 || r == 0x2029) && form.escape_line_separators) {
      p.plain = i;
      escape(r == 0x2028 ? "\\u2028" : "\\u2029", n);
      return p;
    }
    // Steps over the whole character, so its later bytes are not decoded on their own.
    i += n;
  }
  p.plain = s.size();
  return p;
}

void AppendJSONString(std::string& out, std::string_view s, const JSONStringForm& form) {
  out += '"';
  AppendJSONStringInside(s, form, [&out](std::string_view piece) { out += piece; });
  out += '"';
}

}  // namespace ow::lib::gocompat
