/*
 * Converts IAM objects, policies and condition trees between protobuf messages and the internal
 * types. Objects convert in both directions and need a realm; policies convert inward only and
 * cannot fail. Condition trees are walked by mutual recursion: ConditionsToNodes takes a list,
 * NewConditionChild one entry, which goes back to ConditionsToNodes for an operator's operands.
 */
#include "internal/pkg/iam/iam_conversion.h"

namespace ow::iam {
namespace {

namespace gen = ::orbweave::api::v1;
using iam::iamtypes::Node;

Node NewConditionChild(const gen::Condition& condition) {
  switch (condition.type_case()) {
    case gen::Condition::kBool:
      return Node::Boolean(condition.bool_());
    case gen::Condition::kInt64:
      return Node::Integer(condition.int64());
    case gen::Condition::kString:
      return Node::Text(condition.string());
    case gen::Condition::kOperator: {
      // An unknown operator name does not fail the conversion: it gives a node marked Absent, and
      // its operands are dropped.
      const auto op = iam::iamtypes::OperatorFromName(condition.operator_().operator_());
      if (!op) {
        Node absent;
        absent.Absent = true;
        return absent;
      }
      return Node::Operation(*op, ConditionsToNodes(condition.operator_().operands()));
    }
    // A condition with no value set ends as the empty text node below, so it still takes its place
    // among its siblings.
    case gen::Condition::TYPE_NOT_SET:
      break;
  }
  return Node::Text("");
}

}  // namespace

Result<gen::IamObject> IamObjectToAPI(const iam::iamtypes::IamObject& object) {
  if (object.Realm.empty()) return Fail("Realm must be specified");
  gen::IamObject out;
  out.set_realm_id(object.Realm);
  out.set_account_id(object.Account);
  out.set_service(object.Service);
  out.set_path(object.Path);
  out.set_resource(object.Resource);
  for (const std::string& d : object.Details) out.add_details(d);
  return out;
}

Result<iam::iamtypes::IamObject> ToInternal(const gen::IamObject& object) {
  if (object.realm_id().empty()) return Fail("Realm must be specified");
  return iam::iamtypes::IamObject{
      object.realm_id(), object.account_id(), object.service(),
      object.path(),     object.resource(),   {object.details().begin(), object.details().end()}};
}

iam::iamtypes::Policy ToInternal(const gen::Policy& policy) {
  iam::iamtypes::Policy out;
  out.Realm = policy.realm();
  out.Name = policy.name();
  out.Subject = policy.subject();
  // An absent wrapper leaves the field at the default of a new Policy; the other two optional
  // texts work the same way.
  if (policy.has_adjective()) out.Adjective = policy.adjective().value();
  out.Verb = policy.verb();
  if (policy.has_adverb()) out.Adverb = policy.adverb().value();
  out.Object = policy.object();
  if (policy.has_object_adjective()) out.ObjectAdjective = policy.object_adjective().value();
  out.Allow = policy.allow();
  // Needs no presence check: protobuf hands out a default message for an unset field, so a missing
  // flag reads as false.
  out.InvertSubject = policy.invert_subject().value();
  out.InvertVerb = policy.invert_verb().value();
  out.InvertObject = policy.invert_object().value();
  out.Conditions = ConditionsToNodes(policy.conditions());
  return out;
}

// Keeps order and length: three conditions give three nodes in the same positions, including those
// marked Absent.
std::vector<Node> ConditionsToNodes(
    const google::protobuf::RepeatedPtrField<gen::Condition>& conditions) {
  std::vector<Node> out;
  out.reserve(conditions.size());
  for (const gen::Condition& c : conditions) out.push_back(NewConditionChild(c));
  return out;
}

}  // namespace ow::iam
