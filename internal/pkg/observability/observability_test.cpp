/*
 * Tests the named-collector registry, the default registry behind it, and the build and process
 * metrics served from the start. Registrations go into process-wide state that the tests share, so
 * each test uses metric names of its own. Results are read through Gather, the merged and sorted
 * view, and picked out by name with Find.
 */
#include "internal/pkg/observability/observability.h"

#include <sys/resource.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include "internal/pkg/observability/collectors.h"
#include "internal/pkg/version/version.h"

namespace ow::observability {
namespace {

using prometheus::MetricFamily;

// The result points into `families`, so callers keep the vector in a variable while they use it. A
// temporary is fine only for a comparison with nullptr.
const MetricFamily* Find(const std::vector<MetricFamily>& families, std::string_view name) {
  for (const auto& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::shared_ptr<prometheus::Family<prometheus::Counter>> NewCounter(const std::string& name) {
  return std::make_shared<prometheus::Family<prometheus::Counter>>(name, "test counter",
                                                                   prometheus::Labels{});
}

TEST(PrometheusTest, DuplicateNameIsAJobErrorAndKeepsTheFirst) {
  Prometheus registry;
  auto first = NewCounter("observability_test_dup_first_total");
  ASSERT_TRUE(registry.RegisterCollector("dup", first));
  auto again = registry.RegisterCollector("dup", NewCounter("observability_test_dup_second_total"));
  ASSERT_FALSE(again);
  // The literal is split because "C" is a hexadecimal digit: written in one piece, the last escape
  // would run on into the word.
  EXPECT_EQ(again.error().Text(),
            "\xE2\x81\xA3"
            "Collector already registered, dup");
  EXPECT_EQ(registry.Collector("dup"), first);
  // The refused collector never reached the default registry: its name is still free.
  EXPECT_TRUE(RegisterDefault(NewCounter("observability_test_dup_second_total")));
}

TEST(PrometheusTest, DefaultRegistryFailureIsReturnedAndTheEntryStays) {
  auto shared = NewCounter("observability_test_shared_total");
  Prometheus a, b;
  ASSERT_TRUE(a.RegisterCollector("shared", shared));
  // The name is free in `b`, so its own check passes and the entry is stored; then the default
  // registry refuses the collector it already got through `a`.
  auto r = b.RegisterCollector("shared", shared);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kAlreadyRegisteredText);
  EXPECT_EQ(b.Collector("shared"), shared);
  EXPECT_EQ(b.Collector("missing"), nullptr);
}

TEST(DefaultRegistryTest, RefusesAFamilyNameServedAlready) {
  auto& family = prometheus::BuildCounter()
                     .Name("observability_test_builder_total")
                     .Help("made by a builder")
                     .Register(DefaultRegistry());
  // This family lives in the library's registry, whose names RegisterDefault learns by collecting
  // it. The label-less series makes sure there is something to collect.
  family.Add({});
  EXPECT_FALSE(RegisterDefault(NewCounter("observability_test_builder_total")));
  // A family is known by its name even before it has a series.
  ASSERT_TRUE(RegisterDefault(NewCounter("observability_test_empty_total")));
  // A different object with the same name, so the refusal comes from the name check and not from
  // the comparison of pointers.
  EXPECT_FALSE(RegisterDefault(NewCounter("observability_test_empty_total")));
  EXPECT_FALSE(RegisterDefault(nullptr));
}

TEST(DefaultRegistryTest, GatherSortsAndLeavesOutEmptyFamilies) {
  auto counter = NewCounter("observability_test_sorted_total");
  ASSERT_TRUE(RegisterDefault(counter));
  EXPECT_EQ(Find(Gather(), "observability_test_sorted_total"), nullptr);
  // Added out of order on purpose. Labels are kept sorted by name, so "a" comes at index 0 and "k"
  // at index 1, which is the value checked below.
  for (const char* v : {"c", "a", "b"}) counter->Add({{"k", v}, {"a", "x"}}).Increment();

  const auto families = Gather();
  for (size_t i = 1; i < families.size(); ++i) {
    // Strictly less, so this also proves that no name appears twice: series of one name from
    // several sources are merged into one family.
    EXPECT_LT(families[i - 1].name, families[i].name);
  }
  const MetricFamily* f = Find(families, "observability_test_sorted_total");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->metric.size(), 3u);
  EXPECT_EQ(f->metric[0].label[1].value, "a");
  EXPECT_EQ(f->metric[1].label[1].value, "b");
  EXPECT_EQ(f->metric[2].label[1].value, "c");
}

TEST(BuildInfoTest, ServedFromTheStart) {
  EXPECT_NE(Metrics().Collector(std::string(kBuildInfoName)), nullptr);
  const auto families = Gather();
  const MetricFamily* f = Find(families, "go_build_info");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, prometheus::MetricType::Gauge);
  ASSERT_EQ(f->metric.size(), 1u);
  EXPECT_EQ(f->metric[0].gauge.value, 1);
  std::ostringstream text;
  // Checks the line a scraper would read, with the label order and the empty checksum included.
  prometheus::TextSerializer().Serialize(text, {*f});
  EXPECT_NE(text.str().find("go_build_info{checksum=\"\",path=\"orbweave\",version=\"" +
                            std::string(version::Version()) + "\"} 1\n"),
            std::string::npos)
      << text.str();
}

TEST(ProcessCollectorTest, ReportsThisProcess) {
  const auto families = Gather();
  // Gives the single value of a family, from the counter or gauge field according to its type. A
  // missing family, or one without exactly one series, gives -1, which fails the lower-bound
  // checks below.
  auto value = [&](std::string_view name) -> double {
    const MetricFamily* f = Find(families, name);
    EXPECT_NE(f, nullptr) << name;
    if (f == nullptr || f->metric.size() != 1) return -1;
    return f->type == prometheus::MetricType::Counter ? f->metric[0].counter.value
                                                      : f->metric[0].gauge.value;
  };
  EXPECT_EQ(Find(families, "process_cpu_seconds_total")->type, prometheus::MetricType::Counter);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_GE(value("process_open_fds"), 3);  // at least the standard streams
  rlimit nofile{}, as{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
  ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
  // Both sides convert rlim_cur to double, so the comparison also holds for an unlimited resource.
  EXPECT_EQ(value("process_max_fds"), static_cast<double>(nofile.rlim_cur));
  EXPECT_EQ(value("process_virtual_memory_max_bytes"), static_cast<double>(as.rlim_cur));
  EXPECT_GT(value("process_virtual_memory_bytes"), 0);
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_LE(value("process_resident_memory_bytes"), value("process_virtual_memory_bytes"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = value("process_start_time_seconds");
  // The start time is built from a boot time in whole seconds, hence the second of tolerance. The
  // lower bound assumes the test process is less than an hour old.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

}  // namespace
}  // namespace ow::observability
