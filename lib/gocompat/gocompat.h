// Exact text forms that peers and users rely on, as the original Go programs
// printed them. Everything here is pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/gocompat/text/text.h"

namespace ow::lib::gocompat {

// Go's time.Duration.String: "1h2m3.5s", "1.5ms", "2µs", "0s", "-1m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
// Anything else fails with `strconv.ParseBool: parsing "<s>": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// Go's strconv.ParseUint(s, base, bits) for base 10 or 16: digits only (no sign, no prefix), with
// `strconv.ParseUint: parsing "<s>": invalid syntax` or `...: value out of range`.
Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits);

// Go's strconv.ParseInt(s, 10, bits): an optional sign and decimal digits, with
// `strconv.ParseInt: parsing "<s>": invalid syntax` or `...: value out of range`.
Result<std::int64_t> ParseInt(std::string_view s, int bits = 64);
// Go's strconv.Atoi: the same as ParseInt(s, 64), with "strconv.Atoi" in its errors.
Result<std::int64_t> Atoi(std::string_view s);

// Go's time.RFC3339Nano layout: "2006-01-02T15:04:05.999999999Z07:00", fractional
// digits with trailing zeros removed (none at all for whole seconds); the clock reading
// is shifted by `utc_offset_seconds`, written as "Z" when zero, else "+hh:mm"/"-hh:mm".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, int utc_offset_seconds = 0);
// The same in the machine's local time zone (as Go's time.Local), offset from localtime_r.
std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t);

// The Linux names of the signals 1 to 31, "SIGHUP" to "SIGSYS", as runtimes and image
// configurations spell them; "" for any other number.
std::string_view SignalName(int signal);
// The number of a signal name, exact spelling only; 0 for any other text. With `aliases`, also
// SIGIOT (SIGABRT) and SIGPOLL (SIGIO).
int SignalNumber(std::string_view name, bool aliases = false);

// Go's utf8.ValidString: no malformed, overlong, surrogate or out-of-range sequence.
bool ValidUTF8(std::string_view s);

// Go's path.Clean: lexical clean-up of a slash-separated path ("" gives ".").
std::string CleanPath(std::string_view path);

// Go's strconv.FormatFloat(f, 'g', -1, bits) shortest form ("1e+21", "0.5", "NaN", "+Inf").
std::string FormatFloatG(double f, int bits = 64);
// encoding/json's number form of a float ('f' in [1e-6, 1e21), else 'e' with a
// two-digit minimum exponent trimmed: "1e-07" -> "1e-7"). NaN and infinities have none.
std::optional<std::string> FormatJSONFloat(double f, int bits = 64);

// Go's base64.StdEncoding.DecodeString: the standard alphabet, padding required, "\r" and
// "\n" anywhere skipped; a bad byte fails with "illegal base64 data at input byte N" (its
// offset in `src`).
Result<std::string> DecodeBase64(std::string_view src);

// Joins error texts with `separator` (nothing before the first or after the last).
std::string JoinErrorTexts(std::span<const Error> errors, std::string_view separator);

// The text of several errors as hashicorp/go-multierror writes it, which peers and probes show:
// "1 error occurred:\n\t* a\n\n", "2 errors occurred:\n\t* a\n\t* b\n\n".
std::string MultiErrorText(std::span<const std::string> texts);
std::string MultiErrorText(std::span<const Error> errors);
// That text as one error, the first error kept as its cause (its kind is found through it).
// Like a Go multierror, which has no status of its own, it answers gRPC UNKNOWN (2) whatever
// code its causes carry. `errors` is not empty.
Error MultiError(std::span<const Error> errors);

// How a JSON string is written. The defaults are Go's json.Marshal (up to Go 1.21): \", \\,
// \n, \r, \t, other control bytes as \u00XX, <, > and & as \u003c, \u003e, \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, each invalid UTF-8 byte as \ufffd, everything else as it is.
struct JSONStringForm {
  bool escape_html = true;             // off: as an Encoder with SetEscapeHTML(false)
  bool escape_line_separators = true;  // off: as zap and logrus write them
  bool short_backspace_formfeed = false;  // \b and \f as Go 1.22 writes them, not \u0008, \u000c
};

// The next escape in the inside of a JSON string: `plain` bytes of `s` are written as they
// are, then `consumed` bytes are replaced by Escape(); `consumed` is 0 at the end of `s`.
struct JSONStringPiece {
  std::size_t plain = 0;
  std::size_t consumed = 0;
  char escape[6] = {};
  std::size_t escape_size = 0;
  std::string_view Escape() const { return {escape, escape_size}; }
};
JSONStringPiece NextJSONStringPiece(std::string_view s, const JSONStringForm& form);

// Calls `append(std::string_view)` with the pieces of the inside of the JSON string of `s`.
template <class Append>
void AppendJSONStringInside(std::string_view s, const JSONStringForm& form, Append&& append) {
  for (;;) {
    const JSONStringPiece p = NextJSONStringPiece(s, form);
    if (p.plain != 0) append(s.substr(0, p.plain));
    if (p.consumed == 0) return;
    append(p.Escape());
    s.remove_prefix(p.plain + p.consumed);
  }
}

// The JSON string of `s`, quotes included, appended to `out`.
void AppendJSONString(std::string& out, std::string_view s, const JSONStringForm& form = {});

}  // namespace ow::lib::gocompat
