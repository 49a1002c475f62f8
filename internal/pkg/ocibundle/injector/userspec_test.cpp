// User specs against passwd and group fixtures of an image.
#include "internal/pkg/ocibundle/injector/userspec.h"

#include <gtest/gtest.h>

namespace ow::ocibundle::injector {
namespace {

const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
    "bob:x:1001:100::/home/bob:/bin/sh\n"
    "alice:x:2000:2000:second alice:/tmp:/bin/sh\n";
const std::string kGroup =
    "root:x:0:\n"
    "users:x:100:alice,bob\n"
    "alice:x:1000:\n"
    "wheel:x:10:carol,alice\n"
    "staff:x:50:bob\n";

TEST(UserSpec, Table) {
  struct Case {
    std::string spec;
    uint32_t uid, gid;
    std::vector<uint32_t> sgids;
  } cases[] = {
      {"", 0, 0, {}},
      {"root", 0, 0, {}},
      {"alice", 1000, 1000, {100, 10}},  // the first alice wins; groups naming her in file order
      {"1000", 1000, 1000, {100, 10}},   // by uid: the same entry
      {"bob", 1001, 100, {100, 50}},
      {"1000:1000", 1000, 1000, {}},  // a group part: no supplementary groups
      {"alice:staff", 1000, 50, {}},
      {"alice:wheel:ignored", 1000, 10, {}},
      {"5000", 5000, 0, {}},  // unknown uid taken as it stands
      {"5000:6000", 5000, 6000, {}},
      {":users", 0, 100, {}},
      {"bob:0", 1001, 0, {}},
  };
  for (const auto& c : cases) {
    auto u = ResolveUserSpec(c.spec, kPasswd, kGroup);
    ASSERT_TRUE(u.has_value()) << c.spec << ": " << u.error().Text();
    EXPECT_EQ(u->uid, c.uid) << c.spec;
    EXPECT_EQ(u->gid, c.gid) << c.spec;
    EXPECT_EQ(u->sgids, c.sgids) << c.spec;
  }
}

TEST(UserSpec, Errors) {
  struct Case {
    std::string spec;
    std::string error;
  } cases[] = {
      {"carol", "unable to find user carol: no matching entries in passwd file"},
      {"alice:nogroup", "unable to find group nogroup: no matching entries in group file"},
      {"-1", "uids and gids must be in range 0-2147483647"},
      {"2147483648", "uids and gids must be in range 0-2147483647"},
      {"0:-5", "uids and gids must be in range 0-2147483647"},
  };
  for (const auto& c : cases) {
    auto u = ResolveUserSpec(c.spec, kPasswd, kGroup);
    ASSERT_FALSE(u.has_value()) << c.spec;
    EXPECT_EQ(u.error().Text(), c.error) << c.spec;
  }
}

// Ids in an image's files that do not fit the range are refused, never cut to 32 bits (4294968296
// would become 1000, -1 4294967295) nor, past 64 bits, read as 0 (root).
TEST(UserSpec, OutOfRangeIdsInTheImageFiles) {
  const std::string passwd =
      "big:x:4294968296:1000::/:/bin/sh\n"
      "neg:x:-1:1000::/:/bin/sh\n"
      "huge:x:99999999999999999999:1000::/:/bin/sh\n"
      "biggid:x:1000:2147483648::/:/bin/sh\n"
      "carol:x:1002:1002::/:/bin/sh\n"
      "dave:x:1003:1003::/:/bin/sh\n";
  const std::string group =
      "large:x:4294967296:\n"
      "negative:x:-99999999999999999999:carol\n"
      "fine:x:20:dave\n";
  const std::string range = "uids and gids must be in range 0-2147483647";
  struct Case {
    std::string spec, error;
  } cases[] = {
      {"big", range},    {"neg", range},        {"huge", range},
      {"biggid", range}, {"dave:large", range}, {"carol", range},  // a supplementary group's gid
      {"dave", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto u = ResolveUserSpec(c.spec, passwd, group);
    if (c.error.empty()) {
      ASSERT_TRUE(u.has_value()) << u.error().Text();
      EXPECT_EQ(u->uid, 1003u);
      EXPECT_EQ(u->sgids, std::vector<uint32_t>{20});
      continue;
    }
    ASSERT_FALSE(u.has_value()) << u->uid;
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

TEST(UserSpec, AbsentFiles) {
  // No passwd file: names are unknown, numbers stand; no group file: only numeric groups.
  EXPECT_EQ(ResolveUserSpec("1000", std::nullopt, std::nullopt)->uid, 1000u);
  EXPECT_FALSE(ResolveUserSpec("alice", std::nullopt, kGroup).has_value());
  auto no_group = ResolveUserSpec("alice", kPasswd, std::nullopt);
  ASSERT_TRUE(no_group.has_value());
  EXPECT_EQ(no_group->gid, 1000u);
  EXPECT_TRUE(no_group->sgids.empty());
  EXPECT_EQ(ResolveUserSpec("alice:20", kPasswd, std::nullopt)->gid, 20u);
  EXPECT_EQ(ResolveUserSpec("alice:users", kPasswd, std::nullopt).error().Text(),
            "unable to find group users: no matching entries in group file");
}

}  // namespace
}  // namespace ow::ocibundle::injector
