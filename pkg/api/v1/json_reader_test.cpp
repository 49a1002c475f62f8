/*
 * Runs the strict reader over a runtime statistics document and over a fixture message, checking
 * both what gets stored and what is refused. The accepted documents cover nulls, empty objects,
 * maps with number keys and 64-bit values given as strings. The refused ones also check that the
 * message is left cleared.
 */
#include "pkg/api/v1/json_reader.h"

#include <gtest/gtest.h>

#include "pkg/api/v1/testdata/walk_fixture.pb.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::api::v1 {
namespace {

namespace gen = ::orbweave::api::v1;

TEST(StatsReader, ReadsARuntimeDocument) {
  // Several keys differ from the schema names and are found as JSON names: "percpu_usage" fills
  // per_cpu_usage, and "sectors_recursive" fills io_sectors_recursive.
  const char* doc = R"({
    "cpu_stats": {"cpu_usage": {"total_usage": 10, "percpu_usage": [1, 2],
                   "percpu_usage_in_kernelmode": null, "percpu_usage_in_usermode": null,
                   "usage_in_kernelmode": 3, "usage_in_usermode": "18446744073709551615"},
                  "throttling_data": {"periods": 1}},
    "memory_stats": {"usage": {"usage": 5}, "stats": {"cache": 7},
                     "page_usage_by_numa": {"total": {"total": 3, "nodes": {"0": 1, "1": 2}},
                       "file": {}, "anon": {}, "unevictable": {}, "hierarchical": {"total": {}}}},
    "blkio_stats": {"io_queue_recursive": [{"major": 8, "op": "Read", "value": 1}],
                    "sectors_recursive": [{"value": 2}, {"value": 3}]},
    "hugetlb_stats": {"2MB": {"usage": 4}},
    "cpuset_stats": {"cpus": [0, 1], "sched_relax_domain_level": -1},
    "pids_stats": null
  })";
  gen::ContainerStatResponse stats;
  auto r = ReadProtoJSON(doc, stats);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(stats.cpu_stats().cpu_usage().per_cpu_usage_size(), 2);
  // A null for a repeated field reads as an empty list.
  EXPECT_EQ(stats.cpu_stats().cpu_usage().per_cpu_usage_kernel_mode_size(), 0);
  EXPECT_EQ(stats.cpu_stats().cpu_usage().usage_kernel_mode(), 3u);
  // The largest uint64, given as a string, must arrive exactly; a double could not hold it.
  EXPECT_EQ(stats.cpu_stats().cpu_usage().usage_user_mode(), 18446744073709551615ull);
  EXPECT_EQ(stats.memory_stats().page_usage_by_numa().total().nodes().at(1), 2u);
  // The empty objects within still make the message present, unlike the null for pids_stats below.
  EXPECT_TRUE(stats.memory_stats().page_usage_by_numa().has_hierarchical());
  EXPECT_EQ(stats.blkio_stats().io_queued_recursive_size(), 1);
  EXPECT_EQ(stats.blkio_stats().io_sectors_recursive_size(), 2);
  EXPECT_EQ(stats.hugetlb_stats().at("2MB").usage(), 4u);
  EXPECT_EQ(stats.cpuset_stats().sched_relax_domain_level(), -1);
  EXPECT_FALSE(stats.has_pids_stats());  // null leaves it unset
}

TEST(StatsReader, RefusesUnknownAndRepeatedKeys) {
  // The duplicate cases count keys, not values: two empty lists for one field already clash. The
  // last two rows hold no duplicate; the first of them passes the walk and fails in the protobuf
  // parser, the second is cut off in the middle.
  const char* bad[] = {
      R"({"cpu_stats": {}, "cpuStats": {}})",                       // field name and JSON name
      R"({"pids_stats": {"current": 1, "current": 2}})",            // the same key twice
      R"({"blkio_stats": {"io_queued_recursive": [], "io_queue_recursive": []}})",
      R"({"hugetlb_stats": {"2MB": {}, "2MB": {}}})",               // a map key twice
      R"({"blkio_stats": {"io_time_recursive": [{"op": "a", "op": "b"}]}})",  // inside a list
      R"({"cpu_stats": {"new_statistic": 1}})",                     // a key without a field
      R"({"cpu_stats": )",                                          // not JSON
  };
  for (const char* doc : bad) {
    gen::ContainerStatResponse stats;
    // Set beforehand so that a refusal which left the old content in place would be noticed.
    stats.mutable_pids_stats()->set_current(9);
    EXPECT_FALSE(ReadProtoJSON(doc, stats)) << doc;
    EXPECT_FALSE(stats.has_pids_stats()) << doc;  // nothing of a partial read stays
  }
  // Keys of different messages, or repeated across list elements, are no duplicates.
  gen::ContainerStatResponse ok;
  EXPECT_TRUE(ReadProtoJSON(
      R"({"memory_stats": {"usage": {"usage": 1}, "swap_usage": {"usage": 2}},
          "blkio_stats": {"io_time_recursive": [{"op": "a"}, {"op": "b"}]}})",
      ok));
  EXPECT_EQ(ok.memory_stats().swap_usage().usage(), 2u);
}

TEST(StatsReader, DuplicatesInsideOtherMessagesToo) {
  // One message serves all the reads, since the reader clears it first.
  gen::JsonFixture m;
  EXPECT_FALSE(ReadProtoJSON(R"({"group_id": "a", "groupId": "b"})", m));
  EXPECT_FALSE(ReadProtoJSON(R"({"leaves": [{"name": "a", "name": "b"}]})", m));
  // The keys of an integer map are strings in JSON and are compared as such.
  EXPECT_FALSE(ReadProtoJSON(R"({"nodes": {"1": 1, "1": 2}})", m));
  // The timestamp is a string, so the walk meets it as a scalar and the protobuf parser turns it
  // into seconds.
  EXPECT_TRUE(ReadProtoJSON(R"({"at": "1970-01-01T00:00:01Z", "leaves": [{"name": "a"}]})", m));
  EXPECT_EQ(m.at().seconds(), 1);
}

}  // namespace
}  // namespace ow::api::v1
