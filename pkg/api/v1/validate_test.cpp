/*
 * Checks the walk order, the error texts and that the package's real messages pass. The fixture
 * registers an own check for a leaf type, which gives the otherwise rule-free walk something to
 * fail on; two tests then run a tree in first-failure and collect-all mode. Another builds records
 * by hand to pin the text format without a walk. The last goes through the descriptors of the
 * listed proto files and validates each message type in them, nested types included.
 */
#include "pkg/api/v1/validate.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include "pkg/api/v1/image.pb.h"
#include "pkg/api/v1/testdata/walk_fixture.pb.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::api::v1 {
namespace {

namespace gen = ::orbweave::api::v1;
namespace pb = google::protobuf;

// Leaves named "bad..." fail with a record of their own, so the walk above them shows.
class ValidationWalk : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. The registration is
  // process-wide and is not undone afterwards.
  static void SetUpTestSuite() {
    RegisterOwnCheck(gen::WalkLeaf::descriptor(),
                     [](const pb::Message& m, bool all) -> ValidationFailurePtr {
                       // The cast holds because the check is registered under this type's
                       // descriptor and the tests here pass generated leaf objects.
                       const auto& leaf = static_cast<const gen::WalkLeaf&>(m);
                       if (!leaf.name().starts_with("bad")) return nullptr;
                       auto record = std::make_shared<ValidationError>(
                           "WalkLeaf", "Name", "value is " + leaf.name(), nullptr, false);
                       // An own check follows the mode it is given: the bare record for the first
                       // failure, a multi-error when all are wanted.
                       if (!all) return record;
                       return std::make_shared<MultiError>(
                           "WalkLeaf", std::vector<std::shared_ptr<const ValidationError>>{record});
                     });
  }
};

// Three leaves fail, and the list is filled last, yet its record is the one reported: order comes
// from the descriptor, not from the assignments. Element 0 passes, so the path carries index 1.
TEST_F(ValidationWalk, ValidateStopsAtTheFirstFailureInWalkOrder) {
  gen::WalkTree tree;
  tree.mutable_picked()->set_name("bad-oneof");  // oneofs come after every other field
  tree.mutable_last()->set_name("bad-last");
  tree.add_list()->set_name("ok");
  tree.add_list()->set_name("bad-list");
  auto failure = ValidateMessage(&tree);
  ASSERT_TRUE(failure);
  auto record = std::dynamic_pointer_cast<const ValidationError>(failure);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Field(), "List[1]");
  EXPECT_EQ(record->Reason(), "embedded message failed validation");
  EXPECT_FALSE(record->Key());
  EXPECT_EQ(record->ErrorName(), "WalkTreeValidationError");
  EXPECT_EQ(record->Error(),
            "invalid WalkTree.List[1]: embedded message failed validation | caused by: "
            "invalid WalkLeaf.Name: value is bad-list");
  // Validate walks the tree again and must give the same text as the structured failure.
  auto status = Validate(tree);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), record->Error());
  EXPECT_EQ(status.error().Code(), 3);
}

// The map keys are inserted as zeta, alpha, mid. The two bad ones must come out sorted, mid must
// leave no record, and the oneof member, though set first, must be last.
TEST_F(ValidationWalk, ValidateAllCollectsEveryFailureInWalkOrder) {
  gen::WalkTree tree;
  tree.mutable_picked()->set_name("bad-p");
  (*tree.mutable_by_name())["zeta"].set_name("bad-z");
  (*tree.mutable_by_name())["alpha"].set_name("bad-a");
  (*tree.mutable_by_name())["mid"].set_name("fine");
  tree.mutable_single()->set_name("bad-s");
  // Fails two levels down: the leaf under Last fails the child tree, which in turn fails the outer
  // one as Child.
  tree.mutable_child()->mutable_last()->set_name("bad-c");
  tree.mutable_when()->set_seconds(-5);  // timestamps offer no validation
  auto failure = ValidateAllMessage(&tree);
  ASSERT_TRUE(failure);
  auto multi = std::dynamic_pointer_cast<const MultiError>(failure);
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->ErrorName(), "WalkTreeMultiError");
  std::vector<std::string> fields;
  for (const auto& e : multi->AllErrors()) fields.push_back(e->Field());
  EXPECT_EQ(fields, (std::vector<std::string>{"Single", "ByName[alpha]", "ByName[zeta]", "Child",
                                              "Picked"}));
  // The cause of a ValidateAll record is the embedded message's multi-error.
  EXPECT_EQ(multi->AllErrors()[3]->Cause()->ErrorName(), "WalkTreeMultiError");
  // Each nested multi-error holds one record here, so its text has no separator of its own and the
  // semicolons all divide the outer records.
  EXPECT_EQ(multi->Error(),
            "invalid WalkTree.Single: embedded message failed validation | caused by: invalid "
            "WalkLeaf.Name: value is bad-s; invalid WalkTree.ByName[alpha]: embedded message "
            "failed validation | caused by: invalid WalkLeaf.Name: value is bad-a; invalid "
            "WalkTree.ByName[zeta]: embedded message failed validation | caused by: invalid "
            "WalkLeaf.Name: value is bad-z; invalid WalkTree.Child: embedded message failed "
            "validation | caused by: invalid WalkTree.Last: embedded message failed validation | "
            "caused by: invalid WalkLeaf.Name: value is bad-c; invalid WalkTree.Picked: embedded "
            "message failed validation | caused by: invalid WalkLeaf.Name: value is bad-p");
}

