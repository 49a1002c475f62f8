/*
 * Finds the part of a dynamic linker cache that starts with the newer magic, loads its entry
 * table, and later reads the strings the entries point to. Cache::New runs init, which leaves
 * absolute string offsets in entries_ and the stream length in size_. Lookup depends on both and
 * fetches names and paths through two StringReader windows over the same stream. The stream must
 * therefore stay usable for as long as lookups are made. The architecture functions give values to
 * compare with the masked flags a filter receives.
 */
#include "internal/pkg/ldcache/ldcache.h"

#include <endian.h>
#include <sys/auxv.h>

#include <array>
#include <cstring>

namespace ow::ldcache {
namespace {

// The explicit length keeps the trailing zero byte in the comparison; a view built from the
// literal alone would stop before it.
constexpr std::string_view kOldMagic{"ld.so-1.7.0\0", 12};
constexpr std::string_view kNewMagic = "glibc-ld.so.cache1.1";
constexpr int64_t kOldHeaderSize = 16;
constexpr int64_t kOldEntrySize = 12;
constexpr int64_t kNewHeaderSize = 48;
constexpr int64_t kNewEntrySize = 24;
// The longest name or path the reader takes; the dynamic linker's own limit is PATH_MAX.
constexpr std::size_t kBufferSize = 8192;

// Copying through memcpy lets p have any alignment.
uint32_t U32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return le32toh(v);
}

// Reads exactly buf.size() bytes: "EOF" when none came, "unexpected EOF" when some did.
Result<> ReadFull(iofunc::ReadSeeker& rs, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = rs.Read(buf.subspan(got));
    got += r.n;
    if (r.err) {
      if (iofunc::IsEOF(*r.err)) {
        // A stream may report its end together with the last bytes, which is still a complete
        // read.
        if (got == buf.size()) break;
        return Fail(got == 0 ? "EOF" : "unexpected EOF");
      }
      return Fail(std::move(*r.err));
    }
    // A read of no bytes without an error counts as the end, otherwise the loop could spin
    // forever.
    if (r.n == 0 && got < buf.size()) return Fail(got == 0 ? "EOF" : "unexpected EOF");
  }
  return {};
}

// A window of the file, refilled where a string lies outside it.
class StringReader {
 public:
  StringReader(iofunc::ReadSeeker& rs, int64_t size) : rs_(rs), size_(size) {}

  // The zero-terminated string at `offset`, bounded by the end of the file.
  Result<std::string_view> At(int64_t offset) {
    if (offset < 0 || offset >= size_) return Fail("corrupted cache file");
    // Terminated runs only once the offset is known to lie inside the window, because its length
    // subtraction would wrap otherwise. With len_ at 0 the first call always refills.
    if (offset < start_ || offset >= start_ + static_cast<int64_t>(len_) || !Terminated(offset)) {
      if (auto s = rs_.Seek(offset, iofunc::Whence::kStart); !s) return Fail(s.error());
      // Near the end of the file the window shrinks so that ReadFull asks for no more than is
      // there: offset 9000 in a file of 10000 bytes gives 1000.
      len_ = static_cast<std::size_t>(std::min<int64_t>(kBufferSize, size_ - offset));
      start_ = offset;
      if (auto r = ReadFull(rs_, std::span(buf_.data(), len_)); !r) {
        // The buffer may be partly overwritten by now; an empty window forces the next call to
        // read again.
        len_ = 0;
        return Fail(r.error());
      }
      // The string now starts the window, so a missing zero means it runs to the end of the file
      // or past kBufferSize.
      if (!Terminated(offset)) return Fail("corrupted cache file");
    }
    const char* p = buf_.data() + (offset - start_);
    return std::string_view(p);
  }

 private:
  bool Terminated(int64_t offset) const {
    const char* p = buf_.data() + (offset - start_);
    return std::memchr(p, '\0', len_ - static_cast<std::size_t>(offset - start_)) != nullptr;
  }

