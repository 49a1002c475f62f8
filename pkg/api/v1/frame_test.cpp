/*
 * Checks the helpers that work from descriptors (enumeration tables, one-line text, Go-style
 * names), the environment-entry pattern and the conversion of a system clock time to a protobuf
 * timestamp. Some message tests call no helper: they pin what the generated classes do with oneof
 * presence and unknown fields, which other code can then build on. Cases mostly stand in small
 * tables, and the loops print the input so that a failure names its row.
 */
#include "pkg/api/v1/frame.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/api/v1/async.pb.h"
#include "pkg/api/v1/image.pb.h"
#include "pkg/api/v1/log.pb.h"
#include "pkg/api/v1/timestamp.h"
#include "pkg/api/v1/version.pb.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::api::v1 {
namespace {

namespace gen = ::orbweave::api::v1;

TEST(Enums, StringGivesTheNameOrTheNumber) {
  EXPECT_EQ(EnumString(gen::IMAGE_PULL_STATUS_STARTED), "IMAGE_PULL_STATUS_STARTED");
  // Proto3 enumerations are open, so a variable can hold a number that has no name. 7 and -3 are
  // such numbers and come back as decimal text.
  EXPECT_EQ(EnumString(static_cast<gen::ImagePullStatus>(7)), "7");
  EXPECT_EQ(EnumString(static_cast<gen::CpuAffinity>(-3)), "-3");
  EXPECT_EQ(EnumString(gen::PortMapping_Protocol_PROTOCOL_UDP), "PROTOCOL_UDP");
}

TEST(Enums, TablesHoldEveryValue) {
  const auto& values = EnumValues(gen::ImagePullStatus_descriptor());
  // The count follows the schema: a value added to the enumeration needs a change here too.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values.at("IMAGE_PULL_STATUS_FINISHED"), 3);
  EXPECT_FALSE(values.contains("IMAGE_PULL_STATUS_DONE"));
  const auto& names = EnumNames(gen::ImagePullStatus_descriptor());
  EXPECT_EQ(names.at(3), "IMAGE_PULL_STATUS_FINISHED");
  EXPECT_FALSE(names.contains(7));
  // Every enumeration of the package numbers its values from 0 without gaps,
  // value 0 ending in _UNSPECIFIED.
  for (const auto* d : {gen::ContainerStatus_descriptor(), gen::ContainerLogCommand_descriptor(),
                        gen::CpuAffinity_descriptor(), gen::PortMapping_Protocol_descriptor(),
                        gen::ImagePullStatus_descriptor(), gen::LogCommand_descriptor()}) {
    const auto& table = EnumNames(d);
    // Map keys are distinct, so finding 0 to size - 1 in a table of that size leaves no room for a
    // gap or a negative number. Keys 0, 1, 3 give size 3 and would fail at 2.
    for (int i = 0; i < static_cast<int>(table.size()); ++i) {
      ASSERT_TRUE(table.contains(i)) << d->full_name() << " " << i;
    }
    EXPECT_TRUE(table.at(0).ends_with("_UNSPECIFIED")) << d->full_name();
  }
}

TEST(Messages, OneLineTextForm) {
  EXPECT_EQ(MessageString(nullptr), "<nil>");
  gen::ImagePullRequest empty;
  // An empty message gives empty text, which keeps it apart from the "<nil>" of an absent one.
  EXPECT_EQ(MessageString(&empty), "");
  gen::ImagePullStartResponse r;
  r.set_id("a");
  r.set_status(gen::IMAGE_PULL_STATUS_STARTED);
  const std::string text = MessageString(&r);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Looking for parts instead of comparing the whole text leaves the spacing between fields free.
  EXPECT_NE(text.find("id: \"a\""), std::string::npos);
  EXPECT_NE(text.find("IMAGE_PULL_STATUS_STARTED"), std::string::npos);
}

TEST(Messages, OneofGettersAndPresence) {
  gen::CompletionOptions options;
  // Asking for the mutable member already selects it in the oneof, before any value is stored.
  options.mutable_duration()->set_seconds(5);
  EXPECT_EQ(options.time_limit_case(), gen::CompletionOptions::kDuration);
  EXPECT_FALSE(options.has_deadline());
  // Reading a member that is not selected returns its default and leaves the selection alone.
  EXPECT_EQ(options.deadline().seconds(), 0);

  // A zero enumeration still selects its member and goes on the wire.
  gen::LogViewRequest request;
  request.set_command(gen::LOG_COMMAND_UNSPECIFIED);
  EXPECT_EQ(request.request_case(), gen::LogViewRequest::kCommand);
  EXPECT_FALSE(request.SerializeAsString().empty());
  EXPECT_FALSE(request.has_show());

  gen::VersionGetRequest version;
  EXPECT_EQ(version.ByteSizeLong(), 0u);
}

TEST(Messages, ClearDropsUnknownFields) {
  // In the five bytes parsed below, 0x48 is the tag of field 9 with wire type 0 (9 * 8 + 0), and
  // 0x0a is field 1 with wire type 2, followed by length 1 and the x.
  gen::ImageRemoveRequest m;
  // Field 9 (varint 1) is no field of the message: kept as unknown.
  ASSERT_TRUE(m.ParseFromString(std::string("\x48\x01\x0a\x01x", 5)));
  EXPECT_EQ(m.id(), "x");
  EXPECT_FALSE(m.GetReflection()->GetUnknownFields(m).empty());
  EXPECT_EQ(m.SerializeAsString().size(), 5u);  // unknown fields are written again
  m.Clear();
  EXPECT_EQ(m.SerializeAsString(), gen::ImageRemoveRequest().SerializeAsString());
}

TEST(EnvVar, MatchesNameEqualsValue) {
  // "my-var=1" matches through its part "var=1", as the pattern is unanchored. "NAME=" lacks the
  // one character needed after the sign, and in "A=\n" the dot does not match a newline.
  struct Case {
    const char* text;
    bool match;
  } cases[] = {
      {"PATH=/bin", true}, {"x=1", true},  {"my-var=1", true}, {"=value", false},
      {"NAME=", false},    {"NAME", false}, {"", false},        {"A=\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesEnvVar(c.text), c.match) << c.text;
}

TEST(Names, GoCamelCase) {
  // An underscore goes away in front of a lower-case letter but stays in front of a digit, and a
  // letter after a digit is raised: "io_2x" gives "Io_2X". A leading underscore turns into X, so
  // "_x" gives "XX".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"page_usage_by_numa", "PageUsageByNuma"}, {"ws", "Ws"},        {"exit_status", "ExitStatus"},
      {"group_id", "GroupId"},                   {"time_limit", "TimeLimit"}, {"io_2x", "Io_2X"},
      {"_x", "XX"},                              {"cpu", "Cpu"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoCamelCase(c.in), c.out) << c.in;
}

TEST(Names, ApiTypeNameJoinsNested) {
  EXPECT_EQ(ApiTypeName(gen::PortMapping::descriptor()), "PortMapping");
  // A map field's entry type is made by the protobuf compiler and nested in the message, so it is
  // looked up by name here.
  EXPECT_EQ(ApiTypeName(gen::ContainerSpec::descriptor()->FindNestedTypeByName("AnnotationsEntry")),
            "ContainerSpec_AnnotationsEntry");
  EXPECT_TRUE(IsApiMessage(gen::PortMapping::descriptor()));
  EXPECT_FALSE(IsApiMessage(google::protobuf::Timestamp::descriptor()));
}

TEST(Timestamp, FromTimeFloorsBeforeTheEpoch) {
  using namespace std::chrono;
  // Nanos must lie in 0 to 999999999 even before 1970, so seconds round down: -750 ms is -1 s plus
  // 250000000 ns, where truncation would give 0 s and a negative rest.
  struct Case {
    nanoseconds since_epoch;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {milliseconds(1500), 1, 500000000},
      {milliseconds(-750), -1, 250000000},
      {nanoseconds(-1), -1, 999999999},
      {seconds(-2), -2, 0},
      {nanoseconds(0), 0, 0},
  };
  for (const auto& c : cases) {
    auto ts = TimestampFromTime(system_clock::time_point(c.since_epoch));
    EXPECT_EQ(ts.seconds(), c.seconds) << c.since_epoch.count();
    EXPECT_EQ(ts.nanos(), c.nanos) << c.since_epoch.count();
  }
  auto now = system_clock::now();
  auto ts = TimestampFromTime(now);
  // The present lies after the epoch, where the truncating cast and rounding down agree.
  EXPECT_EQ(ts.seconds(), duration_cast<seconds>(now.time_since_epoch()).count());
}

}  // namespace
}  // namespace ow::api::v1
