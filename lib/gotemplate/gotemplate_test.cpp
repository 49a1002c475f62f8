/*
 * Runs template texts through one helper and compares the output, or the exact error text, with
 * what is expected. A stub function logs the keys it is asked for, so the tests also see which
 * calls ran and in what order. One table holds texts that must render, a second those that must
 * fail, and a third probes the nesting bound from both sides.
 */
#include "lib/gotemplate/gotemplate.h"

#include <gtest/gtest.h>

namespace ow::lib::gotemplate {
namespace {

// The lambda keeps the raw pointer, so calls must outlive any template given this map.
FuncMap Funcs(std::vector<std::string>* calls) {
  return {{"secret", {1, [calls](const std::vector<Value>& a) -> Result<Value> {
                        const auto* key = std::get_if<std::string>(&a[0]);
                        if (key == nullptr) return Fail("key is not a text");
                        // Logged before the failure below, so a key that ends in an error is
                        // recorded too.
                        calls->push_back(*key);
                        if (*key == "missing") return Fail("not found");
                        return "value-of-" + *key;
                      }}}};
}

Result<std::string> Render(std::string_view text, std::vector<std::string>* calls) {
  Template t("", "${{", "}}$");
  // Must precede Parse: an unknown function name is already a parse error, as the "nosuch" case
  // shows.
  t.Funcs(Funcs(calls));
  if (auto r = t.Parse(text); !r) return Fail(std::move(r.error()));
  return t.Execute();
}

TEST(Template, RendersAsGoDoes) {
  struct Case {
    std::string text, out;
    // Keys that reach secret, in order; empty where the text never calls it.
    std::vector<std::string> calls;
  } cases[] = {
      {"plain text {{ not an action }}", "plain text {{ not an action }}", {}},
      {"", "", {}},
      {R"(${{ secret "regpass" }}$)", "value-of-regpass", {"regpass"}},
      {R"(a-${{secret "x"}}$-${{ secret `y` }}$-b)", "a-value-of-x-value-of-y-b", {"x", "y"}},
      {R"(${{ "regpass" | secret }}$)", "value-of-regpass", {"regpass"}},
      {R"(${{ secret ("re" | printf "%sgpass") }}$)", "value-of-regpass", {"regpass"}},
      {"x  ${{- \"y\" -}}$  z", "xyz", {}},
      {"a ${{/* comment */}}$b", "a b", {}},
      {R"(${{ print 1 2 "s" true }}$|${{ len "abc" }}$|${{ printf "%q" "a\"b" }}$)",
       R"(1 2strue|3|"a\"b")",
       {}},
      {R"(${{ "\u00e9\x41\n" }}$)",
       "\xC3\xA9"
       "A\n",
       {}},
      {R"(${{ and 1 0 }}$ ${{ or 0 "x" }}$ ${{ not false }}$ ${{ eq 1 2 1 }}$ ${{ nil }}$)",
       "0 x true true <no value>",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> calls;
    auto r = Render(c.text, &calls);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.out);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(Template, ErrorsReadAsGoWritesThem) {
  // Parse errors carry only a line, execution errors also a column, counted from 0 within the
  // line. In "ab ${{ secret }}$" the name follows three characters of text, three of delimiter and
  // a space, hence 1:7; after a newline the count restarts, hence 2:4.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"(${{ secret "x")", "template: :1: unclosed action"},
      {R"(${{ nosuch "x" }}$)", R"(template: :1: function "nosuch" not defined)"},
      {R"(${{ .Password }}$)",
       R"(template: :1:4: executing "" at <.Password>: nil data; no entry for key "Password")"},
      {R"(ab ${{ secret }}$)",
       R"(template: :1:7: executing "" at <secret>: wrong number of args for secret: want 1 got 0)"},
      {R"(${{ secret "a" "b" }}$)",
       R"(template: :1:4: executing "" at <secret>: wrong number of args for secret: want 1 got 2)"},
      {"line\n${{ secret \"missing\" }}$",
       R"(template: :2:4: executing "" at <secret "missing">: error calling secret: not found)"},
      {R"(${{ "x" "y" }}$)",
       R"(template: :1:4: executing "" at <"x">: can't give argument to non-function "x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> calls;
    auto r = Render(c.text, &calls);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Each parenthesis is a level of recursion in the parser and in every walk of the tree: past the
// one nesting bound a text is refused as it is parsed, whether its parentheses close or not.
TEST(Template, NestingPastTheBoundIsRefusedAsItIsParsed) {
  // Expected for closed and unclosed texts alike: at 257 the bound is hit before the parser can
  // notice the missing end, while 256 unclosed still reads "unclosed action".
  const std::string refused =
      "template: :1: max expression depth exceeded: nesting deeper than 256 levels";
  struct Case {
    std::size_t depth;
    bool closed;
    std::string out, error;
  } cases[] = {
      {256, true, "value-of-k", ""},  {256, false, "", "template: :1: unclosed action"},
      {257, true, "", refused},       {257, false, "", refused},
      {10'000, true, "", refused},    {10'000, false, "", refused},
      {1'000'000, true, "", refused}, {1'000'000, false, "", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.closed ? " closed" : " unclosed"));
    // Depth 2 closed gives ${{ secret (("k")) }}$; unclosed, the text stops right after "k",
    // without the parentheses or the right delimiter.
    std::string text = "${{ secret " + std::string(c.depth, '(') + "\"k\"";
    if (c.closed) text += std::string(c.depth, ')') + " }}$";
    std::vector<std::string> calls;
    auto r = Render(text, &calls);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.out);
      EXPECT_EQ(calls, std::vector<std::string>{"k"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      // The refusal comes from parsing, so secret must not have run.
      EXPECT_TRUE(calls.empty());
    }
  }
}

}  // namespace
}  // namespace ow::lib::gotemplate
