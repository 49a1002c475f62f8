/*
 * Checks how command flags become a grant request, with no server or command line involved. One
 * test reads fields back from accepted requests, the other compares exact refusal texts. Both fill
 * a struct of flags and pass it through one helper, so a case sets just the flags it is about.
 */
#include "internal/app/vuzuvivoz/cli/cmd/lease/lease.h"

#include <gtest/gtest.h>

#include <map>

namespace ow::cli::cmd::lease {
namespace {

// These defaults make a valid request, so a refused case fails because of the flags it changed.
struct Flags {
  std::int64_t cpus = 1, memory = 1024, ttl = 60;
  std::vector<std::string> devices;
  bool dry_run = false, group = false;
  std::string group_id;
};

Result<client::gen::LeaseGrantRequest> Build(const Flags& f) {
  return BuildGrantRequest(f.cpus, f.memory, f.ttl, f.devices, f.dry_run, f.group, f.group_id);
}

TEST(LeaseGrant, DefaultsAndConversions) {
  auto r = Build({});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->resource().cpu().cores(), 1u);
  // 1024 megabytes times 1048576 gives 1073741824 bytes.
  EXPECT_EQ(r->resource().mem().bytes(), 1073741824u);
  EXPECT_EQ(r->ttl(), 3600);
  EXPECT_FALSE(r->dry_run());
  EXPECT_TRUE(r->resource().devices().empty());
  // With neither group flag given the oneof stays unset, which differs from holding false.
  EXPECT_EQ(r->group_case(), client::gen::LeaseGrantRequest::GROUP_NOT_SET);
  EXPECT_EQ(r->start(), 0u);

  Flags f;
  f.ttl = -1;
  f.cpus = (std::int64_t{1} << 32) + 3;  // low 32 bits
  // An empty key is accepted, and for a repeated key the last entry wins: "a" ends as 7, not 1.
  f.devices = {"a=1", "=2", "a=7"};
  f.dry_run = true;
  f.group = true;
  r = Build(f);
  ASSERT_TRUE(r) << r.error().Text();
  // A negative ttl is scaled like a positive one: -1 minute becomes -60 seconds.
  EXPECT_EQ(r->ttl(), -60);
  EXPECT_EQ(r->resource().cpu().cores(), 3u);
  const std::map<std::string, std::uint32_t> devices(r->resource().devices().begin(),
                                                     r->resource().devices().end());
  EXPECT_EQ(devices, (std::map<std::string, std::uint32_t>{{"", 2}, {"a", 7}}));
  EXPECT_TRUE(r->dry_run());
  EXPECT_TRUE(r->is_group());

  // Reset first, because group together with group_id is refused.
  f = {};
  f.group_id = "g1";
  r = Build(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->group_id(), "g1");
}

TEST(LeaseGrant, RefusalsWithTheirTexts) {
  struct Case {
    Flags flags;
    std::string text;
  };
  std::vector<Case> cases;
  Flags f;
  f.ttl = 0;
  cases.push_back({f, "lease TTL must be either negative or greater than 0"});
  f = {};
  f.group = true;
  f.group_id = "g";
  cases.push_back({f, "cannot use --group and --group-id at the same time"});
  // The count is what follows the first '=', so "a=b=c" reports "b=c". A sign is refused, even a
  // plus, and 4294967296 is one more than 32 bits can hold.
  for (auto [device, text] : std::vector<std::pair<std::string, std::string>>{
           {"gpu", "device gpu must be specified in the form: key=value"},
           {"a=b=c", "could not convert device count b=c for a"},
           {"a=-1", "could not convert device count -1 for a"},
           {"a=4294967296", "could not convert device count 4294967296 for a"},
           {"a=+1", "could not convert device count +1 for a"},
           {"a=", "could not convert device count  for a"}}) {
    f = {};
    // The valid entry ahead shows that parsing goes on past the first device.
    f.devices = {"ok=1", device};
    cases.push_back({f, text});
  }
  for (const Case& c : cases) {
    auto r = Build(c.flags);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace ow::cli::cmd::lease
