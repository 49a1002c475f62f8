/*
 * Checks condition evaluation through tables of small trees, each run against one fixed request
 * and client context. Short builders make the trees, and a Want holds the kind and values expected
 * of the resulting leaf. Successful results, error texts and macros have separate tests, followed
 * by the boolean wrapper, absent nodes, operator names and object parsing. The expected errors are
 * exact texts, so they also pin which check fires first when a tree breaks several rules.
 */
#include "internal/pkg/iam/iamtypes/policy.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>

namespace ow::iam::iamtypes {
namespace {

// Leaf and operation builders with one-letter or two-letter names keep each table row on a line or
// two.
Node S(std::string s) { return Node::Text(std::move(s)); }
Node B(bool b) { return Node::Boolean(b); }
Node I(std::int64_t i) { return Node::Integer(i); }
Node Op(Operator op, std::vector<Node> operands) {
  return Node::Operation(op, std::move(operands));
}

// Shared by the tests and never changed; a test that needs another object copies it first. The
// verb and subject are repeated in the expected macro results, so they have to change together.
const Request kRequest{"alice@example.com",
                       {"groups/ops"},
                       "Image:ImagePull",
                       {},
                       "qel:r:a:image:oci://alpine:image",
                       {}};
// Filled by position: sourcing account, destination account, source realm, destination realm. The
// four values differ, so a macro that reads the wrong field fails its case.
const ClientContext kContext{"src-account", "dst-account", "src-realm", "dst-realm"};

// The leaf a tree comes out as: its kind and value.
struct Want {
  // Holds one slot for each leaf value. The slots that do not belong to the kind keep their
  // defaults and are compared as well.
  TypeOf kind;
  std::string text;
  bool boolean = false;
  std::int64_t integer = 0;
};
// Each builder sets the kind and its own slot: WInt(3) expects kTypeInt, integer 3, and a boolean
// slot left false.
Want WText(std::string s) { return {kTypeString, std::move(s)}; }
Want WBool(bool b) { return {kTypeBool, "", b}; }
Want WInt(std::int64_t i) { return {kTypeInt, "", false, i}; }

TEST(PolicyEval, EveryOperator) {
  // The two ends of the 64-bit range drive the wrapping cases: kMax plus 1 must give kMin, and
  // kMin minus 1 must give kMax.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The name only labels a failure; the tree is evaluated and its leaf is held against want.
  // Operands that are operations themselves, as in "id of an operation", show that inner nodes are
  // reduced first: Id receives 3, not the Add node.
  struct Case {
    const char* name;
    Node tree;
    Want want;
  } cases[] = {
      {"eq texts", Op(kEq, {S("a"), S("a")}), WBool(true)},
      {"eq texts differ", Op(kEq, {S("a"), S("b")}), WBool(false)},
      {"eq ints", Op(kEq, {I(3), I(3)}), WBool(true)},
      {"eq bools", Op(kEq, {B(true), B(false)}), WBool(false)},
      {"neq texts", Op(kNeq, {S("a"), S("b")}), WBool(true)},
      {"neq same", Op(kNeq, {I(1), I(1)}), WBool(false)},
      {"id", Op(kId, {S("x")}), WText("x")},
      {"id of an operation", Op(kId, {Op(kAdd, {I(1), I(2)})}), WInt(3)},
      {"concat", Op(kConcat, {S("ab"), S("cd")}), WText("abcd")},
      {"concat one", Op(kConcat, {S("ab")}), WText("ab")},
      {"reeq", Op(kReEq, {S("^img[0-9]$"), S("img2")}), WBool(true)},
      {"reeq not anchored", Op(kReEq, {S("mg"), S("myimg2")}), WBool(true)},
      {"reeq no match", Op(kReEq, {S("^x"), S("myimg2")}), WBool(false)},
      {"reeq dot and line break", Op(kReEq, {S("a.b"), S("a\nb")}), WBool(false)},
      {"globeq star", Op(kGlobEq, {S("img*"), S("myimg2")}), WBool(true)},
      {"globeq question", Op(kGlobEq, {S("?"), S("abc")}), WBool(true)},
      {"globeq anchored", Op(kGlobEq, {S("^img*$"), S("myimg2")}), WBool(false)},
      {"globeq dot is any", Op(kGlobEq, {S("a.c"), S("abc")}), WBool(true)},
      {"not", Op(kNot, {B(true)}), WBool(false)},
      {"xor", Op(kXor, {B(true), B(false)}), WBool(true)},
      {"xor same", Op(kXor, {B(true), B(true)}), WBool(false)},
      {"or three false", Op(kOr, {B(false), B(false), B(false)}), WBool(false)},
      {"or one true", Op(kOr, {B(false), B(true)}), WBool(true)},
      {"and single true", Op(kAnd, {B(true)}), WBool(true)},
      {"and one false", Op(kAnd, {B(true), B(false)}), WBool(false)},
      {"exists", Op(kExists, {B(false), B(true)}), WBool(true)},
      {"add", Op(kAdd, {I(2), I(3), I(4)}), WInt(9)},
      {"add wraps", Op(kAdd, {I(kMax), I(1)}), WInt(kMin)},
      {"subtract", Op(kSubtract, {I(2), I(5)}), WInt(-3)},
      {"subtract wraps", Op(kSubtract, {I(kMin), I(1)}), WInt(kMax)},
      {"lt ints", Op(kLessThan, {I(1), I(2)}), WBool(true)},
      {"lt texts", Op(kLessThan, {S("abc"), S("abd")}), WBool(true)},
      {"gt texts", Op(kGreaterThan, {S("abc"), S("abd")}), WBool(false)},
      {"gt ints", Op(kGreaterThan, {I(3), I(2)}), WBool(true)},
      {"lte", Op(kLessThanEqual, {I(2), I(2)}), WBool(true)},
      {"gte", Op(kGreaterThanEqual, {I(1), I(2)}), WBool(false)},
      {"nested",
       Op(kAnd, {Op(kEq, {Op(kMacro, {S("verb()")}), S("Image:ImagePull")}), Op(kNot, {B(false)})}),
       WBool(true)},
      {"a leaf is itself", S("leaf"), WText("leaf")},
      {"leaves of no known kind are neither equal nor different",
       Op(kEq, {[] {
                  // Kind 7 is outside the four known kinds and is not an operation, so Eval
                  // returns the node unchanged. Both operands carry the same kind, which gets them
                  // past the kind check and down to Equal.
                  Node n;
                  n.Typeof = 7;
                  return n;
                }(),
                [] {
                  Node n;
                  n.Typeof = 7;
                  return n;
                }()}),
       WBool(false)},
      {"unknown kinds, neq",
       Op(kNeq, {[] {
                   // The same pair under Neq must also give false, which proves that Neq is not
                   // simply the opposite of Eq.
                   Node n;
                   n.Typeof = 7;
                   return n;
                 }(),
                 [] {
                   Node n;
                   n.Typeof = 7;
                   return n;
                 }()}),
       WBool(false)},
  };
  // SCOPED_TRACE adds the case name to each failure. The ASSERT leaves the test at the first tree
  // that fails to evaluate, since r could not be read after that, while the EXPECT lines go on to
  // the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.tree.Eval(kRequest, kContext);
    ASSERT_TRUE(r) << r.error().Text();
    // All four fields are compared, so a boolean result that also carried a stray text or integer
    // would be caught.
    EXPECT_EQ(r->Typeof, c.want.kind);
    EXPECT_EQ(r->String, c.want.text);
    EXPECT_EQ(r->Bool, c.want.boolean);
    EXPECT_EQ(r->Int, c.want.integer);
  }
}

// Each tree fails in one known way, and several break two rules at once to fix the order of the
// checks. ReEq over a single integer has both a wrong count and a wrong kind, and must report the
// arity.
TEST(PolicyEval, ErrorsInOrder) {
  // One past kMacro, the highest code in use. Its expected text also pins the GoString format,
  // including the nested operand and the form used for a node without operands.
  Node bad_code = Op(18, {S("a")});
  struct Case {
    const char* name;
    Node tree;
    std::string error;
  } cases[] = {
      {"no operands", Op(kAnd, {}), "deformed tree"},
      // The kind check of the tree comes before the operator's arity check.
      {"eq mixed kinds", Op(kEq, {S("a"), I(1), B(true)}), "type error in tree"},
      {"eq three texts", Op(kEq, {S("a"), S("a"), S("a")}), "eq: arity error"},
      {"neq arity", Op(kNeq, {S("a")}), "neq: arity error"},
      {"id arity", Op(kId, {S("a"), S("b")}), "id: arity error"},
      {"concat type", Op(kConcat, {I(1)}), "concat: type error"},
      {"reeq arity before kind", Op(kReEq, {I(1)}), "reeq: arity error"},
      {"reeq kind", Op(kReEq, {I(1), I(2)}), "reeq: type error, need strings"},
      {"reeq invalid expression", Op(kReEq, {S("a("), S("a")}), "unable to properly glob"},
      {"globeq arity", Op(kGlobEq, {S("a")}), "globeq: arity error"},
      {"globeq kind", Op(kGlobEq, {B(true), B(true)}), "globeq: type error, need strings"},
      {"globeq brackets", Op(kGlobEq, {S("a[b]"), S("ab")}),
       "regex not suitable for glob, use * and/or ? instead"},
      {"globeq plus", Op(kGlobEq, {S("a+"), S("a")}),
       "regex not suitable for glob, use * and/or ? instead"},
      {"globeq comma", Op(kGlobEq, {S("a,b"), S("a")}),
       "regex not suitable for glob, use * and/or ? instead"},
      {"globeq invalid expression", Op(kGlobEq, {S("\\"), S("a")}), "unable to properly glob"},
      {"not arity", Op(kNot, {B(true), B(true)}), "not: arity error"},
      {"not kind", Op(kNot, {I(1)}), "not: type error"},
      {"xor arity", Op(kXor, {B(true)}), "xor: arity error"},
      {"xor kind", Op(kXor, {S("a"), S("b")}), "xor: bad type"},
      {"or kind", Op(kOr, {I(1)}), "or: type error"},
      {"and kind", Op(kAnd, {S("a")}), "and: type error"},
      {"exists kind", Op(kExists, {I(0)}), "exists: type error"},
      {"add kind", Op(kAdd, {B(true)}), "add: type error"},
      {"sub arity", Op(kSubtract, {I(1), I(2), I(3)}), "sub: arity error"},
      {"sub kind", Op(kSubtract, {S("a"), S("b")}), "sub: bad type"},
      {"lt arity", Op(kLessThan, {I(1)}), "lt: arity error"},
      {"lt kind", Op(kLessThan, {B(true), B(false)}), "lt: bad type"},
      {"gt arity", Op(kGreaterThan, {I(1)}), "gt: arity error"},
      {"gt kind", Op(kGreaterThan, {B(true), B(false)}), "gt: bad type"},
      {"lte arity", Op(kLessThanEqual, {I(1)}), "lte: arity error"},
      {"lte texts", Op(kLessThanEqual, {S("a"), S("b")}), "lte: bad type"},
      {"gte arity", Op(kGreaterThanEqual, {I(1)}), "gte: arity error"},
      {"gte texts", Op(kGreaterThanEqual, {S("a"), S("b")}), "gte: bad type"},
      {"macro arity", Op(kMacro, {S("zero()"), S("zero()")}), "macro: arity error"},
      {"macro kind", Op(kMacro, {I(1)}), "macro op incorrect"},
      {"macro unknown", Op(kMacro, {S("now")}), "macro call not understood: now"},
      {"first failing operand wins", Op(kAnd, {Op(kNot, {I(1)}), Op(kXor, {B(true)})}),
       "not: type error"},
      {"unknown operator code", bad_code,
       "should not be able to reach here: iamtypes.Node{Typeof:3, String:\"\", Bool:false, Int:0, "
       "Operator:18, Operands:[]iamtypes.Node{iamtypes.Node{Typeof:0, String:\"a\", Bool:false, "
       "Int:0, Operator:0, Operands:[]iamtypes.Node(nil)}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.tree.Eval(kRequest, kContext);
    ASSERT_FALSE(r);
    // Comparing the full text matters because the messages are not uniform: Not reports "type
    // error" where Xor reports "bad type".
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// The name serves both as the macro text and as the failure label. The table covers macros with
// fixed answers; the two that read the clock are checked separately below.
TEST(PolicyEval, Macros) {
  struct Case {
    const char* name;
    Want want;
  } cases[] = {
      {"zero()", WInt(0)},
      {"verb()", WText("Image:ImagePull")},
      {"subject()", WText("alice@example.com")},
      {"realm()", WText("src-realm")},
      {"sourceRealm()", WText("src-realm")},
      {"account()", WText("src-account")},
      {"sourceAccount()", WText("src-account")},
      {"destinationRealm()", WText("dst-realm")},
      {"destinationAccount()", WText("dst-account")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Op(kMacro, {S(c.name)}).Eval(kRequest, kContext);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Typeof, c.want.kind);
    EXPECT_EQ(r->String, c.want.text);
    EXPECT_EQ(r->Int, c.want.integer);
  }
  // Truncates to whole seconds exactly as the macro does, so the bounds below compare like with
  // like.
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The exact second cannot be predicted, so the macro's answer must lie between two readings
  // taken around it, bounds included.
  const auto before = seconds();
  auto now = Op(kMacro, {S("now()")}).Eval(kRequest, kContext);
  const auto after = seconds();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Typeof, kTypeInt);
  EXPECT_GE(now->Int, before);
  EXPECT_LE(now->Int, after);
  auto iso = Op(kMacro, {S("nowISO8601()")}).Eval(kRequest, kContext);
  ASSERT_TRUE(iso);
  EXPECT_EQ(iso->Typeof, kTypeString);
  // Only the shape is checked. Both "Z" and a signed offset are accepted, so the test passes in
  // whatever time zone the machine uses.
  EXPECT_TRUE(
      re2::RE2::FullMatch(iso->String, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))
      << iso->String;
}

// Covers the four outcomes of EvalMatch: true, false, a tree that evaluates to a non-boolean, and
// a tree that fails to evaluate. In the last case the inner error must come through unchanged.
TEST(PolicyEval, Match) {
  auto yes = B(true).EvalMatch(kRequest, kContext);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  auto no = Op(kNot, {B(true)}).EvalMatch(kRequest, kContext);
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  auto integer = Op(kAdd, {I(1)}).EvalMatch(kRequest, kContext);
  ASSERT_FALSE(integer);
  EXPECT_EQ(integer.error().Text(), "condition type failure");
  auto failing = Op(kNot, {I(1)}).EvalMatch(kRequest, kContext);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "not: type error");
}

TEST(PolicyEval, AbsentNodeFails) {
  Node absent;
  // The node keeps the default text kind, so without the flag it would evaluate to itself.
  absent.Absent = true;
  EXPECT_FALSE(absent.Eval(kRequest, kContext));
  // The first operand is already true, yet the whole condition must fail: an unknown operator may
  // not be hidden by a sibling that decides the Or.
  auto r = Op(kOr, {B(true), absent}).EvalMatch(kRequest, kContext);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "condition names an unknown operator");
}

TEST(PolicyModel, OperatorNamesAndObject) {
  // The first name, a late one and the last one confirm that the name table lines up with the
  // operator codes.
  EXPECT_EQ(OperatorFromName("Eq"), kEq);
  EXPECT_EQ(OperatorFromName("GreaterThanEqual"), kGreaterThanEqual);
  EXPECT_EQ(OperatorFromName("Macro"), kMacro);
  EXPECT_EQ(OperatorFromName("eq"), std::nullopt);  // letter case counts
  EXPECT_EQ(OperatorFromName("Sum"), std::nullopt);
  auto o = kRequest.GetStructuredObject();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Path, "oci://alpine");
  Request bad = kRequest;
  bad.Object = "nope";
  auto refused = bad.GetStructuredObject();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unable to parse object: nope");
}

}  // namespace
}  // namespace ow::iam::iamtypes
