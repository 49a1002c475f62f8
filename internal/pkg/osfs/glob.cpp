#include "internal/pkg/osfs/glob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "internal/pkg/osfs/errors.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::osfs {

namespace {

using lib::gocompat::DecodeRune;
using lib::gocompat::kRuneError;

Error BadPattern() { return Error("syntax error in pattern").WithKind(kErrBadPattern); }

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the literal chunk that follows them.
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a lone trailing '\' is refused by MatchChunk
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One end of a class range, with its escape.
Result<char32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(BadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(BadPattern());
  }
  auto [r, n] = DecodeRune(chunk);
  chunk.remove_prefix(n);
  if ((r == kRuneError && n == 1) || chunk.empty()) return Fail(BadPattern());
  return r;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Matches `chunk` at the start of `s`. Once the match has failed the chunk is
// still walked to the end, so that a malformed pattern is always reported.
Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = DecodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEsc(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = GetEsc(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

bool HasMeta(std::string_view path) {
  return path.find_first_of("*?[\\") != std::string_view::npos;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return lib::gocompat::CleanPath(p);
}

// Names in `dir` that match `pattern`, appended in name order to `matches`.
// A directory that cannot be read contributes nothing.
Result<> GlobDir(const std::string& dir, std::string_view pattern,
                 std::vector<std::string>& matches) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return {};
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return {};
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto matched = Match(pattern, n);
    if (!matched) return Fail(matched.error());
    if (*matched) matches.push_back(Join(dir, n));
  }
  return {};
}

// Guards against patterns that would recurse without end.
constexpr int kPathSeparatorsLimit = 10000;

Result<std::vector<std::string>> GlobWithLimit(std::string_view pattern, int depth) {
  if (auto ok = Match(pattern, ""); !ok) return Fail(ok.error());
  if (depth == kPathSeparatorsLimit) return Fail(BadPattern());

  std::vector<std::string> matches;
  if (!HasMeta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) == 0) matches.emplace_back(pattern);
    return matches;
  }

  const std::size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  // Drop the separator that ends the directory, but keep a lone root.
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.remove_suffix(1);
  }

  if (!HasMeta(dir)) {
    if (auto r = GlobDir(std::string(dir), file, matches); !r) return Fail(r.error());
    return matches;
  }
  if (dir == pattern) return Fail(BadPattern());

  auto dirs = GlobWithLimit(dir, depth + 1);
  if (!dirs) return Fail(dirs.error());
  for (const auto& d : *dirs) {
    if (auto r = GlobDir(d, file, matches); !r) return Fail(r.error());
  }
  return matches;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find('/') == std::string_view::npos;
    }
    auto m = MatchChunk(c.chunk, name);
    // The last chunk must use up the name; otherwise a star may still match.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t && t->ok) {
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
        if (!t) return Fail(t.error());
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      if (auto e = MatchChunk(rest.chunk, ""); !e) return Fail(e.error());
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> GlobHost(std::string_view pattern) {
  return GlobWithLimit(pattern, 0);
}

}  // namespace ow::osfs
