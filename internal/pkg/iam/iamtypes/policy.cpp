/*
 * Evaluates condition trees down to a single leaf and maps operator names to their codes.
 * Node::Eval walks a tree depth first: a leaf returns itself, while an operation evaluates its
 * operands from left to right, requires them to share one kind and hands them to Apply, which
 * picks the rule by operator code. Text matching goes through Contains, and macro calls go through
 * Macro, which reads the request, the client context or the clock. Errors travel back up as failed
 * Results, so the first one ends the evaluation. EvalMatch adds the demand that the final leaf be
 * boolean.
 */
#include "internal/pkg/iam/iamtypes/policy.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <ctime>

#include "lib/gocompat/gocompat.h"

namespace ow::iam::iamtypes {
namespace {

// Positions are the operator codes: "Concat" stands at index 3 and kConcat is 3. OperatorFromName
// casts the index it finds, so a name put in the wrong place shifts the codes of the names after
// it.
constexpr std::array<std::string_view, 18> kOperatorNames = {"Eq",
                                                             "Neq",
                                                             "Id",
                                                             "Concat",
                                                             "ReEq",
                                                             "GlobEq",
                                                             "Not",
                                                             "Xor",
                                                             "Or",
                                                             "And",
                                                             "Exists",
                                                             "Add",
                                                             "Subtract",
                                                             "LessThan",
                                                             "GreaterThan",
                                                             "LessThanEqual",
                                                             "GreaterThanEqual",
                                                             "Macro"};

// Texts, booleans and integers compare by value; leaves of no known kind
// are neither equal nor different.
std::optional<bool> Equal(const Node& a, const Node& b) {
  switch (a.Typeof) {
    case kTypeString:
      return a.String == b.String;
    case kTypeBool:
      return a.Bool == b.Bool;
    case kTypeInt:
      return a.Int == b.Int;
    // With no answer here, Apply gives false for both Eq and Neq on such leaves.
    default:
      return std::nullopt;
  }
}

// Whether `text` holds a match of `expression` anywhere.
Result<bool> Contains(const std::string& expression, const std::string& text) {
  re2::RE2::Options options;
  // RE2 logs a bad expression by default; here the failure is reported through ok() and the
  // returned error instead.
  options.set_log_errors(false);
  const re2::RE2 re(expression, options);
  if (!re.ok()) return Fail("unable to properly glob");
  // PartialMatch is unanchored, so "mg" is found in "myimg2"; an expression needs ^ and $ to cover
  // the whole text. With the default options a dot does not match a line break.
  return re2::RE2::PartialMatch(text, re);
}

// Rewrites the glob as an expression and searches with it: "img*" becomes "img.*", which is found
// inside "myimg2". The refusal comes first, so a glob holding one of the listed characters never
// reaches RE2.
Result<bool> GlobContains(const std::string& glob, const std::string& text) {
  if (glob.find_first_of("()+,[]") != std::string::npos) {
    return Fail("regex not suitable for glob, use * and/or ? instead");
  }
  std::string expression;
  for (char c : glob) {
    if (c == '*') {
      expression += ".*";
    } else if (c == '?') {
      expression += '.';
    } else {
      // Other characters are copied unescaped and keep their regex meaning: ^ and $ anchor, the
      // dot in "a.c" matches the b of "abc", and a lone backslash makes Contains fail.
      expression += c;
    }
  }
  return Contains(expression, text);
}

// The current local time in RFC 3339 with seconds and the zone offset.
std::string NowISO8601() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own buffer, so concurrent evaluations do not share the static
  // one that localtime uses.
  localtime_r(&now, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is set aside first, because dividing a negative offset would leave a minus in both
  // parts. An offset of -12600 seconds gives 210 minutes, then 3 and 30, written as "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// Names are compared whole, parentheses included, so "now" is refused while "now()" works. The
// clock is read at each call, so two time macros in one tree can give different values.
Result<Node> Macro(const std::string& name, const Request& request, const ClientContext& context) {
  if (name == "now()") {
    return Node::Integer(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  }
  if (name == "nowISO8601()") return Node::Text(NowISO8601());
  if (name == "zero()") return Node::Integer(0);
  if (name == "verb()") return Node::Text(request.Verb);
  if (name == "subject()") return Node::Text(request.Subject);
  if (name == "realm()" || name == "sourceRealm()") return Node::Text(context.SourceRealm);
  if (name == "account()" || name == "sourceAccount()") {
    return Node::Text(context.SourcingAccount);
  }
  if (name == "destinationRealm()") return Node::Text(context.DestinationRealm);
  if (name == "destinationAccount()") return Node::Text(context.DestinationAccount);
  return Fail("macro call not understood: " + name);
}

// Applies the operator of `node` to the evaluated operands, all of one kind.
Result<Node> Apply(const Node& node, const std::vector<Node>& v, const Request& request,
                   const ClientContext& context) {
  const size_t n = v.size();
  // Eval passes at least one operand and has checked that they share a kind, so front() is valid
  // and the first kind speaks for all.
  const TypeOf kind = v.front().Typeof;
  auto all_of_kind = [&](TypeOf k) { return kind == k; };
  switch (node.Operator) {
    case kEq:
      if (n != 2) return Fail("eq: arity error");
      return Node::Boolean(Equal(v[0], v[1]).value_or(false));
    case kNeq: {
      if (n != 2) return Fail("neq: arity error");
      auto eq = Equal(v[0], v[1]);
      // A comparison without an answer must not count as a difference, hence the has_value() test
      // before the negation.
      return Node::Boolean(eq.has_value() && !*eq);
    }
    case kId:
      if (n != 1) return Fail("id: arity error");
      return v[0];
    case kConcat: {
      if (!all_of_kind(kTypeString)) return Fail("concat: type error");
      std::string out;
      for (const Node& x : v) out += x.String;
      return Node::Text(std::move(out));
    }
    case kReEq: {
      if (n != 2) return Fail("reeq: arity error");
      if (!all_of_kind(kTypeString)) return Fail("reeq: type error, need strings");
      // The first operand is the expression and the second is the text searched, so their order
      // matters.
      auto found = Contains(v[0].String, v[1].String);
      if (!found) return std::unexpected(found.error());
      return Node::Boolean(*found);
    }
    case kGlobEq: {
      if (n != 2) return Fail("globeq: arity error");
      if (!all_of_kind(kTypeString)) return Fail("globeq: type error, need strings");
      auto found = GlobContains(v[0].String, v[1].String);
      if (!found) return std::unexpected(found.error());
      return Node::Boolean(*found);
    }
    case kNot:
      if (n != 1) return Fail("not: arity error");
      if (!all_of_kind(kTypeBool)) return Fail("not: type error");
      return Node::Boolean(!v[0].Bool);
    case kXor:
      if (n != 2) return Fail("xor: arity error");
      if (!all_of_kind(kTypeBool)) return Fail("xor: bad type");
      return Node::Boolean(v[0].Bool != v[1].Bool);
    case kOr:
    // Exists computes the same result as Or; only the error text tells them apart.
    case kExists: {
      if (!all_of_kind(kTypeBool)) {
        return Fail(node.Operator == kOr ? "or: type error" : "exists: type error");
      }
      bool any = false;
      for (const Node& x : v) any = any || x.Bool;
      return Node::Boolean(any);
    }
    case kAnd: {
      if (!all_of_kind(kTypeBool)) return Fail("and: type error");
      bool all = true;
      for (const Node& x : v) all = all && x.Bool;
      return Node::Boolean(all);
    }
    case kAdd: {
      if (!all_of_kind(kTypeInt)) return Fail("add: type error");
      std::uint64_t sum = 0;  // wraps like 64-bit two's complement
      // Signed overflow would be undefined behaviour, so the sum runs in unsigned arithmetic: the
      // largest 64-bit integer plus 1 comes out as the smallest.
      for (const Node& x : v) sum += static_cast<std::uint64_t>(x.Int);
      return Node::Integer(static_cast<std::int64_t>(sum));
    }
    case kSubtract:
      if (n != 2) return Fail("sub: arity error");
      if (!all_of_kind(kTypeInt)) return Fail("sub: bad type");
      return Node::Integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(v[0].Int) -
                                                     static_cast<std::uint64_t>(v[1].Int)));
    case kLessThan:
    case kGreaterThan: {
      const bool lt = node.Operator == kLessThan;
      if (n != 2) return Fail(lt ? "lt: arity error" : "gt: arity error");
      // LessThan and GreaterThan order integers by value and texts character by character, so
      // "abc" is less than "abd"; booleans are refused. The two or-equal operators below take
      // integers only.
      if (kind == kTypeInt) return Node::Boolean(lt ? v[0].Int < v[1].Int : v[0].Int > v[1].Int);
      if (kind == kTypeString) {
        return Node::Boolean(lt ? v[0].String < v[1].String : v[0].String > v[1].String);
      }
      return Fail(lt ? "lt: bad type" : "gt: bad type");
    }
    case kLessThanEqual:
      if (n != 2) return Fail("lte: arity error");
      if (!all_of_kind(kTypeInt)) return Fail("lte: bad type");
      return Node::Boolean(v[0].Int <= v[1].Int);
    case kGreaterThanEqual:
      if (n != 2) return Fail("gte: arity error");
      if (!all_of_kind(kTypeInt)) return Fail("gte: bad type");
      return Node::Boolean(v[0].Int >= v[1].Int);
    case kMacro:
      if (n != 1) return Fail("macro: arity error");
      if (!all_of_kind(kTypeString)) return Fail("macro op incorrect");
      return Macro(v[0].String, request, context);
    // Operator is a plain int, so a code outside 0 to 17, such as 18, gets this far before it is
    // refused.
    default:
      return Fail("should not be able to reach here: " + node.GoString());
  }
}

}  // namespace

std::optional<Operator> OperatorFromName(std::string_view name) {
  for (size_t i = 0; i < kOperatorNames.size(); ++i) {
    if (kOperatorNames[i] == name) return static_cast<Operator>(i);
  }
  return std::nullopt;
}

Result<IamObject> Request::GetStructuredObject() const { return ParseResourceObject(Object); }

Result<Node> Node::Eval(const Request& request, const ClientContext& context) const {
  // Has to come before the kind test: an absent node can still carry the default kind kTypeString
  // and would then return itself as a text leaf.
  if (Absent) return Fail("condition names an unknown operator");
  if (Typeof != kTypeOperation) return *this;
  if (Operands.empty()) return Fail("deformed tree");
  std::vector<Node> values;
  values.reserve(Operands.size());
  // All operands are evaluated before the operator is considered, so nothing short-circuits: an Or
  // whose first operand is true still fails when its second operand does.
  for (const Node& operand : Operands) {
    auto value = operand.Eval(request, context);
    if (!value) return value;
    values.push_back(std::move(*value));
  }
  // This runs before the arity checks in Apply: Eq over a text, an integer and a boolean reports
  // "type error in tree", not an arity error.
  for (const Node& value : values) {
    if (value.Typeof != values.front().Typeof) return Fail("type error in tree");
  }
  return Apply(*this, values, request, context);
}

Result<bool> Node::EvalMatch(const Request& request, const ClientContext& context) const {
  auto result = Eval(request, context);
  if (!result) return std::unexpected(result.error());
  // A condition that yields an integer or a text is an error, not a false result, so callers can
  // tell it from a condition that did not hold.
  if (result->Typeof != kTypeBool) return Fail("condition type failure");
  return result->Bool;
}

// Recurses through the operands, so an error quoting a node shows its whole subtree. Absent is not
// written.
std::string Node::GoString() const {
  std::string operands;
  if (Operands.empty()) {
    operands = "[]iamtypes.Node(nil)";
  } else {
    operands = "[]iamtypes.Node{";
    for (size_t i = 0; i < Operands.size(); ++i) {
      if (i > 0) operands += ", ";
      operands += Operands[i].GoString();
    }
    operands += "}";
  }
  return fmt::format(
      "iamtypes.Node{{Typeof:{}, String:{}, Bool:{}, Int:{}, Operator:{}, Operands:{}}}", Typeof,
      lib::gocompat::Quote(String), Bool, Int, Operator, operands);
}

}  // namespace ow::iam::iamtypes
