/*
 * Exercises the console formatter with writers that record or fail in place of standard output.
 * The tests cover when options count, what a failed write stops, and the exact JSON text of
 * replies. They use the fixture's own console and replace it with a fresh one wherever new options
 * must take effect.
 */
#include "internal/app/vuzuvivoz/cli/output/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::cli::output {
namespace {

namespace gen = ::orbweave::api::v1;

// Keeps each write apart, so a test can count writes as well as read the joined text. The writer
// holds a pointer to this object, which must therefore stay in place for as long as a console may
// write to it.
struct Sink {
  std::vector<std::string> writes;
  api::v1::OutputWriter Writer() {
    return [this](std::string_view d) -> Result<> {
      writes.emplace_back(d);
      return {};
    };
  }
  std::string Text() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

class Formatter : public ::testing::Test {
 protected:
  template <class M>
  std::string Printed(const M& reply) {
    Sink sink;
    auto f = console_.GetFormatter({WithFormat("json"), WithWriter(sink.Writer())});
    EXPECT_TRUE(f);
    auto r = console_.Print(reply);
    EXPECT_TRUE(r) << r.error().Text();
    // The formatter's writer points at the local sink, so it is dropped before the sink goes out
    // of scope. The next call can then apply its own options.
    console_ = Console();
    // The text and its newline go out in two writes.
    EXPECT_EQ(sink.writes.size(), 2u);
    if (sink.writes.size() == 2) {
      EXPECT_EQ(sink.writes[1], "\n");
    }
    return sink.Text();
  }

  // A console of the test's own, in place of the process's.
  Console console_;
};

TEST_F(Formatter, OptionsApplyOnlyOnTheFirstCall) {
  // The match is exact: case counts, and a trailing space is not trimmed.
  for (const char* bad : {"yaml", "JSON", "", "table "}) {
    console_ = Console();
    auto f = console_.GetFormatter({WithFormat(bad)});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), std::string("invalid format: ") + bad);
    // The console keeps a formatter with what the options before the failing one set.
    auto again = console_.GetFormatter({WithFormat("table")});
    ASSERT_TRUE(again);
    // "json" is the initial value: the bad option failed before setting anything, and the later
    // "table" was ignored.
    EXPECT_EQ((*again)->Format(), "json");
  }
  console_ = Console();
  Sink sink;
  ASSERT_TRUE(console_.GetFormatter({WithFormat("table"), WithWriter(sink.Writer())}));
  auto f = console_.GetFormatter({WithFormat("json")});
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Format(), "table");
  gen::LeaseIDResponse reply;
  reply.set_id("x");
  auto r = console_.Print(reply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not yet implemented");
  // The table form refuses this reply before anything reaches the writer.
  EXPECT_TRUE(sink.writes.empty());
}

TEST_F(Formatter, FailingWriterStopsBeforeTheNewline) {
  int calls = 0;
  ASSERT_TRUE(console_.GetFormatter({WithWriter([&](std::string_view) -> Result<> {
    ++calls;
    return Fail("write /dev/stdout: broken pipe");
  })}));
  auto r = console_.Print(gen::ImageRemoveResponse());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write /dev/stdout: broken pipe");
  // The failure came from the write of the text, so the second write, the newline, was not tried.
  EXPECT_EQ(calls, 1);
}

TEST_F(Formatter, JSONFormOfReplies) {
  EXPECT_EQ(Printed(gen::ImageRemoveResponse()), "{}\n");

  gen::LeaseShowResponse lease;
  lease.set_id("l1");
  lease.set_ttl(3600);
  lease.mutable_resource()->mutable_cpu()->set_cores(1);
  // 2^53 + 1 is the first whole number a double cannot hold, so its exact digits below show that
  // no precision is lost.
  lease.mutable_resource()->mutable_mem()->set_bytes((std::uint64_t{1} << 53) + 1);
  const std::string head =
      "{\n"
      "  \"id\": \"l1\",\n"
      "  \"ttl\": 3600,\n"
      "  \"resource\": {\n"
      "    \"cpu\": {\n"
      "      \"cores\": 1\n"
      "    },\n"
      "    \"mem\": {\n"
      "      \"bytes\": 9007199254740993\n"
      "    }\n"
      "  },\n";
  // An unset group is still written, as null, whereas other unset fields are left out.
  EXPECT_EQ(Printed(lease), head + "  \"Group\": null\n}\n");
  lease.set_group_id("g1");
  EXPECT_EQ(Printed(lease), head + "  \"Group\": {\n    \"GroupId\": \"g1\"\n  }\n}\n");
  // Setting one member of a oneof clears the other, so GroupId disappears from the text.
  lease.set_is_group(true);
  EXPECT_EQ(Printed(lease), head + "  \"Group\": {\n    \"IsGroup\": true\n  }\n}\n");

  gen::LeaseListResponse list;
  // An empty list is left out together with its key.
  EXPECT_EQ(Printed(list), "{}\n");
  list.add_leases()->set_id("a");
  EXPECT_EQ(Printed(list),
            "{\n  \"leases\": [\n    {\n      \"id\": \"a\",\n      \"Group\": null\n    }\n"
            "  ]\n}\n");

  gen::ContainerStateResponse state;
  state.set_id("c");
  state.mutable_created();  // the epoch, set
  state.mutable_started()->set_seconds(5);
  (*state.mutable_annotations())["b"] = "<x&y>";
  (*state.mutable_annotations())["a"] = "1";
  // A message that is set but holds zero prints as {}. Annotations come sorted by key although "b"
  // was added first, and <, > and & are escaped.
  EXPECT_EQ(Printed(state),
            "{\n"
            "  \"id\": \"c\",\n"
            "  \"created\": {},\n"
            "  \"started\": {\n"
            "    \"seconds\": 5\n"
            "  },\n"
            "  \"annotations\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"\\u003cx\\u0026y\\u003e\"\n"
            "  }\n"
            "}\n");
  state.Clear();
  // An enum is written as its number, not its name.
  state.set_status(gen::CONTAINER_STATUS_RUNNING);
  EXPECT_EQ(Printed(state), "{\n  \"status\": 3\n}\n");

  gen::ContainerStatResponse stat;
  auto* nodes = stat.mutable_memory_stats()->mutable_page_usage_by_numa()->mutable_total();
  (*nodes->mutable_nodes())[10] = 1;
  (*nodes->mutable_nodes())[2] = 0;
  // Map keys sort as text, so "10" comes before "2". A zero value inside a map is kept, unlike a
  // plain field that is zero.
  EXPECT_EQ(Printed(stat),
            "{\n"
            "  \"memory_stats\": {\n"
            "    \"page_usage_by_numa\": {\n"
            "      \"total\": {\n"
            "        \"nodes\": {\n"
            "          \"10\": 1,\n"
            "          \"2\": 0\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");

  gen::ImageListResponse images;
  images.add_ids("sha256:1");
  images.add_ids("sha256:2");
  EXPECT_EQ(Printed(images), "{\n  \"ids\": [\n    \"sha256:1\",\n    \"sha256:2\"\n  ]\n}\n");
}

}  // namespace
}  // namespace ow::cli::output
