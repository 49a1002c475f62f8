/*
 * Exercises the file-backed store against a real temporary directory, looking at both the returned
 * results and the raw files underneath. The first group covers how the directory is found or
 * created, the second covers keys, values and listing, and the last covers how Set replaces a
 * file: modes, failed writes, leftovers and concurrent readers. Tests that compare modes fix the
 * umask first, since it takes part in the result. Many end by listing the raw directory, because
 * List hides temporary files and so could not show one left behind.
 */
#include "internal/pkg/persistence/persistence.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/base_testing.h"
#include "tests/support/testing.h"

namespace ow::persistence {
namespace {

using namespace std::string_literals;

using base_testing::FileSizeLimit;
using base_testing::ModeOf;
using base_testing::RawEntries;
using base_testing::ReadRaw;
using base_testing::UmaskGuard;
using ow::testing::ReadFile;
using ow::testing::TempDir;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A failure therefore
// gives a null pointer, which a caller has to check before going on if it wants to avoid a crash.
std::unique_ptr<Store> MustStore(const std::string& root, const std::string& ns) {
  auto s = NewStore(root, ns);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(NewStoreTest, RefusesEmptyNamespaceAndRoot) {
  auto a = NewStore("/tmp", "");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "empty namespace");
  auto b = NewStore("", "state");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "no root directory specified");
  // With both arguments empty the namespace is checked first, so its message wins.
  auto c = NewStore("", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "empty namespace");
}

TEST(NewStoreTest, ExistingRootGetsOnlyTheNamespaceDirectory) {
  TempDir tmp;
  // 0700 has no group or other bits for 022 to remove, so the expected mode is exact.
  UmaskGuard mask(022);
  ::chmod(tmp.Path().c_str(), 0755);
  auto store = MustStore(tmp.Path(), "state");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(ModeOf(tmp / "state"), 0700u);
  EXPECT_EQ(ModeOf(tmp.Path()), 0755u);  // the root is left as it was
  EXPECT_EQ(RawEntries(tmp.Path()), std::vector<std::string>{"state"});
  // Opening again uses what is there.
  EXPECT_NE(MustStore(tmp.Path(), "state"), nullptr);
}

TEST(NewStoreTest, MissingRootIsCreatedWithItsParents) {
  TempDir tmp;
  UmaskGuard mask(022);
  const std::string root = tmp / "a/b/compute";
  auto store = MustStore(root, "lease");
  ASSERT_NE(store, nullptr);
  // The parents are made by the same recursive call with the same mode, so each level ends up
  // 0700, not just the last.
  for (const char* d : {"a", "a/b", "a/b/compute", "a/b/compute/lease"}) {
    EXPECT_EQ(ModeOf(tmp / d), 0700u) << d;
  }
  // The creation mask applies as for any directory.
  UmaskGuard tighter(077 | 0100);
  ASSERT_NE(MustStore(tmp / "x", "y"), nullptr);
  // The mask is 0177 in all, and 0700 less 0177 leaves 0600.
  EXPECT_EQ(ModeOf(tmp / "x/y"), 0600u);
}

TEST(NewStoreTest, JoinsRootAndNamespaceLexically) {
  TempDir tmp;
  // The joined path ends in "//a/../b//./state/", which is cleaned as text to "/b/state". Since
  // "a" is dropped before any file call, it need not exist and must not be created.
  auto store = MustStore(tmp.Path() + "//a/../b/", "./state/");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE((*store).Set("k", "v").has_value());
  EXPECT_EQ(ReadFile(tmp / "b/state/k"), "v");
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
}

TEST(NewStoreTest, RegularFileInPlaceOfTheDirectory) {
  TempDir tmp;
  const std::string file = tmp / "state";
  std::ofstream(file) << "not a directory";
  auto store = MustStore(tmp.Path(), "state");
  ASSERT_NE(store, nullptr);  // no check that it is a directory

  // NewStore only asks whether something is at the path, so the wrong type first shows when a key
  // is used. The error must stay distinct from a missing key.
  auto got = store->Get("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "open " + file + "/k: not a directory");
  EXPECT_FALSE(got.error().Is(kErrNotExist));

  auto set = store->Set("k", "v");
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().Text().find("not a directory"), std::string::npos) << set.error().Text();

  auto del = store->Delete("k");
  ASSERT_FALSE(del.has_value());
  // Both unlink and rmdir fail with ENOTDIR here, and Delete then reports the error of unlink.
  EXPECT_EQ(del.error().Text(), "remove " + file + "/k: not a directory");

  // A regular file can be opened for reading, so List gets past open and fails only when it turns
  // the descriptor into a directory stream. Hence the "failed to read dir name" text and not
  // "failed to open file".
  auto list = store->List();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(),
            "failed to read dir name : readdirent " + file + ": not a directory");
  EXPECT_EQ(ReadFile(file), "not a directory");
}

