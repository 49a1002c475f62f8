// Policy conditions: expression trees over texts, booleans and integers,
// evaluated against an authorization request and its client context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/iam/iamtypes/iam_object.h"
#include "lib/base/error.h"

namespace ow::iam::iamtypes {

// Kind of a node; any number but these is a leaf of no known kind.
using TypeOf = int;
inline constexpr TypeOf kTypeString = 0;
inline constexpr TypeOf kTypeBool = 1;
inline constexpr TypeOf kTypeInt = 2;
inline constexpr TypeOf kTypeOperation = 3;

using Operator = int;
enum : Operator {
  kEq = 0,
  kNeq = 1,
  kId = 2,
  kConcat = 3,
  kReEq = 4,
  kGlobEq = 5,
  kNot = 6,
  kXor = 7,
  kOr = 8,
  kAnd = 9,
  kExists = 10,
  kAdd = 11,
  kSubtract = 12,
  kLessThan = 13,
  kGreaterThan = 14,
  kLessThanEqual = 15,
  kGreaterThanEqual = 16,
  kMacro = 17,
};

// The operator's name in the API ("Eq" ... "Macro"); none outside 0 to 17.
std::optional<Operator> OperatorFromName(std::string_view name);

struct Request {
  std::string Subject;
  std::vector<std::string> Adjectives;
  std::string Verb;
  std::vector<std::string> Adverbs;
  std::string Object;  // a resource name in its text form
  std::vector<std::string> ObjectAdjectives;

  // Object parsed as a resource name.
  Result<IamObject> GetStructuredObject() const;
};

struct ClientContext {
  std::string SourcingAccount;
  std::string DestinationAccount;
  std::string SourceRealm;
  std::string DestinationRealm;
};

struct Node {
  TypeOf Typeof = kTypeString;
  std::string String;
  bool Bool = false;
  std::int64_t Int = 0;
  iamtypes::Operator Operator = kEq;
  std::vector<Node> Operands;
  // Stands where a converted tree named an operator that does not exist;
  // evaluating it fails.
  bool Absent = false;

  static Node Text(std::string s) {
    Node n;
    n.String = std::move(s);
    return n;
  }
  static Node Boolean(bool b) {
    Node n;
    n.Typeof = kTypeBool;
    n.Bool = b;
    return n;
  }
  static Node Integer(std::int64_t i) {
    Node n;
    n.Typeof = kTypeInt;
    n.Int = i;
    return n;
  }
  static Node Operation(iamtypes::Operator op, std::vector<Node> operands) {
    Node n;
    n.Typeof = kTypeOperation;
    n.Operator = op;
    n.Operands = std::move(operands);
    return n;
  }

  // The leaf the tree comes out as.
  Result<Node> Eval(const Request& request, const ClientContext& context) const;
  // A condition that must come out boolean.
  Result<bool> EvalMatch(const Request& request, const ClientContext& context) const;

  // The node with its field names and values, as Go's %#v writes it.
  std::string GoString() const;
};

struct Policy {
  std::string Realm;
  std::string Name;
  std::string Subject;
  std::optional<std::string> Adjective;
  std::string Verb;
  std::optional<std::string> Adverb;
  std::string Object;
  std::optional<std::string> ObjectAdjective;
  bool Allow = false;
  bool InvertSubject = false;
  bool InvertVerb = false;
  bool InvertObject = false;
  std::vector<Node> Conditions;
};

}  // namespace ow::iam::iamtypes
