/*
 * Checks the crossing between protobuf messages and the internal types in both its parts, resource
 * names and policies. A name goes to the API form and back and must compare equal as a whole.
 * Policies are written as protobuf text, turned into messages by ParsePolicy and then handed to
 * ToInternal or ConditionsToNodes. One resulting condition tree is also evaluated against a
 * request, so the mapping of operators is checked by its effect as well as by its fields.
 */
#include "internal/pkg/iam/iam_conversion.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace ow::iam {
namespace {

namespace gen = ::orbweave::api::v1;
namespace it = iam::iamtypes;

TEST(IamObjectConversion, BothWays) {
  const it::IamObject internal{"r", "acc", "image", "oci://alpine", "image", {"d1", "d2"}};
  auto api = IamObjectToAPI(internal);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->realm_id(), "r");
  EXPECT_EQ(api->account_id(), "acc");
  EXPECT_EQ(api->service(), "image");
  EXPECT_EQ(api->path(), "oci://alpine");
  EXPECT_EQ(api->resource(), "image");
  ASSERT_EQ(api->details_size(), 2);
  EXPECT_EQ(api->details(1), "d2");
  auto back = ToInternal(*api);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, internal);

  // Each direction makes its own realm check, so each gets a name that is complete except for that
  // one part.
  it::IamObject no_realm = internal;
  no_realm.Realm.clear();
  auto refused = IamObjectToAPI(no_realm);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Realm must be specified");
  gen::IamObject api_no_realm = *api;
  api_no_realm.clear_realm_id();
  auto refused_back = ToInternal(api_no_realm);
  ASSERT_FALSE(refused_back);
  EXPECT_EQ(refused_back.error().Text(), "Realm must be specified");
}

// Returns a value, so it cannot use ASSERT, which needs a void function. When the text does not
// parse, the test is marked as failed with the text printed, and it still runs on with whatever
// the message holds.
gen::Policy ParsePolicy(const char* text) {
  gen::Policy p;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &p)) << text;
  return p;
}

TEST(PolicyConversion, FieldsAndWrappers) {
  const gen::Policy full = ParsePolicy(R"pb(
    name: "n"
    realm: "r"
    subject: "s"
    adjective { value: "adj" }
    verb: "v"
    adverb { value: "" }
    object: "o"
    object_adjective { value: "oa" }
    allow: true
    invert_subject { value: true }
    invert_verb { value: false }
    invert_object { value: true }
  )pb");
  const it::Policy p = ToInternal(full);
  EXPECT_EQ(p.Name, "n");
  EXPECT_EQ(p.Realm, "r");
  EXPECT_EQ(p.Subject, "s");
  EXPECT_EQ(p.Adjective, "adj");
  EXPECT_EQ(p.Verb, "v");
  EXPECT_EQ(p.Adverb, "");  // present, empty
  EXPECT_EQ(p.Object, "o");
  EXPECT_EQ(p.ObjectAdjective, "oa");
  EXPECT_TRUE(p.Allow);
  EXPECT_TRUE(p.InvertSubject);
  EXPECT_FALSE(p.InvertVerb);
  EXPECT_TRUE(p.InvertObject);
  EXPECT_TRUE(p.Conditions.empty());

  // A wrapper that was never set must stay distinguishable from one set to an empty value: here
  // the adverb tests as false, while above it compares equal to an empty text. Inversion flags
  // without a wrapper read as false.
  const it::Policy bare = ToInternal(gen::Policy());
  EXPECT_FALSE(bare.Adjective);
  EXPECT_FALSE(bare.Adverb);
  EXPECT_FALSE(bare.ObjectAdjective);
  EXPECT_FALSE(bare.InvertSubject || bare.InvertVerb || bare.InvertObject || bare.Allow);
}

TEST(PolicyConversion, ConditionTrees) {
  const gen::Policy policy = ParsePolicy(R"pb(
    conditions {
      operator {
        operator: "And"
        operands {
          operator {
            operator: "Eq"
            operands {
              operator {
                operator: "Macro"
                operands { string: "verb()" }
              }
            }
            operands { string: "Image:ImagePull" }
          }
        }
        operands {
          operator {
            operator: "GreaterThan"
            operands { int64: 3 }
            operands { int64: 2 }
          }
        }
        operands { bool: true }
      }
    }
    conditions {}
    conditions {
      operator {
        operator: "Sum"
        operands { int64: 1 }
      }
    }
    conditions {
      operator {
        operator: "Not"
        operands { operator { operator: "eq" } }
      }
    }
  )pb");
  // Four conditions must give four nodes, with the empty one and the unknown "Sum" included, so a
  // node's index is also the index of its condition.
  const std::vector<it::Node> nodes = ConditionsToNodes(policy.conditions());
  ASSERT_EQ(nodes.size(), 4u);

  const it::Node& tree = nodes[0];
  EXPECT_EQ(tree.Typeof, it::kTypeOperation);
  EXPECT_EQ(tree.Operator, it::kAnd);
  ASSERT_EQ(tree.Operands.size(), 3u);  // in order
  EXPECT_EQ(tree.Operands[0].Operator, it::kEq);
  EXPECT_EQ(tree.Operands[0].Operands[0].Operator, it::kMacro);
  EXPECT_EQ(tree.Operands[0].Operands[1].String, "Image:ImagePull");
  EXPECT_EQ(tree.Operands[1].Operator, it::kGreaterThan);
  EXPECT_EQ(tree.Operands[1].Operands[0].Int, 3);
  EXPECT_EQ(tree.Operands[1].Operands[1].Int, 2);
  EXPECT_EQ(tree.Operands[2].Typeof, it::kTypeBool);
  const it::Request request{"s", {}, "Image:ImagePull", {}, "qel:r::image::image", {}};
  // For the And to hold, verb() has to yield the request's "Image:ImagePull", 3 has to be greater
  // than 2, and the literal true has to count as a match.
  auto match = tree.EvalMatch(request, {});
  ASSERT_TRUE(match) << match.error().Text();
  EXPECT_TRUE(*match);

  // A condition with no member set is an empty text leaf.
  EXPECT_EQ(nodes[1].Typeof, it::kTypeString);
  EXPECT_EQ(nodes[1].String, "");
  EXPECT_FALSE(nodes[1].Absent);
  // Unknown operator names leave absent nodes that refuse evaluation.
  EXPECT_TRUE(nodes[2].Absent);
  EXPECT_FALSE(nodes[2].Eval(request, {}));
  // "Not" is a known operator, so the parent is intact and only its operand is absent: names are
  // matched with regard to case, and "eq" is not "Eq". The failure of the child must reach the
  // caller through the parent.
  ASSERT_EQ(nodes[3].Operands.size(), 1u);
  EXPECT_TRUE(nodes[3].Operands[0].Absent);
  EXPECT_FALSE(nodes[3].Eval(request, {}));
}

}  // namespace
}  // namespace ow::iam
