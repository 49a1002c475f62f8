/*
 * Builds small trees of contexts from the shared root and checks what passes from parent to child:
 * values, cancellation and deadlines. Nothing may travel upwards, which matters most for the root,
 * since it is one object for the whole process.
 */
#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <string>

namespace ow {
namespace {

constexpr ContextKey<std::string> kName{"name"};
constexpr ContextKey<int> kNumber{"number"};

TEST(Context, ValuesAreSeenByChildrenAndShadowed) {
  auto root = Context::Background();
  EXPECT_EQ(root->Value(kName), nullptr);
  auto a = root->WithValue(kName, std::make_shared<const std::string>("a"));
  auto b = a->WithValue(kNumber, std::make_shared<const int>(7));
  // Hides the name set in `a` for this context only; `a` and `b` still see the old one.
  auto c = b->WithValue(kName, std::make_shared<const std::string>("c"));
  EXPECT_EQ(*b->Value(kName), "a");
  EXPECT_EQ(*b->Value(kNumber), 7);
  EXPECT_EQ(*c->Value(kName), "c");
  EXPECT_EQ(*a->Value(kName), "a");
  EXPECT_EQ(a->Value(kNumber), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto [parent, cancel_parent] = root->WithCancel();
  // A value context between the two cancellable ones shows that cancellation also passes through a
  // link without a stop state of its own.
  auto valued = parent->WithValue(kNumber, std::make_shared<const int>(1));
  auto [child, cancel_child] = valued->WithCancel();
  auto [sibling, cancel_sibling] = parent->WithCancel();
  cancel_sibling();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(child->Done());
  cancel_parent();
  EXPECT_TRUE(parent->Done());
  EXPECT_TRUE(valued->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->StopToken().stop_requested());
  EXPECT_FALSE(root->Done());
  // Already cancelled through its parent, so this changes nothing.
  cancel_child();
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  auto root = Context::Background();
  auto now = Context::Clock::now();
  auto [early, c1] = root->WithDeadline(now - std::chrono::seconds(1));
  // Asks for an hour from now but gets the parent's deadline, which has already passed.
  auto [later, c2] = early->WithDeadline(now + std::chrono::hours(1));
  EXPECT_TRUE(later->Done());
  EXPECT_TRUE(later->DeadlineExceeded());
  // A passed deadline does not request a stop, so only Done() and DeadlineExceeded() report it.
  EXPECT_FALSE(later->Cancelled());
  EXPECT_EQ(*later->Deadline(), *early->Deadline());
  auto [far, c3] = root->WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(far->Done());
  c1();
  c2();
  c3();
}

}  // namespace
}  // namespace ow