// Records are built directly, so the names need not match fields that could really fail.
TEST(ValidationError, Texts) {
  auto cause =
      std::make_shared<ValidationError>("LeaseShowResponse", "Resource", "r", nullptr, false);
  ValidationError with_cause("LeaseListResponse", "Leases[2]", "embedded message failed validation",
                             cause, false);
  EXPECT_EQ(with_cause.Error(),
            "invalid LeaseListResponse.Leases[2]: embedded message failed validation | caused by: "
            "invalid LeaseShowResponse.Resource: r");
  // With no cause the text ends after the reason, and the key flag adds its words before the type
  // name.
  ValidationError keyed("LeaseListResponse", "Leases[2]", "why", nullptr, true);
  EXPECT_EQ(keyed.Error(), "invalid key for LeaseListResponse.Leases[2]: why");
  EXPECT_EQ(ValidationError("NodeResource", "Cores[0]", "x", nullptr, false).ErrorName(),
            "NodeResourceValidationError");
  auto a = std::make_shared<ValidationError>("M", "A", "ra", nullptr, false);
  auto b = std::make_shared<ValidationError>("M", "B", "rb", nullptr, false);
  EXPECT_EQ(MultiError("M", {a}).Error(), "invalid M.A: ra");
  EXPECT_EQ(MultiError("M", {a, b}).Error(), "invalid M.A: ra; invalid M.B: rb");
}

// Every message type of the package passes both checks, empty or filled with
// a value in every field.
TEST(ValidationPackage, EveryMessagePasses) {
  std::vector<const pb::FileDescriptor*> files;
  for (const char* name :
       {"vuzuvivoz.proto", "image.proto", "async.proto", "iamtypes.proto", "log.proto",
        "version.proto", "iam.proto", "secret.proto", "federation.proto"}) {
    // The generated pool knows the files linked into the binary under their registered names. A
    // null result ends the test before the pointer is stored and used.
    const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(f, nullptr) << name;
    files.push_back(f);
  }
  pb::DynamicMessageFactory factory(pb::DescriptorPool::generated_pool());
  factory.SetDelegateToGeneratedFactory(true);
  int checked = 0;
  // A std::function captured by reference lets the lambda call itself for nested types.
  std::function<void(const pb::Descriptor*)> check = [&](const pb::Descriptor* d) {
    std::unique_ptr<pb::Message> m(factory.GetPrototype(d)->New());
    EXPECT_EQ(ValidateMessage(m.get()), nullptr) << d->full_name();
    EXPECT_EQ(ValidateAllMessage(m.get()), nullptr) << d->full_name();
    // Set every message field (one level deep) and check again.
    const pb::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      // A map counts as repeated here and gets one entry.
      if (f->is_repeated()) {
        r->AddMessage(m.get(), f);
      } else {
        // Setting one oneof member clears the one set before it, so each oneof ends up with its
        // last message member.
        r->MutableMessage(m.get(), f);
      }
    }
    EXPECT_TRUE(Validate(*m)) << d->full_name();
    EXPECT_TRUE(ValidateAll(*m)) << d->full_name();
    ++checked;
    // Nested types include the entry types protobuf makes for map fields, so those are checked and
    // counted too.
    for (int i = 0; i < d->nested_type_count(); ++i) check(d->nested_type(i));
  };
  for (const auto* f : files) {
    for (int i = 0; i < f->message_type_count(); ++i) check(f->message_type(i));
  }
  // A lower bound guards against a loop that quietly visits little; it need not change whenever a
  // message is added.
  EXPECT_GT(checked, 150);
  EXPECT_EQ(ValidateMessage(nullptr), nullptr);
  EXPECT_TRUE(OffersValidation(gen::ImagePullRequest()));
  EXPECT_FALSE(OffersValidation(google::protobuf::Timestamp()));
}

}  // namespace
}  // namespace ow::api::v1
