// What a virtual-machine container derives without running anything: the runtime's
// annotations and the statistics record read back from it.
#include <gtest/gtest.h>

#include "internal/pkg/container/kata.h"

namespace ow::container {
namespace {

namespace v1 = orbweave::api::v1;

// Compares the whole annotation map for each case, so a key that is missing or should not be there
// fails the test as surely as a wrong value.
TEST(KataAnnotations, SizesComeFromTheSpecification) {
  struct Case {
    const char* name;
    std::optional<std::string> cpus;
    std::optional<int64_t> memory;
    // When false, the resources section is never created, which is a different path from a section
    // that exists but holds neither cpu nor memory.
    bool resources;
    std::string vcpus, mib;
  };
  // The vCPU count is the number of comma-separated entries, not of CPUs: "0,1,2,3" gives 4, while
  // "0-7" gives 1. Memory goes from bytes to MiB: 2 << 30 divided by 1 << 20 is 2048, and 3 MiB
  // plus 5 bytes gives 3. Whatever the specification leaves out falls back to 1 vCPU and 1024 MiB.
  const Case cases[] = {
      {"four cpus, 2 GiB", "0,1,2,3", int64_t{2} << 30, true, "4", "2048"},
      {"a range is one entry", "0-7", std::nullopt, true, "1", "1024"},
      {"no limits", std::nullopt, std::nullopt, true, "1", "1024"},
      {"no resources section", std::nullopt, std::nullopt, false, "1", "1024"},
      {"odd bytes round down", std::nullopt, (int64_t{1} << 20) * 3 + 5, true, "1", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    specs::Spec spec;
    spec.linux.emplace();
    if (c.resources) {
      spec.linux->resources.emplace();
      // The cpu and memory sections are created only for cases that set them, so the others
      // exercise an absent section and not one with an empty value.
      if (c.cpus) {
        spec.linux->resources->cpu.emplace();
        spec.linux->resources->cpu->cpus = *c.cpus;
      }
      if (c.memory) {
        spec.linux->resources->memory.emplace();
        spec.linux->resources->memory->limit = *c.memory;
      }
    }
    // An annotation set beforehand has to survive: the call adds to the map and does not replace
    // it.
    spec.annotations["kept"] = "yes";
    AddKataAnnotations(spec);
    EXPECT_EQ(spec.annotations, (std::map<std::string, std::string>{
                                    {"kept", "yes"},
                                    {std::string(kKataSharedFS), "virtio-9p"},
                                    {std::string(kKataSandboxCgroupOnly), "true"},
                                    {std::string(kKataDisableGuestSeccomp), "false"},
                                    {std::string(kKataDefaultVCPUs), c.vcpus},
                                    {std::string(kKataDefaultMemory), c.mib},
                                }));
  }
}

TEST(KataStats, EveryCarriedValueArrivesAndThrottlingStaysZero) {
  // Within a section the numbers differ, so a value copied into the wrong field shows up. A second
  // JSON value follows the record; the conversion has to stop after the first one and still
  // succeed.
  const std::string event = R"({"type":"stats","id":"x","data":{
    "cpu":{"usage":{"total":1000,"percpu":[600,400],"kernel":300,"user":700},
           "throttling":{"periods":5,"throttledPeriods":2,"throttledTime":9}},
    "memory":{"cache":4096,"usage":{"limit":10,"usage":11,"max":12,"failcnt":13},
              "swap":{"limit":20,"usage":21,"max":22,"failcnt":23},
              "kernel":{"limit":30,"usage":31,"max":32,"failcnt":33},
              "kernelTCP":{"limit":40,"usage":41,"max":42,"failcnt":43},
              "raw":{"rss":7,"mapped_file":8}},
    "pids":{"current":3,"limit":100},
    "blkio":{"ioServiceBytesRecursive":[{"major":8,"minor":0,"op":"Read","value":1},
                                        {"major":8,"minor":0,"op":"Write","value":2}],
             "ioServicedRecursive":[{"major":8,"minor":1,"op":"Read","value":3}],
             "ioQueueRecursive":[{"major":8,"minor":2,"op":"Sync","value":4}],
             "ioServiceTimeRecursive":[{"major":8,"minor":3,"op":"Async","value":5}],
             "ioWaitTimeRecursive":[{"major":8,"minor":4,"op":"Total","value":6}],
             "ioMergedRecursive":[{"major":8,"minor":5,"op":"Read","value":7}],
             "ioTimeRecursive":[{"major":8,"minor":6,"op":"","value":8}],
             "sectorsRecursive":[{"major":8,"minor":7,"op":"","value":18446744073709551615}]},
    "hugetlb":{"2MB":{"usage":1,"max":2,"failcnt":3},"1GB":{"usage":4,"max":5,"failcnt":6}},
    "intel_rdt":{"l3_cache_info":{"cbm_mask":"ff","min_cbm_bits":1,"num_closids":16}}}}
    {"type":"stats","id":"a second value is not read"})";
  v1::ContainerStatResponse stats;
  ASSERT_TRUE(ConvertKataStats(event, stats));
  const auto& cpu = stats.cpu_stats();
  EXPECT_EQ(cpu.cpu_usage().total_usage(), 1000u);
  // Copied into a vector so that one comparison covers both the length and the order of the
  // per-CPU values.
  EXPECT_EQ(std::vector<uint64_t>(cpu.cpu_usage().per_cpu_usage().begin(),
                                  cpu.cpu_usage().per_cpu_usage().end()),
            (std::vector<uint64_t>{600, 400}));
  EXPECT_EQ(cpu.cpu_usage().usage_kernel_mode(), 300u);
  EXPECT_EQ(cpu.cpu_usage().usage_user_mode(), 700u);
  // The event carries 5, 2 and 9 for throttling, yet zeros are expected: these values are
  // deliberately not carried over, and a change that starts copying them fails here.
  EXPECT_EQ(cpu.throttling_data().periods(), 0u);
  EXPECT_EQ(cpu.throttling_data().throttled_periods(), 0u);
  EXPECT_EQ(cpu.throttling_data().throttled_time(), 0u);

