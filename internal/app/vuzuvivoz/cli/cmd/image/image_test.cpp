/*
 * Checks that "-" takes the password from the first input line, without its LF or CRLF and with
 * empty input allowed, and that a literal password is returned as given.
 */
#include "internal/app/vuzuvivoz/cli/cmd/image/image.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ow::cli::cmd::image {
namespace {

TEST(Password, DashReadsTheFirstLineOfInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"s3cret\nrest\n", "s3cret"}, {"crlf\r\n", "crlf"}, {"no newline", "no newline"}, {"", ""}};
  for (auto [input, want] : cases) {
    std::istringstream in(input);
    auto r = ReadPassword("-", in);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, want);
  }
  std::istringstream untouched("x\n");
  EXPECT_EQ(*ReadPassword("literal", untouched), "literal");
  // Position 0 shows that nothing was consumed from the stream.
  EXPECT_EQ(untouched.tellg(), 0);
}

}  // namespace
}  // namespace ow::cli::cmd::image
