/*
 * Checks how errors are built, wrapped and searched. Wrapping adds text in front and keeps the
 * inner error as the cause; codes and kinds stay on the error they were set on, and FindCode and
 * Is find them by walking the causes from the outside in.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace ow {
namespace {

constexpr std::string_view kNotFound = "not found";
constexpr std::string_view kTimeout = "timeout";

TEST(ErrorTest, WrapPutsStepInFrontAndKeepsCause) {
  Error inner("no such file");
  Error mid = Wrap("failed to open config", inner);
  Error outer = Wrap("failed to create bundle", mid);
  EXPECT_EQ(outer.Text(), "failed to create bundle: failed to open config: no such file");
  EXPECT_EQ(outer.What(), outer.Text());
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "failed to open config: no such file");
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Text(), "no such file");
  // The innermost error has no cause, and this null is what ends the walks in FindCode and Is.
  EXPECT_EQ(outer.Cause()->Cause()->Cause(), nullptr);
}

TEST(ErrorTest, FindCodeLooksThroughCauses) {
  Error plain("x");
  EXPECT_EQ(plain.Code(), std::nullopt);
  EXPECT_EQ(plain.FindCode(), std::nullopt);

  // The code sits two causes down: Code() looks at the outer error alone, while FindCode() reaches
  // it.
  Error wrapped = Wrap("b", Wrap("a", Error("x").WithCode(5)));
  EXPECT_EQ(wrapped.Code(), std::nullopt);
  EXPECT_EQ(wrapped.FindCode(), 5);

  // The outermost code wins.
  Error recoded = Wrap("c", Error("x").WithCode(5)).WithCode(13);
  EXPECT_EQ(recoded.Code(), 13);
  EXPECT_EQ(recoded.FindCode(), 13);
  EXPECT_EQ(recoded.Cause()->Code(), 5);

  // Code 0 is still a code.
  EXPECT_EQ(Wrap("d", Error("x").WithCode(0)).FindCode(), 0);
}

TEST(ErrorTest, IsMatchesKindAnywhereInChain) {
  Error e = Wrap("outer", Wrap("mid", Error("inner").WithKind(kNotFound)));
  EXPECT_TRUE(e.Is(kNotFound));
  // This string has storage of its own, so a comparison by address would fail here.
  EXPECT_TRUE(e.Is(std::string("not found")));  // compared by content
  EXPECT_FALSE(e.Is(kTimeout));
  // An empty kind means that none was set, so asking for it never matches, even on an error
  // without a kind.
  EXPECT_FALSE(e.Is(""));
  EXPECT_TRUE(e.Kind().empty());
  EXPECT_FALSE(Error("x").Is(""));
}

TEST(ErrorTest, WithOnConstLeavesOriginal) {
  const Error base("x");
  // The first call copies because `base` is const; the second works on that temporary and moves it
  // along, so both settings end up in `coded`.
  Error coded = base.WithCode(3).WithKind(kTimeout);
  EXPECT_EQ(base.Code(), std::nullopt);
  EXPECT_TRUE(base.Kind().empty());
  EXPECT_EQ(coded.Code(), 3);
  EXPECT_EQ(coded.Kind(), kTimeout);
  EXPECT_EQ(coded.Text(), "x");
}

TEST(ErrorTest, FailBuildsUnexpected) {
  // The lambdas cover both forms of Fail, from a text and from a finished error; the second must
  // keep the code it was given.
  auto f = []() -> Result<int> { return Fail("boom"); };
  auto r = f();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "boom");

  auto g = []() -> Result<> { return Fail(Error("inner").WithCode(7)); };
  auto s = g();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Code(), 7);
}

}  // namespace
}  // namespace ow
