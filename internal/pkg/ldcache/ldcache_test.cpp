/*
 * Checks the cache reader against built cache images and against the host's real cache. LookupAll
 * drives New and Lookup over an image in memory and records what the filter saw, so the layout and
 * failure tests compare plain values. The architecture test checks the flag table, and the last
 * test compares a full lookup with the listing that ldconfig prints. Some expectations hold only
 * on an x86-64 host with its libraries under /lib/x86_64-linux-gnu.
 */
#include "internal/pkg/ldcache/ldcache.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "internal/pkg/osfs/osfs.h"
#include "lib/base/context.h"
#include "lib/base/process.h"
#include "tests/support/ldcache_testing.h"

namespace ow::ldcache {
namespace {

using testing::BuildCache;
using testing::FixtureEntry;
using testing::StringReadSeeker;

// Owns its strings, because the views given to a filter are valid only during the call.
struct Seen {
  int32_t flags;
  std::string name, path;
  bool operator==(const Seen&) const = default;
};

// Every entry the filter is called with, and the paths of those it kept.
Result<std::pair<std::vector<Seen>, std::vector<std::string>>> LookupAll(
    const std::string& data, const std::set<std::string>& keep = {}) {
  // The cache keeps a pointer to this stream, so it has to live until Lookup is done.
  StringReadSeeker rs(data);
  auto cache = Cache::New(rs);
  if (!cache) return Fail(cache.error());
  std::vector<Seen> seen;
  auto paths = cache->Lookup([&](int32_t flags, std::string_view name, std::string_view path) {
    seen.push_back({flags, std::string(name), std::string(path)});
    // The default empty set rejects everything, yet each call has been recorded in seen by then.
    return keep.contains(std::string(name));
  });
  if (!paths) return Fail(paths.error());
  return std::pair{seen, *paths};
}

const std::vector<FixtureEntry> kEntries = {
    {0x0303, "libcuda.so.1", "/usr/lib/x86_64-linux-gnu/libcuda.so.1"},
    {0x0300, "libnotelf.so", "/lib/libnotelf.so"},  // kind bit clear: never seen
    {0x0003, "libc.so.6", "/lib32/libc.so.6"},
    {0x0303, "libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
    // Its name is the tail of its path: stored once, inside the path.
    {0x0303, "libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"},
};

TEST(LdCache, FixtureLayouts) {
  // Flags arrive masked with kArchMask, so 0x0303 turns into 0x0300 and 0x0003 into 0x0000. The
  // order is that of kEntries.
  const std::vector<Seen> want = {
      {0x0300, "libcuda.so.1", "/usr/lib/x86_64-linux-gnu/libcuda.so.1"},
      {0x0000, "libc.so.6", "/lib32/libc.so.6"},
      {0x0300, "libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
      {0x0300, "libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"},
  };
  struct Case {
    const char* what;
    // A count of 3 in the old header makes the reader look for the new one at 16 + 3 * 12 = 52;
    // zero stands for no old part.
    uint32_t old_entries;
  } cases[] = {{"new layout at offset 0", 0}, {"old part in front", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filtering is by name alone, so libc.so.6 keeps both its 32-bit and its 64-bit path.
    auto got = LookupAll(BuildCache(kEntries, c.old_entries), {"libc.so.6", "libz.so.1"});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->first, want);
    EXPECT_EQ(got->second,
              (std::vector<std::string>{"/lib32/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6",
                                        "/lib/x86_64-linux-gnu/libz.so.1"}));
  }
  // A filter that takes nothing, and no filter at all.
  auto none = LookupAll(BuildCache(kEntries));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->second.empty());
  StringReadSeeker rs(BuildCache(kEntries));
  auto cache = Cache::New(rs);
  ASSERT_TRUE(cache.has_value());
  // A null filter returns before any string is read.
  EXPECT_TRUE(cache->Lookup(nullptr)->empty());
  // No entries at all.
  auto empty = LookupAll(BuildCache({}));
  // A count of zero leaves an empty table, and ReadFull on an empty buffer succeeds without
  // touching the stream, so no end-of-file error arises.
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->first.empty());
}

// Each image is broken in one place, so that the error text shows which check caught it. The
// old-format image gets 64 filler bytes because the new header needs 48: with fewer the read would
// fail before the magic is compared.
TEST(LdCache, Failures) {
  // The old part and its string table, nothing after it.
  std::string old_only = BuildCache(kEntries, 2).substr(0, 16 + 24) + std::string(64, 'x');
  std::string value_beyond = BuildCache({{0x0303, "libx.so", "/x/libx.so"}});
  // The first entry follows the 48-byte header and holds its path offset at byte 8. Setting the
  // two low bytes makes that offset at least 0x7f7f = 32639.
  value_beyond[48 + 8] = '\x7f';  // the path offset points past the end of the file
  value_beyond[48 + 9] = '\x7f';
  std::string unterminated = BuildCache({{0x0303, "libx.so", "/x/libx.so"}});
  unterminated.pop_back();  // the last path loses its terminating zero
  std::string huge_count = BuildCache(kEntries);
  // Bytes 20 to 23 hold the entry count. At 4294967295 entries of 24 bytes the table would take
  // about 96 GiB, so the size check has to refuse it before the allocation.
  huge_count[20] = huge_count[21] = huge_count[22] = huge_count[23] = '\xff';
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"empty file", "", "while reading cache header: EOF"},
      {"short file", "glibc-ld.so", "while reading cache header: unexpected EOF"},
      {"bad magic", BuildCache(kEntries, 0, "glibc-ld.so.cache1.0"), "no valid cache header found"},
      {"old format alone", old_only, "no valid cache header found"},
      {"truncated table", BuildCache(kEntries).substr(0, 48 + 30),
       "while reading cache entries: unexpected EOF"},
      {"count beyond the file", huge_count, "while reading cache entries: unexpected EOF"},
      {"value beyond the file", value_beyond, "corrupted cache file"},
      {"unterminated path", unterminated, "corrupted cache file"},
  };
  // Errors from New and from Lookup both come out of LookupAll. Header and table read errors carry
  // a prefix, string errors none, and the exact comparison fixes that too.
  for (const auto& c : cases) {
    auto got = LookupAll(c.data);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().Text(), c.error) << c.what;
  }
}