TEST(NewStoreTest, LookupFailureIsReturnedUnchanged) {
  TempDir tmp;
  const std::string file = tmp / "root";
  std::ofstream(file) << "x";
  // The root itself is a file, so stat fails with ENOTDIR. Only ENOENT leads to creating
  // directories; any other error ends NewStore at once.
  auto s = NewStore(file, "state");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "stat " + file + "/state: not a directory");
}

// Root ignores directory permissions: the store is made by a child without privileges, in a
// read-only directory of its own.
TEST(NewStoreTest, CreationFailureIsReturnedUnchanged) {
  TempDir tmp;
  const std::string ro = tmp / "ro";
  // Mode 0500 allows search but not writing: stat can tell that "state" is missing, and the
  // failure comes from mkdir, which is the call under test.
  ASSERT_EQ(::mkdir(ro.c_str(), 0500), 0);
  // The child must be able to pass through both directories, so they are handed to its id before
  // it runs.
  if (::geteuid() == 0) {
    const uid_t id = ow::testing::kUnprivilegedId;
    ASSERT_EQ(::chown(tmp.Path().c_str(), id, id), 0);
    ASSERT_EQ(::chown(ro.c_str(), id, id), 0);
  }
  const std::string got = ow::testing::RunUnprivileged([&]() -> std::string {
    auto s = NewStore(ro, "state");
    return s.has_value() ? "the store was made" : s.error().Text();
  });
  EXPECT_EQ(got, "mkdir " + ro + "/state: permission denied");
  EXPECT_FALSE(std::filesystem::exists(ro + "/state"));
  ::chmod(ro.c_str(), 0700);
}

TEST(StoreTest, MissingKeysGiveErrNotExist) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  auto got = store->Get("never");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "key does not exist");
  EXPECT_TRUE(got.error().Is(kErrNotExist));
  // The error is a single object for the whole process, so its address is stable and callers may
  // hold the reference.
  EXPECT_EQ(&ErrNotExist(), &ErrNotExist());

  ASSERT_TRUE(store->Set("k", "v").has_value());
  ASSERT_TRUE(store->Delete("k").has_value());
  // The second round shows that a failed Delete changes nothing: unlink and rmdir both find no
  // entry, and the answer stays the same.
  for (int i = 0; i < 2; ++i) {
    auto del = store->Delete("k");
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(del.error().Is(kErrNotExist));
    EXPECT_EQ(del.error().Text(), "key does not exist");
  }
  EXPECT_FALSE(store->Get("k").has_value());
}

TEST(StoreTest, SetGetRoundTripsAnyBytes) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  struct Case {
    std::string key;
    std::string value;
  };
  std::string big(300000, '\0');
  // 31 is odd, so the sequence 7, 38, 69 and so on passes through all 256 byte values before it
  // repeats.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  // The `s` suffix keeps the length of the binary value: five bytes, with a NUL at each end that a
  // plain C string would cut off.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "hello"},
      {"binary", "\0\x01\xff\n\0"s},
      {"big", big},
      {"4f1c3a7e-container_id.v2", "x"},
      {".dotted", "dot"},
  };
  // All keys are written before the first is read, so a value that landed under another key would
  // be noticed.
  for (const auto& c : cases) {
    ASSERT_TRUE(store->Set(c.key, c.value).has_value()) << c.key;
  }
  for (const auto& c : cases) {
    auto got = store->Get(c.key);
    ASSERT_TRUE(got.has_value()) << c.key << ": " << got.error().Text();
    EXPECT_EQ(*got, c.value) << c.key;
    EXPECT_EQ(ReadFile(tmp / ("state/" + c.key)), c.value) << c.key;  // no header, no checksum
  }
  // An empty value still has a file, which is what tells it apart from a missing key.
  EXPECT_EQ(std::filesystem::file_size(tmp / "state/empty"), 0u);
}

