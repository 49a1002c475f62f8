/*
 * Checks the text form of span contexts in both directions, then the reading and writing of the
 * request header built on it. The parsing tests compare whole error texts, so rewording a message
 * breaks them even if the same inputs still fail. Maps stand in for a real request: Headers()
 * gives Extract its lookup, and a capturing lambda gives Inject its setter.
 */
#include "lib/tracing/span_context.h"

#include <map>

#include <gtest/gtest.h>

namespace ow::lib::tracing {
namespace {

TEST(SpanContextTest, TextForm) {
  struct Case {
    SpanContext context;
    std::string text;
  };
  // The inner braces fill high before low, so {0xab, 0x1} prints as 32 digits with ab ending the
  // first half. The second case sets the top bit of both ids, which catches any detour through a
  // signed type.
  const Case cases[] = {
      {{{0, 1}, 2, 0, 1}, "0000000000000001:0000000000000002:0000000000000000:1"},
      {{{0, 0xfedcba9876543210}, 0xffffffffffffffff, 0x10, 0},
       "fedcba9876543210:ffffffffffffffff:0000000000000010:0"},
      {{{0xab, 0x1}, 3, 4, 3},
       "00000000000000ab0000000000000001:0000000000000003:0000000000000004:3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.context.String(), c.text);
    auto parsed = SpanContext::FromString(c.text);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed, c.context) << c.text;
  }
}

TEST(SpanContextTest, ParsesShortAndSplitIds) {
  auto parsed = SpanContext::FromString("1:2:0:1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->trace_id, (TraceID{0, 1}));
  EXPECT_EQ(parsed->span_id, 2u);
  EXPECT_TRUE(parsed->IsSampled());
  // Over 16 digits: the last 16 are the low half.
  parsed = SpanContext::FromString("abc0000000000000001:5:0:2");
  // The 19 digits split into abc and 0000000000000001. Flags 2 set the debug bit alone, so the
  // sampled check must fail.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->trace_id, (TraceID{0xabc, 1}));
  EXPECT_TRUE(parsed->IsDebug());
  EXPECT_FALSE(parsed->IsSampled());
}

TEST(SpanContextTest, RejectsMalformedText) {
  // Several inputs sit just past a limit: 33 digits for a trace id, 17 for a span id, and flags
  // 100, which is 0x100 = 256 and needs a ninth bit.
  const std::map<std::string, std::string> cases = {
      {"", "Cannot convert empty string to tracer state"},
      {"1:2:3", "String does not match tracer state format"},
      {"1:2:3:4:5", "String does not match tracer state format"},
      // append, not +: GCC 12 warns falsely about + on a temporary string at -O1.
      {std::string(33, '1').append(":1:0:1"),
       "TraceID cannot be longer than 32 hex characters: " + std::string(33, '1')},
      {"1:" + std::string(17, 'a') + ":0:1",
       "SpanID cannot be longer than 16 hex characters: " + std::string(17, 'a')},
      {"zz:1:0:1", "strconv.ParseUint: parsing \"zz\": invalid syntax"},
      {"1::0:1", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"1:1:0:", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"1:1:0:100", "strconv.ParseUint: parsing \"100\": value out of range"},
      {"1:-1:0:1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = SpanContext::FromString(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().Text(), error) << text;
  }
}

TEST(SpanContextTest, Validity) {
  EXPECT_FALSE(SpanContext{}.IsValid());
  // A trace id without a span id is not enough. The next check shows that the high half alone
  // makes a trace id valid.
  EXPECT_FALSE((SpanContext{{0, 1}, 0, 0, 1}.IsValid()));
  EXPECT_TRUE((SpanContext{{1, 0}, 1, 0, 0}.IsValid()));
}

HeaderLookup Headers(std::map<std::string, std::string> headers) {
  // The lambda owns the map, so the lookup keeps working after the caller's temporary is gone.
  return [headers = std::move(headers)](std::string_view name) -> std::optional<std::string> {
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SpanContextTest, ExtractFromHeader) {
  auto none = Extract(Headers({{"other", "x"}}));
  ASSERT_TRUE(none);
  // The outer result tells whether reading worked, the inner optional whether a trace was named.
  EXPECT_FALSE(none->has_value());

  auto found = Extract(Headers({{"uber-trace-id", "a:b:c:1"}}));
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, (SpanContext{{0, 0xa}, 0xb, 0xc, 1}));

  // HTTP carriers may percent-encode the value.
  auto escaped = Extract(Headers({{"uber-trace-id", "a%3Ab%3Ac%3A1"}}));
  ASSERT_TRUE(escaped);
  ASSERT_TRUE(escaped->has_value());
  EXPECT_EQ(**escaped, **found);

  // A zero trace id names no trace.
  auto zero = Extract(Headers({{"uber-trace-id", "0:1:0:1"}}));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->has_value());

  auto bad = Extract(Headers({{"uber-trace-id", "not-a-context"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "String does not match tracer state format");
}

TEST(SpanContextTest, InjectWritesHeader) {
  std::map<std::string, std::string> written;
  HeaderSetter setter = [&](std::string_view name, std::string_view value) {
    written[std::string(name)] = std::string(value);
  };
  SpanContext context{{0, 0x1234}, 0x5678, 0x9abc, 1};
  Inject(context, setter);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written["uber-trace-id"], "0000000000001234:0000000000005678:0000000000009abc:1");
  auto back = Extract(Headers(written));
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, context);

  // Cleared so that the entry from the first Inject cannot pass for a new write.
  written.clear();
  Inject(SpanContext{}, setter);
  EXPECT_TRUE(written.empty());
}

}  // namespace
}  // namespace ow::lib::tracing