  iofunc::ReadSeeker& rs_;
  int64_t size_;
  std::array<char, kBufferSize> buf_{};
  int64_t start_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

Result<Cache> Cache::New(iofunc::ReadSeeker& rs) {
  Cache c(rs);
  if (auto r = c.init(); !r) return Fail(r.error());
  return c;
}

Result<> Cache::init() {
  std::array<char, kOldHeaderSize> old_header;
  if (auto r = ReadFull(*rs_, old_header); !r) {
    return Fail(Wrap("while reading cache header", r.error()));
  }
  int64_t new_offset = 0;
  if (std::string_view(old_header.data(), kOldMagic.size()) == kOldMagic) {
    auto position = rs_->Seek(0, iofunc::Whence::kCurrent);
    if (!position) return Fail(Wrap("while getting current offset", position.error()));
    // The position is just behind the old header, so two old entries in a stream read from 0 put
    // the new header at 16 + 2 * 12 = 40.
    new_offset = *position + kOldEntrySize * int64_t{U32(old_header.data() + 12)};
  }
  auto end = rs_->Seek(0, iofunc::Whence::kEnd);
  if (!end) return Fail(end.error());
  size_ = *end;
  // Without an old part this goes back to 0, since the bytes already read belong to the new
  // header.
  if (auto s = rs_->Seek(new_offset, iofunc::Whence::kStart); !s) return Fail(s.error());

  std::array<char, kNewHeaderSize> header;
  if (auto r = ReadFull(*rs_, header); !r) {
    return Fail(Wrap("while reading cache header", r.error()));
  }
  if (std::string_view(header.data(), kNewMagic.size()) != kNewMagic) {
    return Fail("no valid cache header found");
  }
  // In 64 bits even the largest 32-bit count times 24 cannot overflow the check below.
  const int64_t nlibs = U32(header.data() + 20);
  // The count comes from the file: the table must fit in it before it is read.
  if (new_offset + kNewHeaderSize + nlibs * kNewEntrySize > size_) {
    return Fail("while reading cache entries: unexpected EOF");
  }
  std::vector<char> table(static_cast<std::size_t>(nlibs * kNewEntrySize));
  if (auto r = ReadFull(*rs_, table); !r) {
    return Fail(Wrap("while reading cache entries", r.error()));
  }
  entries_.reserve(static_cast<std::size_t>(nlibs));
  for (int64_t i = 0; i < nlibs; ++i) {
    const char* e = table.data() + i * kNewEntrySize;
    // String offsets in the file count from the new header, hence the added new_offset: 100
    // becomes 140 when that header is at 40. The remaining bytes of each entry are not used.
    entries_.push_back(libcEntry{
        .flags = static_cast<int32_t>(U32(e)),
        .key = static_cast<uint32_t>(U32(e + 4) + new_offset),
        .value = static_cast<uint32_t>(U32(e + 8) + new_offset),
    });
  }
  return {};
}

Result<std::vector<std::string>> Cache::Lookup(const LookupFilter& filter) {
  std::vector<std::string> paths;
  if (!filter) return paths;
  // Names and paths are read where the entries point: glibc shares string tails between
  // entries and sorts its string table, so one entry's strings don't follow the previous one's.
  StringReader names(*rs_, size_), values(*rs_, size_);
  for (const auto& entry : entries_) {
    // Entries without the lowest bit are skipped: 0x0303 reaches the filter as 0x0300, while a
    // plain 0x0300 does not.
    if ((entry.flags & 1) == 0) continue;
    auto name = names.At(entry.key);
    if (!name) return Fail(name.error());
    auto path = values.At(entry.value);
    if (!path) return Fail(path.error());
    if (filter(entry.flags & kArchMask, *name, *path)) paths.emplace_back(*path);
  }
  return paths;
}

// Zero is a valid result, for 386, so callers must test the error and not the number.
std::pair<int32_t, std::optional<Error>> FromMachineArch(std::string_view arch) {
  if (arch == "386") return {0x0000, std::nullopt};
  if (arch == "amd64") return {0x0300, std::nullopt};
  if (arch == "amd64p32") return {0x0800, std::nullopt};
  if (arch == "arm" || arch == "armbe") {
    // Hard-float libraries where the processor has a floating-point unit.
#if defined(__arm__)
    const unsigned long hwcap = ::getauxval(AT_HWCAP);
    // vfp, vfpv3, vfpv3d16, vfpv4, vfpd32, neon
    constexpr unsigned long kFloat =
        (1 << 6) | (1 << 13) | (1 << 14) | (1 << 16) | (1 << 19) | (1 << 12);
    // One matching bit is enough.
    if ((hwcap & kFloat) != 0) return {0x0900, std::nullopt};
#endif
    // Builds for other processors also end here, as their own hardware says nothing about an ARM
    // unit.
    return {0x0b00, std::nullopt};
  }
  if (arch == "arm64" || arch == "arm64be") return {0x0a00, std::nullopt};
  if (arch == "ppc64" || arch == "ppc64le") return {0x0500, std::nullopt};
  if (arch == "s390x") return {0x0400, std::nullopt};
  return {-1, Error("unknown architecture")};
}

Result<int32_t> CurrentArch() {
#if defined(__x86_64__) && defined(__ILP32__)
  // This case must come before the plain x86-64 one, because both macros are defined for such a
  // build.
  constexpr std::string_view kArch = "amd64p32";
#elif defined(__x86_64__)
  constexpr std::string_view kArch = "amd64";
#elif defined(__i386__)
  constexpr std::string_view kArch = "386";
#elif defined(__aarch64__)
  constexpr std::string_view kArch = "arm64";
#elif defined(__arm__)
  constexpr std::string_view kArch = "arm";
#elif defined(__powerpc64__)
  constexpr std::string_view kArch = "ppc64";
#elif defined(__s390x__)
  constexpr std::string_view kArch = "s390x";
#else
  // An unlisted processor still compiles; the name makes FromMachineArch fail at run time.
  constexpr std::string_view kArch = "unknown";
#endif
  auto [flag, err] = FromMachineArch(kArch);
  if (err) return Fail(std::move(*err));
  return flag;
}

}  // namespace ow::ldcache