TEST(StoreTest, ShorterValueReplacesLongerExactly) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  ASSERT_TRUE(store->Set("k", "a much longer value").has_value());
  ASSERT_TRUE(store->Set("k", "short").has_value());
  // Overwriting in place without truncating would leave "shorth longer value".
  EXPECT_EQ(store->Get("k").value_or("?"), "short");
  EXPECT_EQ(ReadFile(tmp / "state/k"), "short");
}

TEST(StoreTest, ListGivesEveryEntryInDirectoryOrder) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  auto empty = store->List();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(store->Set("one", "1").has_value());
  ASSERT_TRUE(store->Set("two", "2").has_value());
  // The directory and the stray file don't come from Set. List does not look at an entry's type or
  // origin, so both must appear.
  ASSERT_EQ(::mkdir((tmp / "state/subdir").c_str(), 0700), 0);
  std::ofstream(tmp / "state/stray") << "s";

  auto list = store->List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // Compared unsorted on purpose: nothing changes the directory between the two passes, so both
  // should yield the same order.
  EXPECT_EQ(*list, RawEntries(tmp / "state"));
  std::vector<std::string> sorted = *list;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"one", "stray", "subdir", "two"}));

  // A directory made by hand is a key like the others.
  ASSERT_TRUE(store->Delete("subdir").has_value());
  // unlink refuses a directory, and the rmdir that follows succeeds because this one is empty.
  EXPECT_FALSE(std::filesystem::exists(tmp / "state/subdir"));
}

TEST(StoreTest, ListFailsWhenTheDirectoryIsGone) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  // The store holds a path and no open descriptor, so the loss shows at the next call.
  ASSERT_EQ(::rmdir((tmp / "state").c_str()), 0);
  auto list = store->List();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(),
            "failed to open file : open " + (tmp / "state") + ": no such file or directory");
}

TEST(StoreTest, InvalidKeysAreRefusedWithoutTouchingFiles) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  ASSERT_TRUE(store->Set("b", "keep").has_value());
  // This is the file that "../outside" would reach if the key were joined to the path unchecked.
  std::ofstream(tmp / "outside") << "outside";
  // The last key is the temporary prefix followed by 16 lowercase hex digits, the exact shape the
  // store keeps for itself. The `s` suffix keeps the NUL inside its key.
  const std::vector<std::string> keys = {
      "", ".", "..", "a/b", "../outside", "/abs", "nul\0byte"s, ".tmp-0123456789abcdef"};
  for (const auto& key : keys) {
    SCOPED_TRACE(::testing::PrintToString(key));
    auto set = store->Set(key, "x");
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().Text().starts_with("invalid key \"")) << set.error().Text();
    EXPECT_FALSE(store->Get(key).has_value());
    auto del = store->Delete(key);
    ASSERT_FALSE(del.has_value());
    // A refused key must not look like a missing one, or a caller that ignores missing keys would
    // overlook the mistake.
    EXPECT_FALSE(del.error().Is(kErrNotExist));
  }
  EXPECT_EQ(store->Set("a/b", "x").error().Text(), "invalid key \"a/b\"");
  EXPECT_EQ(RawEntries(tmp / "state"), std::vector<std::string>{"b"});
  EXPECT_EQ(ReadFile(tmp / "outside"), "outside");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "state"));
}

TEST(StoreSetTest, NewFileMode0600LessUmaskAndExistingModeKept) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  {
    UmaskGuard mask(022);
    ASSERT_TRUE(store->Set("new", "v").has_value());
    EXPECT_EQ(ModeOf(tmp / "state/new"), 0600u);
  }
  {
    // 0600 less 0277 leaves 0400, so the file is read-only for its owner from the start.
    UmaskGuard mask(0277);
    ASSERT_TRUE(store->Set("masked", "v").has_value());
    EXPECT_EQ(ModeOf(tmp / "state/masked"), 0400u);
    // A read-only file is still replaced, and stays read-only.
    ASSERT_TRUE(store->Set("masked", "w").has_value());
    EXPECT_EQ(ModeOf(tmp / "state/masked"), 0400u);
    EXPECT_EQ(store->Get("masked").value_or("?"), "w");
  }
  UmaskGuard mask(022);
  // 0640 and then 0604 both differ from the 0600 of a new file, so an unchanged mode proves that
  // it was taken from the file being replaced.
  ASSERT_EQ(::chmod((tmp / "state/new").c_str(), 0640), 0);
  ASSERT_TRUE(store->Set("new", "second").has_value());
  EXPECT_EQ(ModeOf(tmp / "state/new"), 0640u);
  ASSERT_EQ(::chmod((tmp / "state/new").c_str(), 0604), 0);
  ASSERT_TRUE(store->Set("new", "third").has_value());
  EXPECT_EQ(ModeOf(tmp / "state/new"), 0604u);
  EXPECT_EQ(store->Get("new").value_or("?"), "third");
  EXPECT_EQ(RawEntries(tmp / "state").size(), 2u);  // no temporary files left
}