  const auto& mem = stats.memory_stats();
  EXPECT_EQ(mem.cache(), 4096u);
  // The tens digit stands for the section and the units digit for the field. With base 30, the
  // kernel section must read limit 30, usage 31, max 32 and failcnt 33, so a failure tells which
  // section and field were mixed up.
  const std::pair<const v1::MemoryData*, uint64_t> data[] = {{&mem.usage(), 10},
                                                             {&mem.swap_usage(), 20},
                                                             {&mem.kernel_usage(), 30},
                                                             {&mem.kernel_tcp_usage(), 40}};
  for (const auto& [d, base] : data) {
    EXPECT_EQ(d->limit(), base);
    EXPECT_EQ(d->usage(), base + 1);
    EXPECT_EQ(d->max_usage(), base + 2);
    EXPECT_EQ(d->failcnt(), base + 3);
  }
  // The "raw" object arrives under its own key names; the size check rules out entries added from
  // elsewhere.
  EXPECT_EQ(mem.stats().size(), 2);
  EXPECT_EQ(mem.stats().at("rss"), 7u);
  EXPECT_EQ(mem.stats().at("mapped_file"), 8u);
  EXPECT_EQ(stats.pids_stats().current(), 3u);
  EXPECT_EQ(stats.pids_stats().limit(), 100u);

  const auto& b = stats.blkio_stats();
  // An assertion and not an expectation, because the lines below index entry 1.
  ASSERT_EQ(b.io_service_bytes_recursive_size(), 2);
  EXPECT_EQ(b.io_service_bytes_recursive(1).op(), "Write");
  EXPECT_EQ(b.io_service_bytes_recursive(1).value(), 2u);
  // Listed in the order of the minor numbers 1 to 7 in the event. The JSON names differ in places
  // from the message's: ioQueueRecursive lands in io_queued_recursive, for one.
  const google::protobuf::RepeatedPtrField<v1::BlkioStatEntry>* lists[] = {
      &b.io_serviced_recursive(),  &b.io_queued_recursive(), &b.io_service_time_recursive(),
      &b.io_wait_time_recursive(), &b.io_merged_recursive(), &b.io_time_recursive(),
      &b.io_sectors_recursive()};
  for (size_t i = 0; i < std::size(lists); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(lists[i]->size(), 1);
    EXPECT_EQ((*lists[i])[0].major(), 8u);
    // Index 0 must hold minor 1 and index 6 minor 7, so two lists swapped by the conversion are
    // caught.
    EXPECT_EQ((*lists[i])[0].minor(), i + 1);
  }
  // The largest unsigned 64-bit value, 2^64 - 1, would not survive a detour through a double or a
  // signed integer.
  EXPECT_EQ(b.io_sectors_recursive(0).value(), 18446744073709551615u);
  EXPECT_EQ(b.io_queued_recursive(0).op(), "Sync");
  ASSERT_EQ(stats.hugetlb_stats().size(), 2);
  EXPECT_EQ(stats.hugetlb_stats().at("1GB").max_usage(), 5u);
  EXPECT_EQ(stats.hugetlb_stats().at("2MB").failcnt(), 3u);
}

TEST(KataStats, OutputThatIsNoRecordIsRefused) {
  // Three ways to fail: no input, text that is not JSON, and valid JSON with a string where a
  // number belongs.
  for (const char* text : {"", "not json", R"({"data":{"pids":{"current":"three"}}})"}) {
    SCOPED_TRACE(text);
    v1::ContainerStatResponse stats;
    auto r = ConvertKataStats(text, stats);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("while decoding kata container stats: "))
        << r.error().Text();
  }
}

}  // namespace
}  // namespace ow::container
