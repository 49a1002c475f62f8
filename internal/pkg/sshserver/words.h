// Splitting an exec request's command line into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ow::sshserver {

// Splits `line` as a POSIX shell splits words, without any expansion: white
// space separates words; single quotes keep everything literally; within double
// quotes a backslash escapes only a double quote or a backslash; outside quotes
// a backslash escapes the next character. Empty words are dropped. An
// unterminated quote or a final lone backslash ends the line, the text read so
// far forming the last word.
std::vector<std::string> SplitWords(std::string_view line);

}  // namespace ow::sshserver
