/*
 * Checks the JSON encoding functions against exact output text, mostly through tables of cases
 * that each start from an empty Buffer. Strings, floats, seconds and caller positions have their
 * own table, and the last loop variable is printed where it helps to find a failing row. Buffer
 * itself is tested by comparing it with a std::string that receives the same bytes.
 */
#include "internal/pkg/logger/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using ow::logger::detail::AppendCaller;
using ow::logger::detail::AppendFloat;
using ow::logger::detail::AppendJSONString;
using ow::logger::detail::AppendSeconds;
using ow::logger::detail::Buffer;

// Copies the text out, since the view points into a Buffer that ends with this function.
std::string Quoted(std::string_view s) {
  Buffer out;
  AppendJSONString(out, s);
  return std::string(out.View());
}

TEST(EncoderTest, StringEscaping) {
  struct Case {
    // A std::string rather than a C string, so that the control-character case can hold a zero
    // byte; its length of 6 is given explicitly.
    std::string in;
    std::string out;
  };
  // Malformed UTF-8 is replaced byte by byte, not once per sequence: the three bytes of the
  // surrogate case yield three replacements, and the two left of a cut sequence yield two.
  const Case cases[] = {
      {"", "\"\""},
      {"plain text 123", "\"plain text 123\""},
      {"quote \" backslash \\", "\"quote \\\" backslash \\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x01\x08\x0b\x0c\x1f", 6),
       "\"\\u0000\\u0001\\u0008\\u000b\\u000c\\u001f\""},
      {"\x7f", "\"\x7f\""},                          // DEL is printable here
      {"<a href=\"&\">", "\"<a href=\\\"&\\\">\""},  // no HTML escaping
      {"/slash", "\"/slash\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept
      {"a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},  // cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},  // overlong
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},              // U+10FFFF
      {"\x80", "\"\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.in;
}

TEST(EncoderTest, FloatForms) {
  struct Case {
    double f;
    int bits;
    std::string out;
  };
  // The 32-bit case of 123456789 shows that digits are the shortest that read back, not the exact
  // value: the nearest float is 123456792, for which 1.2345679e+08 is enough, and the last place
  // is filled with a zero.
  const Case cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {0.1, 64, "0.1"},
      {1.5, 64, "1.5"},
      {1e21, 64, "1000000000000000000000"},
      {1e23, 64, "100000000000000000000000"},
      {1e-7, 64, "0.0000001"},
      {123456789.0, 32, "123456790"},
      {0.1f, 32, "0.1"},
      {1.0 / 3, 64, "0.3333333333333333"},
      {1.0f / 3, 32, "0.33333334"},
      {std::nan(""), 64, "\"NaN\""},
      {INFINITY, 64, "\"+Inf\""},
      {-INFINITY, 32, "\"-Inf\""},
  };
  for (const Case& c : cases) {
    Buffer out;
    AppendFloat(out, c.f, c.bits);
    EXPECT_EQ(out.View(), c.out) << c.f;
  }
}

TEST(EncoderTest, SecondsFromNanoseconds) {
  struct Case {
    int64_t nanos;
    std::string out;
  };
  // A double cannot hold all 19 digits of the second case, so its fraction ends at .1234567. One
  // nanosecond is 1e-09, which puts eight zeros between the point and the 1.
  const Case cases[] = {
      {1'700'000'000'500'000'000, "1700000000.5"},
      {1'700'000'000'123'456'789, "1700000000.1234567"},
      {1'000'000, "0.001"},
      {1, "0.000000001"},
      {-1'500'000'000, "-1.5"},
  };
  for (const Case& c : cases) {
    Buffer out;
    AppendSeconds(out, c.nanos);
    EXPECT_EQ(out.View(), c.out);
  }
}

TEST(EncoderTest, BufferGrowsAndKeepsContent) {
  Buffer b;
  std::string expect;
  // Ends with 5000 pushed bytes plus 8 insertions of 5, 5040 in all. Capacity passes through 512,
  // 1024, 2048 and 4096 to 8192, so the content is carried over four times.
  for (int i = 0; i < 5000; ++i) {
    b.Push(static_cast<char>('a' + i % 26));
    expect.push_back(static_cast<char>('a' + i % 26));
    if (i % 700 == 0) {
      b.Append("--", 2);
      b.Fill(3, '0');
      expect += "--000";
    }
  }
  EXPECT_EQ(b.View(), expect);
  b.Clear();
  EXPECT_EQ(b.View(), "");
  // Unlike Clear, this drops the storage, so the append that follows must allocate again from
  // nothing.
  b.Release();
  b.Append("x");
  EXPECT_EQ(b.View(), "x");
}

TEST(EncoderTest, CallerKeepsLastDirectory) {
  struct Case {
    const char* file;
    std::string out;
  };
  // Two slashes are needed before anything is cut. "/file.cpp" and "dir/file.cpp" have one each
  // and stay whole, while "/dir/file.cpp" loses its leading slash. The quote in the last path must
  // come out escaped.
  const Case cases[] = {
      {"/work/main/internal/pkg/logger/logger.cpp", "\"logger/logger.cpp:7\""},
      {"src/core/lib/surface/call.cc", "\"surface/call.cc:7\""},
      {"dir/file.cpp", "\"dir/file.cpp:7\""},
      {"/dir/file.cpp", "\"dir/file.cpp:7\""},
      {"/file.cpp", "\"/file.cpp:7\""},
      {"file.cpp", "\"file.cpp:7\""},
      {"a\"b/c.cpp", "\"a\\\"b/c.cpp:7\""},
  };
  for (const Case& c : cases) {
    Buffer out;
    AppendCaller(out, c.file, 7);
    EXPECT_EQ(out.View(), c.out) << c.file;
  }
}

}  // namespace