TEST(LdCache, Architectures) {
  // True only for an x86-64 build with 64-bit pointers.
  EXPECT_EQ(*CurrentArch(), 0x0300);
  struct Case {
    const char* arch;
    int32_t flag;
  } cases[] = {{"386", 0},          {"amd64", 0x0300},   {"amd64p32", 0x0800},
               {"arm64", 0x0a00},   {"arm64be", 0x0a00}, {"ppc64", 0x0500},
               {"ppc64le", 0x0500}, {"s390x", 0x0400},   {"armbe", 0x0b00}};
  for (const auto& c : cases) {
    // The flag for 386 is 0, so success shows only in the missing error.
    auto [flag, err] = FromMachineArch(c.arch);
    EXPECT_EQ(flag, c.flag) << c.arch;
    EXPECT_FALSE(err.has_value()) << c.arch;
  }
  auto [flag, err] = FromMachineArch("mips");
  EXPECT_EQ(flag, -1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "unknown architecture");
}

// The host's own cache against what the dynamic linker's tool lists.
TEST(LdCache, HostCacheMatchesLdconfig) {
  // Needs /sbin/ldconfig and a cache on the host; without them the test fails instead of being
  // skipped.
  Command cmd;
  cmd.path = "/sbin/ldconfig";
  cmd.argv = {"ldconfig", "-p"};
  cmd.out = Stdio::Pipe();
  auto out = Execute(*Context::Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_TRUE(out->status.Success()) << out->err;
  std::set<std::pair<std::string, std::string>> listed_x86_64;
  std::size_t listed = 0;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    // "\tlibz.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libz.so.1"
    if (line.empty() || line[0] != '\t') continue;
    // Counted before the architecture is looked at, because the filter below also counts libraries
    // of every architecture.
    ++listed;
    auto open = line.find(" (");
    auto arrow = line.find(") => ");
    ASSERT_NE(open, std::string::npos) << line;
    ASSERT_NE(arrow, std::string::npos) << line;
    // In the sample line open is 10 and arrow is 24, so the kind is the 12 characters from
    // position 12: "libc6,x86-64".
    std::string kind = line.substr(open + 2, arrow - open - 2);
    if (kind.find("x86-64") == std::string::npos) continue;
    listed_x86_64.insert({line.substr(1, open - 1), line.substr(arrow + 5)});
  }
  // Two empty sets would compare equal, so a listing that was not understood must fail here.
  ASSERT_GT(listed_x86_64.size(), 10u);

  osfs::FS host;
  auto file = host.Open("/etc/ld.so.cache");
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  auto* rs = dynamic_cast<osfs::File*>(file->get());
  ASSERT_NE(rs, nullptr);
  // Strings are read during Lookup, so the file stays open until after it.
  auto cache = Cache::New(*rs);
  ASSERT_TRUE(cache.has_value()) << cache.error().Text();
  const int32_t arch = *CurrentArch();
  std::set<std::pair<std::string, std::string>> found_x86_64;
  std::size_t found = 0;
  auto libc = cache->Lookup([&](int32_t flags, std::string_view name, std::string_view path) {
    ++found;
    if (flags == arch) found_x86_64.insert({std::string(name), std::string(path)});
    return flags == arch && name == "libc.so.6";
  });
  ASSERT_TRUE(libc.has_value()) << libc.error().Text();
  // The sets drop repeated pairs, so the totals are compared separately.
  EXPECT_EQ(found, listed);
  EXPECT_EQ(found_x86_64, listed_x86_64);
  ASSERT_EQ(libc->size(), 1u);
  EXPECT_EQ(libc->front(), "/lib/x86_64-linux-gnu/libc.so.6");
  (void)(*file)->Close();
}

}  // namespace
}  // namespace ow::ldcache
