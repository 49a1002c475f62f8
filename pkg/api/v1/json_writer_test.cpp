/*
 * Compares the writer's exact output with expected text, mostly on a fixture message with many
 * kinds of field. Order, separators and number forms are all part of the comparison, so a new
 * field in the fixture's oneofs or a changed layout shows up here.
 */
#include "pkg/api/v1/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pkg/api/v1/testdata/walk_fixture.pb.h"

namespace ow::api::v1 {
namespace {

namespace gen = ::orbweave::api::v1;

// Reports a failed write but goes on with empty text, so the caller's comparison fails too instead
// of reading a missing result.
std::string Write(const google::protobuf::Message& m, int indent = 0) {
  auto out = WritePlainJSON(m, indent);
  EXPECT_TRUE(out) << (out ? "" : out.error().Text());
  return out ? *out : std::string();
}

TEST(PlainJSON, EmptyMessageWritesOnlyItsOneofGroups) {
  EXPECT_EQ(Write(gen::JsonFixture()), R"({"Group":null,"Pick":null})");
  EXPECT_EQ(Write(gen::WalkLeaf()), "{}");
}

TEST(PlainJSON, EveryKindOfField) {
  gen::JsonFixture m;
  m.set_i32(-1);
  // This is 2^53 + 1, which a double cannot hold, so the exact digits show that no conversion took
  // place.
  m.set_i64(9007199254740993);
  m.set_u64(18446744073709551615ull);
  m.set_d(0.1);
  m.set_f(0.1f);
  m.set_flag(true);
  m.set_text("<a&b>\"\n\\");
  // The length is given because the first byte is NUL and would end a plain literal.
  m.set_data(std::string("\x00\xff", 2));
  m.set_kind(gen::JsonFixture::KIND_ONE);
  m.add_numbers(0);
  m.add_numbers(2);
  m.add_names("");
  m.add_names("x");
  (*m.mutable_counts())["b"] = 0;
  (*m.mutable_counts())["a"] = 1;
  (*m.mutable_nodes())[10] = 1;
  (*m.mutable_nodes())[2] = 2;
  // Touching the message makes it present, so it is written as {} though nothing in it is set.
  m.mutable_leaf();
  m.add_leaves();
  m.add_leaves()->set_name("n");
  m.mutable_at()->set_nanos(5);
  m.mutable_boxed();
  m.set_is_group(false);
  m.mutable_picked_leaf();
  EXPECT_EQ(Write(m),
            R"({"i32":-1,"i64":9007199254740993,"u64":18446744073709551615,"d":0.1,"f":0.1,)"
            R"("flag":true,"text":"\u003ca\u0026b\u003e\"\n\\","data":"AP8=","kind":1,)"
            R"("numbers":[0,2],"names":["","x"],"counts":{"a":1,"b":0},"nodes":{"10":1,"2":2},)"
            R"("leaf":{},"leaves":[{},{"name":"n"}],"at":{"nanos":5},"boxed":{},)"
            R"("Group":{"IsGroup":false},"Pick":{"PickedLeaf":{}}})");
}

TEST(PlainJSON, Indented) {
  gen::JsonFixture m;
  m.set_i32(1);
  m.add_numbers(1);
  // Stays {} on its line even when indenting, as it has no elements.
  m.mutable_leaf();
  m.set_group_id("g");
  EXPECT_EQ(Write(m, 2), R"({
  "i32": 1,
  "numbers": [
    1
  ],
  "leaf": {},
  "Group": {
    "GroupId": "g"
  },
  "Pick": null
})");
}

TEST(PlainJSON, TextEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x01", R"("\u0001")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xff", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\tb", R"("a\tb")"},
  };
  for (const auto& c : cases) {
    gen::WalkLeaf leaf;
    leaf.set_name(c.in);
    EXPECT_EQ(Write(leaf), R"({"name":)" + c.out + "}") << c.in;
  }
}

TEST(PlainJSON, FloatsFollowGoNumbers) {
  // The exponent form starts at 1e21 and below 1e-6, and its exponent has no leading zero: 1e-7,
  // not 1e-07.
  struct Case {
    double d;
    const char* out;
  } cases[] = {{1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789, "123456789"}, {-0.5, "-0.5"}};
  for (const auto& c : cases) {
    gen::JsonFixture m;
    m.set_d(c.d);
    EXPECT_EQ(Write(m), std::string(R"({"d":)") + c.out + R"(,"Group":null,"Pick":null})");
  }
  gen::JsonFixture m;
  // NaN is not left out as a zero, so the write has to fail.
  m.set_d(std::nan(""));
  EXPECT_FALSE(WritePlainJSON(m));
}

}  // namespace
}  // namespace ow::api::v1
