// Test support: ld.so.cache files in glibc's layout built from a list of entries, and a
// seekable stream over a text. Header-only; for tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/pkg/iofunc/io.h"

namespace ow::ldcache::testing {

struct FixtureEntry {
  int32_t flags = 0x0303;  // ELF, x86-64
  std::string name;
  std::string path;
};

inline void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A cache with `entries` in order. As glibc does, the string table is sorted and a string
// that is the tail of another is stored once, inside the longer one. `old_entries` > 0
// puts the old-format part with that many entries in front.
inline std::string BuildCache(const std::vector<FixtureEntry>& entries, uint32_t old_entries = 0,
                              std::string magic = "glibc-ld.so.cache1.1") {
  std::string out;
  if (old_entries > 0) {
    out.append("ld.so-1.7.0", 11);
    out.push_back('\0');
    PutU32(out, old_entries);
    out.append(std::string(12 * old_entries, '\x7f'));
  }
  // Strings longest first, so that a tail finds its longer owner already placed.
  std::vector<std::string> strings;
  for (const auto& e : entries) {
    strings.push_back(e.name);
    strings.push_back(e.path);
  }
  std::sort(strings.begin(), strings.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const std::size_t table_start = 48 + 24 * entries.size();
  std::string table;
  std::map<std::string, uint32_t> offset_of;
  for (const auto& s : strings) {
    if (offset_of.contains(s)) continue;
    bool merged = false;
    for (const auto& [placed, at] : offset_of) {
      if (placed.size() >= s.size() && placed.ends_with(s)) {
        offset_of[s] = static_cast<uint32_t>(at + placed.size() - s.size());
        merged = true;
        break;
      }
    }
    if (merged) continue;
    offset_of[s] = static_cast<uint32_t>(table_start + table.size());
    table += s;
    table.push_back('\0');
  }
  magic.resize(20, '\0');
  out += magic;
  PutU32(out, static_cast<uint32_t>(entries.size()));
  PutU32(out, static_cast<uint32_t>(table.size()));
  for (int i = 0; i < 6 - 1; ++i) PutU32(out, 0);
  for (const auto& e : entries) {
    PutU32(out, static_cast<uint32_t>(e.flags));
    PutU32(out, offset_of[e.name]);
    PutU32(out, offset_of[e.path]);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, 0);
  }
  out += table;
  return out;
}

// A seekable stream over a text.
class StringReadSeeker final : public iofunc::ReadSeeker {
 public:
  explicit StringReadSeeker(std::string data) : data_(std::move(data)) {}
  iofunc::IoResult Read(std::span<char> buf) override {
    if (pos_ >= static_cast<int64_t>(data_.size())) return {0, iofunc::ErrEOF()};
    std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(pos_));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return {n, std::nullopt};
  }
  Result<std::int64_t> Seek(std::int64_t offset, iofunc::Whence whence) override {
    int64_t base = whence == iofunc::Whence::kStart     ? 0
                   : whence == iofunc::Whence::kCurrent ? pos_
                                                        : static_cast<int64_t>(data_.size());
    if (base + offset < 0) return Fail("seek: invalid argument");
    pos_ = base + offset;
    return pos_;
  }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

}  // namespace ow::ldcache::testing
