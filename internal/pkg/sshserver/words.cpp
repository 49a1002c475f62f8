/*
 * Turns a command line into words with one pass over the characters. Text from plain characters,
 * escapes and quotes is gathered in one pending word, and only white space or the end of the line
 * finishes it, so a'b'"c"d gives the single word abcd.
 */
#include "internal/pkg/sshserver/words.h"

namespace ow::sshserver {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Skipping an empty word drops repeated white space and '' alike. The clear gives the moved-from
  // string a known state before it is used again.
  auto finish = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (IsSpace(c)) {
      finish();
      ++i;
    } else if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        word.append(line.substr(i + 1));
        break;
      }
      word.append(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= n) break;  // a final lone backslash ends the line
          const char next = line[i + 1];
          if (next == '"' || next == '\\') {
            word.push_back(next);
          } else {
            word.push_back('\\');
            word.push_back(next);
          }
          i += 2;
          continue;
        }
        word.push_back(d);
        ++i;
      }
      // Leaves the outer loop as well; the final finish() still keeps what was gathered.
      if (!closed) break;
    } else if (c == '\\') {
      if (i + 1 >= n) break;
      word.push_back(line[i + 1]);
      i += 2;
    } else {
      word.push_back(c);
      ++i;
    }
  }
  finish();
  return words;
}

}  // namespace ow::sshserver