TEST(StoreSetTest, FailedWriteKeepsTheOldValueAndLeavesNoTemporaryFile) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  ASSERT_TRUE(store->Set("k", "old value").has_value());
  ASSERT_EQ(::chmod((tmp / "state/k").c_str(), 0640), 0);
  Result<> set;
  {
    // The block ends the limit before the checks, so it applies to this one Set.
    FileSizeLimit limit(100);  // the new value stops after 100 bytes
    set = store->Set("k", std::string(10000, 'n'));
  }
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().Text().find(": file too large"), std::string::npos) << set.error().Text();
  // The message names the temporary file, whose digits vary, so only the part up to the directory
  // is compared.
  EXPECT_TRUE(set.error().Text().starts_with("write " + tmp.Path() + "/state/"))
      << set.error().Text();
  EXPECT_EQ(store->Get("k").value_or("?"), "old value");
  EXPECT_EQ(ModeOf(tmp / "state/k"), 0640u);
  EXPECT_EQ(RawEntries(tmp / "state"), std::vector<std::string>{"k"});

  // A key that did not exist is not created by a failed write either.
  {
    FileSizeLimit limit(10);
    EXPECT_FALSE(store->Set("fresh", std::string(1000, 'f')).has_value());
  }
  // A partly written value under the real name would make this Get succeed.
  EXPECT_TRUE(store->Get("fresh").error().Is(kErrNotExist));
  EXPECT_EQ(RawEntries(tmp / "state"), std::vector<std::string>{"k"});
}

TEST(StoreSetTest, SetOverADirectoryFails) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  ASSERT_EQ(::mkdir((tmp / "state/d").c_str(), 0700), 0);
  auto set = store->Set("d", "v");
  ASSERT_FALSE(set.has_value());
  // The error names the key's own path, not a temporary one.
  EXPECT_EQ(set.error().Text(), "open " + (tmp / "state/d") + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "state/d"));
  EXPECT_EQ(RawEntries(tmp / "state"), std::vector<std::string>{"d"});
}

TEST(StoreSetTest, LeftoverTemporaryFilesAreNotKeys) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  ASSERT_TRUE(store->Set("k", "v").has_value());
  // What a crash between creating and renaming would leave behind.
  std::ofstream(tmp / "state/.tmp-00112233445566ff") << "partial";
  // The planted name has the prefix and 16 hex digits, so List skips it although the file is
  // there.
  auto list = store->List();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, std::vector<std::string>{"k"});
}

TEST(StoreSetTest, ReadersSeeOnlyWholeValuesDuringRewrites) {
  TempDir tmp;
  auto store = MustStore(tmp.Path(), "state");
  // Each value is one letter repeated 20000 times. A cut value shows in its length, and a mix of
  // two writes shows as a second letter.
  constexpr std::size_t kLen = 20000;
  ASSERT_TRUE(store->Set("k", std::string(kLen, 'a')).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // The body runs before `stop` is looked at, so each reader reads at least once even if it
      // starts after the last Set.
      do {
        auto got = store->Get("k");
        // The length is compared before the first character is used, so an empty value is counted
        // without being indexed. A failed Get counts as torn too, since the key must exist
        // throughout.
        if (!got || got->size() != kLen ||
            std::count(got->begin(), got->end(), (*got)[0]) != static_cast<long>(kLen)) {
          ++torn;
        }
        ++reads;
      } while (!stop.load());
    });
  }
  int failed_sets = 0;
  for (int i = 0; i < 200; ++i) {
    // Starts with 'c' and alternates with 'b', so each Set changes the whole content.
    if (!store->Set("k", std::string(kLen, i % 2 ? 'b' : 'c'))) ++failed_sets;
  }
  stop = true;
  // The readers are joined before the counters are compared, so no late read can be missed.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed_sets, 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(RawEntries(tmp / "state"), std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace ow::persistence
