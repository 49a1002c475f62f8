/*
 * Checks the text helpers of gocompat.h against fixed expected strings, so a changed character in
 * an output that peers compare shows up as a failed row. Most tests are a table of input and
 * wanted text walked by one loop, with a streamed message that tells which row failed. Malformed
 * input is compared by its full error text, since the wording is part of the contract. The
 * local-time test is the one that changes process state: it sets TZ and puts it back through a
 * scoped object.
 */
#include "lib/gocompat/gocompat.h"

#include <gtest/gtest.h>

#include <time.h>
#include <cerrno>
#include <csignal>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ow::lib::gocompat {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// An input and its wanted text, shared by the quoting, ParseBool and CleanPath tables. Both are
// std::string rather than const char*, so a row can hold a NUL byte.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, MatchesGo) {
  // The NUL row needs its explicit length, because a std::string built from the bare literal would
  // end at the NUL and repeat the empty row.
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {"\"\\'", R"("\"\\'")"},
      {"é", "\"é\""},
      {"日本語", "\"日本語\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // a well-formed U+FFFD is printable
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u00a1\u00ff", "\"\u00a1\u00ff\""},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\u200b\u202e\u2060\ufeff", R"("\u200b\u202e\u2060\ufeff")"},
      {"\u0600\u061c\u06dd\u070f", R"("\u0600\u061c\u06dd\u070f")"},
      {"\u3000\u2003", R"("\u3000\u2003")"},
      {"\ue000", R"("\ue000")"},
      {"\ufff9\ufffb", R"("\ufff9\ufffb")"},
      {"\xef\xbf\xbe\xef\xbf\xbf", R"("\ufffe\uffff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Invalid UTF-8: each offending byte on its own.
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
      {"a\x80\xbfz", R"("a\x80\xbfz")"},
  };
  for (const auto& c : cases) {
    // The message shows the wanted text, which is escaped, because the input may hold raw control
    // bytes or broken UTF-8.
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// From one second up the result is split into hours, minutes and seconds, and units below the
// largest are kept even when zero: 3600 s is "1h0m0s". Below one second a single unit with a
// fraction is used. For 7'384'500'000'000 ns, 7384.5 s is 2 h (7200), 3 m (180) and 4.5 s.
TEST(FormatDurationTest, MatchesGo) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // The last two rows are the ends of int64. The smallest value has no positive counterpart, so
  // its magnitude must be taken in unsigned arithmetic; the final digit, 8 against 7, tells the
  // two apart.
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'001, "1.001\u00b5s"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {100'000'000, "100ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {59'900'000'000, "59.9s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'000'000'000, "1h1m1s"},
      {7'384'500'000'000, "2h3m4.5s"},
      {-1, "-1ns"},
      {-1'500, "-1.5\u00b5s"},
      {-60'000'000'000, "-1m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
  // "µ" is U+00B5 (MICRO SIGN), not U+03BC.
  EXPECT_EQ(FormatDuration(nanoseconds(2'000)), "2\xc2\xb5s");
}

TEST(ParseBoolTest, AcceptsGoSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(s);
    // ASSERT leaves the test on failure, so the value below is read only from a successful result.
    // has_value() keeps "parsed" apart from "parsed as true".
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_TRUE(*r) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_FALSE(*r) << s;
  }
}

TEST(ParseBoolTest, RejectsOthersWithGoText) {
  // The match is exact: no trimming and no case folding beyond the listed spellings. The input is
  // quoted inside the error, so the newline of "on\n" appears as a backslash and an n, and the
  // quotes around x are escaped.
  const std::vector<QuoteCase> cases = {
      {"", R"(strconv.ParseBool: parsing "": invalid syntax)"},
      {"yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"tRUE", R"(strconv.ParseBool: parsing "tRUE": invalid syntax)"},
      {" true", R"(strconv.ParseBool: parsing " true": invalid syntax)"},
      {"2", R"(strconv.ParseBool: parsing "2": invalid syntax)"},
      {"on\n", R"(strconv.ParseBool: parsing "on\n": invalid syntax)"},
      {"\"x\"", R"(strconv.ParseBool: parsing "\"x\"": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto r = ParseBool(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Builds a time point from seconds since the epoch plus nanoseconds, which may be negative: At(0,
// -1) is the last nanosecond of 1969. The product must fit in int64, so `seconds` is limited to
// about 9.2e9 either way. The cast truncates when the clock is coarser than a nanosecond; with
// microsecond ticks At(0, 1) would equal At(0) and the nanosecond rows would fail.
system_clock::time_point At(int64_t seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      nanoseconds(seconds * 1'000'000'000 + nanos)));
}

TEST(FormatRFC3339NanoTest, MatchesGo) {
  struct Case {
    system_clock::time_point t;
    int offset;
    std::string want;
  };
  // Times before the epoch need rounding down, not toward zero: At(-86400, 250'000'000) is
  // -86399.75 s, which must become second -86400 with fraction .25. The offset is added before the
  // date is worked out, so 3600 moves 23:31:30 into the next day. An offset of 30 or -30 seconds
  // is not zero, so it gives "+00:00" instead of "Z", and the sign follows the whole minutes.
  const std::vector<Case> cases = {
      {At(0), 0, "1970-01-01T00:00:00Z"},
      {At(0, 1), 0, "1970-01-01T00:00:00.000000001Z"},
      {At(1, 500'000'000), 0, "1970-01-01T00:00:01.5Z"},
      {At(0, -1), 0, "1969-12-31T23:59:59.999999999Z"},
      {At(-1), 0, "1969-12-31T23:59:59Z"},
      {At(-86400, 250'000'000), 0, "1969-12-31T00:00:00.25Z"},
      {At(-2208988800), 0, "1900-01-01T00:00:00Z"},
      {At(951782400), 0, "2000-02-29T00:00:00Z"},
      {At(4102444800), 0, "2100-01-01T00:00:00Z"},
      {At(1234567890, 123456789), 0, "2009-02-13T23:31:30.123456789Z"},
      {At(1234567890, 120'000'000), 3600, "2009-02-14T00:31:30.12+01:00"},
      {At(0), -19800, "1969-12-31T18:30:00-05:30"},
      {At(0), 20700, "1970-01-01T05:45:00+05:45"},
      {At(1700000000, 100), -36000, "2023-11-14T12:13:20.0000001-10:00"},
      // Seconds of an offset move the clock but are not written.
      {At(0), 30, "1970-01-01T00:00:30+00:00"},
      {At(0), -30, "1969-12-31T23:59:30+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.want);
  }
}

// Sets TZ for the test's duration and restores it afterwards.
class ScopedTZ {
 public:
  // TZ belongs to the whole process, so no other thread may read or change the environment or
  // local time while an object lives.
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may overwrite or invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ by itself; without tzset the earlier zone could
    // stay in force.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ and an empty one mean different zones to the C library, so a variable that was
    // absent is removed rather than set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Reloads the zone data again, otherwise later tests would keep the zone of this scope.
    tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// Each zone has its own block, so one ScopedTZ has restored the environment before the next one
// saves it.
TEST(FormatRFC3339NanoLocalTest, UsesLocalOffset) {
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatRFC3339NanoLocal(At(0, 5'000)), "1970-01-01T00:00:00.000005Z");
  }
  {
    // POSIX zone strings count hours west of Greenwich, so "-5:30" means east and prints as
    // +05:30. 23:31:30 UTC plus 5:30 gives 05:01:30 on the next day.
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(FormatRFC3339NanoLocal(At(1234567890, 1)), "2009-02-14T05:01:30.000000001+05:30");
  }
  {
    // The opposite sign: 5 hours west prints as -05:00. The string has no daylight-saving rule, so
    // the offset is the same all year.
    ScopedTZ tz("EST5");
    EXPECT_EQ(FormatRFC3339NanoLocal(At(0, -1)), "1969-12-31T18:59:59.999999999-05:00");
  }
}

TEST(CleanPathTest, MatchesGo) {
  // A ".." removes the name before it, is dropped at the root of an absolute path, and is kept in
  // a relative path with nothing left to remove. In "abc/def/../../../ghi/jkl/../../../mno" the
  // first two remove def and abc and the third stays; the next two remove jkl and ghi and the
  // third stays, leaving "../../mno". Names such as "..." and "..b" only look special.
  const std::vector<QuoteCase> cases = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"//a//b/", "/a/b"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/..", "."},
      {"...", "..."},
      {".a/..b/c.", ".a/..b/c."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

// A number, the precision its shortest form is chosen for, and the wanted text. `f` is a double
// even when `bits` is 32, so the float rows round the value to float first.
struct FloatCase {
  double f;
  int bits;
  std::string want;
};

TEST(FormatFloatGTest, MatchesGo) {
  const double inf = std::numeric_limits<double>::infinity();
  // Exponent form starts below 1e-4 and from an exponent of 6 up: 999999 is written plainly, 1e6
  // as "1e+06", with at least two exponent digits. The shortest digits depend on `bits`: the float
  // nearest 0.1 needs only "0.1" to be found again among floats, but "0.10000000149011612" among
  // doubles.
  const std::vector<FloatCase> cases = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {-2.5, 64, "-2.5"},
      {0.1, 64, "0.1"},
      {0.1 + 0.2, 64, "0.30000000000000004"},
      {100, 64, "100"},
      {1234.5678, 64, "1234.5678"},
      {123456, 64, "123456"},
      {999999, 64, "999999"},
      {1e6, 64, "1e+06"},
      {123456789, 64, "1.23456789e+08"},
      {1e21, 64, "1e+21"},
      {1e100, 64, "1e+100"},
      {1e-4, 64, "0.0001"},
      {1e-5, 64, "1e-05"},
      {1.5e-5, 64, "1.5e-05"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {std::nan(""), 64, "NaN"},
      {inf, 64, "+Inf"},
      {-inf, 64, "-Inf"},
      {static_cast<float>(0.1), 32, "0.1"},
      {static_cast<float>(0.1), 64, "0.10000000149011612"},
      {16777216.0f, 32, "1.6777216e+07"},
      {3.4028234663852886e38, 32, "3.4028235e+38"},
      {inf, 32, "+Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.f, c.bits), c.want) << c.f << " bits " << c.bits;
  }
}

TEST(FormatJSONFloatTest, MatchesEncodingJSON) {
  // Plain digits reach up to 1e21 here, so 1e20 is written with all its 21 digits. Only a padded
  // negative exponent is trimmed: "1e-07" becomes "1e-7", while "1e-10" stays. The float row for
  // 1e-6 guards the lower limit: that float is about 9.99999997e-07 as a double, so with 32 bits
  // the limit must be compared in float precision or the row would turn to exponent form.
  const std::vector<FloatCase> cases = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {-1.5, 64, "-1.5"},
      {0.1, 64, "0.1"},
      {123456789, 64, "123456789"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1.5e300, 64, "1.5e+300"},
      {1e-6, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {-1.5e-7, 64, "-1.5e-7"},
      {1e-10, 64, "1e-10"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {static_cast<float>(0.1), 32, "0.1"},
      {static_cast<float>(1e-6), 32, "0.000001"},
      {static_cast<float>(1e-7), 32, "1e-7"},
      {static_cast<float>(1e21), 32, "1e+21"},
      {3.4028234663852886e38, 32, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    auto got = FormatJSONFloat(c.f, c.bits);
    ASSERT_TRUE(got.has_value()) << c.f;
    EXPECT_EQ(*got, c.want) << c.f << " bits " << c.bits;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no number for these values, so the result is empty and the caller has to decide what
  // to write.
  EXPECT_EQ(FormatJSONFloat(std::nan("")), std::nullopt);
  EXPECT_EQ(FormatJSONFloat(inf), std::nullopt);
  EXPECT_EQ(FormatJSONFloat(-inf), std::nullopt);
  EXPECT_EQ(FormatJSONFloat(inf, 32), std::nullopt);
}

TEST(ParseIntTest, SignsRangesAndNames) {
  EXPECT_EQ(*ParseInt("+42"), 42);
  // The magnitude here is one more than INT64_MAX, so it cannot be parsed as a positive int64 and
  // then negated.
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseInt("9223372036854775807"), INT64_MAX);
  // Eight bits hold -128 to 127, so the same digits pass with a minus sign and are out of range
  // without it.
  EXPECT_EQ(*ParseInt("-128", 8), -128);
  EXPECT_EQ(ParseInt("128", 8).error().Text(),
            "strconv.ParseInt: parsing \"128\": value out of range");
  EXPECT_EQ(ParseInt("9223372036854775808").error().Text(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  // A sign alone, two signs, spaces, a base prefix and an exponent are bad syntax, not a range
  // error. ParseInt and Atoi must differ only in the function name at the start of the text.
  for (std::string_view bad : {"", "+", "-", "+-5", " 5", "5 ", "0x10", "1e3"}) {
    EXPECT_EQ(ParseInt(bad).error().Text(),
              "strconv.ParseInt: parsing " + Quote(bad) + ": invalid syntax");
    EXPECT_EQ(Atoi(bad).error().Text(), "strconv.Atoi: parsing " + Quote(bad) + ": invalid syntax");
  }
  EXPECT_EQ(*Atoi("-7"), -7);
}

TEST(SignalTest, NamesAndNumbersAgreeWithTheHost) {
  // The numbers come from the host's headers, which checks the built-in table against the real
  // platform. SIGSTKFLT is not in POSIX, so this needs Linux.
  const std::pair<int, std::string_view> known[] = {
      {SIGHUP, "SIGHUP"},   {SIGKILL, "SIGKILL"},   {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"},
      {SIGCHLD, "SIGCHLD"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},     {SIGSYS, "SIGSYS"}};
  for (const auto& [number, name] : known) {
    EXPECT_EQ(SignalName(number), name);
    EXPECT_EQ(SignalNumber(name), number);
  }
  // The round trip also proves that the 31 names are distinct and not empty, since an unknown name
  // would give 0.
  for (int n = 1; n <= 31; ++n) EXPECT_EQ(SignalNumber(SignalName(n)), n);
  EXPECT_EQ(SignalName(0), "");
  EXPECT_EQ(SignalName(32), "");
  EXPECT_EQ(SignalNumber("TERM"), 0);
  EXPECT_EQ(SignalNumber("sigterm"), 0);
  // An alias counts as unknown unless asked for, and SignalName gives back the main name: 29 or
  // its like is "SIGIO", not "SIGPOLL".
  EXPECT_EQ(SignalNumber("SIGIOT"), 0);
  EXPECT_EQ(SignalNumber("SIGIOT", true), SIGABRT);
  EXPECT_EQ(SignalNumber("SIGPOLL", true), SIGIO);
}

TEST(ValidUTF8Test, AsGo) {
  // The encoded U+FFFD is valid although decoders also use that character to report errors, so a
  // check on the decoded value alone would wrongly refuse it. The two rows before it are a
  // surrogate and a value just above U+10FFFF, both well shaped by their bit patterns but not
  // allowed.
  const struct {
    std::string_view s;
    bool valid;
  } cases[] = {{"", true},
               {"plain", true},
               {"h\xc3\xa9", true},
               {"\xe2\x82\xac", true},
               {"\xf0\x9f\x98\x80", true},
               {"\xc3", false},
               {"\xc0\x80", false},
               {"\xed\xa0\x80", false},
               {"\xf4\x90\x80\x80", false},
               {"\xef\xbf\xbd", true},
               {"a\xffb", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.s), c.valid) << c.s;
}

TEST(MultiErrorTest, GoMultierrorTextKeepsFirstCause) {
  const std::vector<Error> one = {Error("a").WithKind("kind.a")};
  EXPECT_EQ(MultiErrorText(one), "1 error occurred:\n\t* a\n\n");
  const std::vector<Error> three = {Error("a").WithCode(5), Error("b: c"), Error("d")};
  EXPECT_EQ(MultiErrorText(three), "3 errors occurred:\n\t* a\n\t* b: c\n\t* d\n\n");
  const std::vector<std::string> texts = {"x", "y"};
  EXPECT_EQ(MultiErrorText(texts), "2 errors occurred:\n\t* x\n\t* y\n\n");
  // The vector type is spelled out because a bare {} would fit both overloads. With no errors the
  // text keeps the plural and an empty indented line; this holds for the text function only, as
  // MultiError needs at least one error.
  EXPECT_EQ(MultiErrorText(std::vector<std::string>{}), "0 errors occurred:\n\t\n\n");
  const Error e = MultiError(three);
  EXPECT_EQ(e.Text(), MultiErrorText(three));
  // The combined error answers 2 although its first cause carries 5: the code search must stop at
  // the outer error. Its kind, in contrast, is found through the cause, as the last check shows.
  EXPECT_EQ(e.FindCode(), 2);
  EXPECT_EQ(e.Cause()->Code(), 5);
  EXPECT_TRUE(MultiError(one).Is("kind.a"));
}

TEST(JoinErrorTextsTest, JoinsWithSeparator) {
  EXPECT_EQ(JoinErrorTexts({}, "\n"), "");
  const std::vector<Error> one = {Error("a")};
  EXPECT_EQ(JoinErrorTexts(one, "\n"), "a");
  // An error with empty text still takes its place between two separators, and a wrapped error
  // contributes its whole text, "c: d".
  const std::vector<Error> three = {Error("a"), Error(""), Wrap("c", Error("d"))};
  EXPECT_EQ(JoinErrorTexts(three, "; "), "a; ; c: d");
  EXPECT_EQ(JoinErrorTexts(three, "\n"), "a\n\nc: d");
}

}  // namespace
}  // namespace ow::lib::gocompat

namespace ow::lib::gocompat {
namespace {

// The C library starts these messages with a capital letter, so they cannot be passed on
// unchanged.
TEST(ErrnoText, LowersTheFirstLetterAsGoDoes) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
}

TEST(DecodeBase64, MatchesStdEncoding) {
  // Line breaks are skipped even between the two padding signs. "AP8=" decodes to the bytes 0x00
  // and 0xff, so its wanted value needs an explicit length.
  const std::pair<std::string_view, std::string_view> ok[] = {
      {"", ""},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YW\nJj\r\n", "abc"},
      {"YQ=\n=", "a"},
      {"AP8=", std::string_view("\0\xff", 2)},
  };
  for (const auto& [in, want] : ok) {
    auto got = DecodeBase64(in);
    // The error text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got) << in << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << in;
  }
  // The offset depends on the fault. Input that ends inside a group of four reports the start of
  // that group, 4 for "YWJjZA"; input that ends after one padding sign reports its length, 3 for
  // "YQ="; a wrong byte after the first padding sign reports that sign, 2 for "YQ=x". Other bad
  // bytes report their own place, including spaces and the URL alphabet's "-" and "_".
  const std::pair<std::string_view, std::size_t> bad[] = {
      {"abc", 0},  {"YQ", 0}, {"YWJjZA", 4}, {"YQ=", 3},  {"YQ=x", 2},  {"YQ==x", 4},
      {"Y!==", 1}, {"=", 0},  {"YW-j", 2},   {"YW_j", 2}, {"YQ== ", 4}, {"Y Q==", 1},
  };
  for (const auto& [in, at] : bad) {
    auto got = DecodeBase64(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(at)) << in;
  }
}

TEST(SignalText, UsesGoNames) {
  // These are descriptions, not the SIG names that SignalName returns. A number without a
  // description falls back to "signal N".
  const std::pair<int, std::string_view> cases[] = {
      {SIGKILL, "killed"},     {SIGTERM, "terminated"},
      {SIGINT, "interrupt"},   {SIGSEGV, "segmentation fault"},
      {SIGABRT, "aborted"},    {SIGXCPU, "CPU time limit exceeded"},
      {SIGIO, "I/O possible"}, {SIGSYS, "bad system call"},
      {34, "signal 34"},  // real-time signals have no name
      {0, "signal 0"},
  };
  for (const auto& [signal, text] : cases) EXPECT_EQ(SignalText(signal), text) << signal;
}

// The first two columns are what Go 1.19's json.Marshal and an Encoder with SetEscapeHTML(false)
// write; the last leaves U+2028 and U+2029 as they are, as zap does.
TEST(AppendJSONString, WritesGoForm) {
  // One input with its wanted text under three forms. The views point at string literals, which
  // live for the whole program.
  struct Case {
    std::string_view in, go, no_html, plain_lines;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")", R"("plain text")", R"("plain text")"},
      {"", R"("")", R"("")", R"("")"},
      {R"("q" \b)", R"("\"q\" \\b")", R"("\"q\" \\b")", R"("\"q\" \\b")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")", R"("\u0008\u000c")", R"("\u0008\u000c")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {R"(<a href="x">&amp;</a>)", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")", R"("<a href=\"x\">&amp;</a>")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")", "\"\u2028\u2029\""},
      {"\u2028x", R"("\u2028x")", R"("\u2028x")", "\"\u2028x\""},
      // Invalid UTF-8: each byte that starts no valid sequence is one U+FFFD.
      {"\x80", R"("\ufffd")", R"("\ufffd")", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf5", R"("\ufffd")", R"("\ufffd")", R"("\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},  // U+FFFD
      {"\U0001F600\u00e9", "\"\U0001F600\u00e9\"", "\"\U0001F600\u00e9\"",
       "\"\U0001F600\u00e9\""},
  };
  for (const Case& c : cases) {
    // Fresh strings for each row, because AppendJSONString adds to what is already there.
    std::string go, no_html, plain_lines;
    AppendJSONString(go, c.in);
    // Fields not named keep their defaults, so U+2028 and U+2029 are still escaped here; the next
    // call turns that off too.
    AppendJSONString(no_html, c.in, {.escape_html = false});
    AppendJSONString(plain_lines, c.in, {.escape_html = false, .escape_line_separators = false});
    EXPECT_EQ(go, c.go) << c.in;
    EXPECT_EQ(no_html, c.no_html) << c.in;
    EXPECT_EQ(plain_lines, c.plain_lines) << c.in;
  }
  // Go 1.22 and later.
  std::string short_form;
  AppendJSONString(short_form, "\b\f\x01", {.short_backspace_formfeed = true});
  EXPECT_EQ(short_form, R"("\b\f\u0001")");
}

TEST(AppendJSONString, PiecesCoverTheInput) {
  const std::string_view in = "ab\"c\xff\u2028d";
  std::vector<std::string> pieces;
  // Each piece is copied into a string, because an escape view points into a local of the loop in
  // AppendJSONStringInside and dies with that pass.
  AppendJSONStringInside(in, {}, [&](std::string_view p) { pieces.emplace_back(p); });
  // The passes take 2 plain bytes and the quote, 1 plain byte and 0xff, no plain byte and the 3
  // bytes of U+2028, then "d" with nothing consumed, which ends the loop. No empty piece is passed
  // between the two neighbouring escapes.
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab", R"(\")", "c", R"(\ufffd)", R"(\u2028)", "d"}));
}

}  // namespace
}  // namespace ow::lib::gocompat
