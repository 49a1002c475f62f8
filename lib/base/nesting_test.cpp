/*
 * Checks the depth scan alone and then through ParseJson, with arrays nested exactly to
 * kMaxNesting, one level past it and far past it, so that a bound wrong by one level shows.
 */
#include "lib/base/nesting.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/json.h"

namespace ow {
namespace {

std::string Arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, RefusesTheFirstLevelPastTheBound) {
  // The expected offset is that of the opener one level too deep. After the 5 bytes of {"a": the
  // brace is level 1, so the 256th bracket is level 257, at 5 + 255 = 260.
  struct Case {
    std::string text;
    std::size_t at;  // npos: within the bound
  } cases[] = {
      {Arrays(kMaxNesting), std::string::npos},
      {Arrays(kMaxNesting + 1), kMaxNesting},
      {"{\"a\":" + Arrays(kMaxNesting - 1) + "}", std::string::npos},
      {"{\"a\":" + Arrays(kMaxNesting) + "}", 5 + kMaxNesting - 1},
      // Siblings do not add up; brackets, braces and escaped quotes inside strings count for
      // nothing.
      {"[" + Arrays(kMaxNesting - 1) + "," + Arrays(kMaxNesting - 1) + "]", std::string::npos},
      {"[\"" + std::string(1000, '[') + "\\\"{\"," + Arrays(kMaxNesting - 1) + "]",
       std::string::npos},
      {"[\"\\\\\"," + Arrays(kMaxNesting) + "]", 6 + kMaxNesting - 1},
      // Closers that open nothing do not make room for more.
      {"]]]]" + Arrays(kMaxNesting + 1), 4 + kMaxNesting},
      {std::string(1'000'000, '['), kMaxNesting},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonTooDeepAt(c.text), c.at) << c.text.substr(0, 40);
    EXPECT_EQ(CheckJsonNesting(c.text).has_value(), c.at == std::string::npos);
  }
  // The scan gives offset 256; the text counts from 1.
  EXPECT_EQ(CheckJsonNesting(Arrays(kMaxNesting + 1)).error().Text(),
            "nesting deeper than 256 levels at byte 257");
  EXPECT_EQ(JsonTooDeepAt("[[[]]]", 2), 2u);
}

TEST(JsonNesting, ParseRefusesBeforeBuilding) {
  EXPECT_EQ(ParseJson(Arrays(kMaxNesting)).dump(), Arrays(kMaxNesting));
  try {
    (void)ParseJson<nlohmann::ordered_json>("{\"a\":" + Arrays(100'000) + "}");
    FAIL() << "a text nested 100000 deep was parsed";
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // The opener at offset 260, counted from 1 as nlohmann counts bytes: 261.
    EXPECT_EQ(e.byte, 5u + kMaxNesting);
    EXPECT_STREQ(e.what(),
                 "[json.exception.parse_error.101] parse error at byte 261: nesting deeper than "
                 "256 levels");
  }
  EXPECT_TRUE(ParseJson(Arrays(1'000'000), false).is_discarded());
  // This one is within the bound, so the parser itself finds it malformed.
  EXPECT_TRUE(ParseJson("[", false).is_discarded());
  EXPECT_THROW((void)ParseJson("[1,"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace ow
