/*
 * Runs SplitWords over a table of lines and expected words, covering quotes, escapes, unterminated
 * input and shell syntax that must stay plain text.
 */
#include "internal/pkg/sshserver/words.h"

#include <gtest/gtest.h>

namespace ow::sshserver {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, SplitsAsAShellWithoutExpansion) {
  struct Case {
    std::string line;
    Words want;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"getpid", {"getpid"}},
      {"  scp  -t\t/var/lib/orbweave/x  ", {"scp", "-t", "/var/lib/orbweave/x"}},
      {"remove 'a b'", {"remove", "a b"}},
      {"remove 'a \\\" $HOME *'", {"remove", "a \\\" $HOME *"}},
      {"remove \"a b\"", {"remove", "a b"}},
      {"echo \"a\\\"b\\\\c\"", {"echo", "a\"b\\c"}},
      {"echo \"a\\nb\\$c\"", {"echo", "a\\nb\\$c"}},  // other escapes stay as written
      {"echo a\\ b \\'c", {"echo", "a b", "'c"}},
      {"echo a'b'\"c\"d", {"echo", "abcd"}},
      {"echo '' \"\" x", {"echo", "x"}},  // empty words are dropped
      {"echo 'unterminated here", {"echo", "unterminated here"}},
      {"echo \"unterminated \\\" here", {"echo", "unterminated \" here"}},
      {"echo last\\", {"echo", "last"}},
      {"echo \"last\\", {"echo", "last"}},
      {"a\nb\rc", {"a", "b", "c"}},
      {"$(id) `id` ; ls | cat", {"$(id)", "`id`", ";", "ls", "|", "cat"}},
  };
  // The line is printed on a failure to tell which case it was.
  for (const auto& c : cases) EXPECT_EQ(SplitWords(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace ow::sshserver
