// The Go text forms the toolkit's own errors are written in (quoted names, errno and signal
// texts), so that its texts read as the Go programs' did. They depend on nothing, so that
// lib/base can use them; lib/gocompat offers them with the rest.
#pragma once

#include <string>
#include <utility>
#include <string_view>

namespace ow::lib::gocompat {

// Go's strconv.Quote / fmt "%q" of a string: double quotes, \a \b \f \n \r \t \v \\ \",
// other control bytes and invalid UTF-8 bytes as \xNN, printable Unicode kept as is,
// non-printable runes as \uNNNN or \UNNNNNNNN. Printability is exact up to U+00FF and
// approximated above it (see IsPrint in text.cpp).
std::string Quote(std::string_view s);

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune the way Go's utf8.DecodeRuneInString does: any malformed, overlong,
// surrogate or out-of-range sequence yields (kRuneError, 1). `s` is not empty.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of the code point `r`.
void AppendRune(std::string& out, char32_t r);

// The text of an errno value as Go prints it: the C library's message with its
// first letter lowered ("no such file or directory"), acronyms left alone.
std::string ErrnoText(int err);

// The name of a signal as Go's syscall.Signal prints it ("killed", "terminated",
// "segmentation fault"); "signal N" for one without a name.
std::string SignalText(int signal);

}  // namespace ow::lib::gocompat
