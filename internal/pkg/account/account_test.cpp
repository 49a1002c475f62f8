/*
 * Checks that the realm object prints in its exact text form, parses back to an equal object and
 * has no details.
 */
#include "internal/pkg/account/account.h"

#include <gtest/gtest.h>

namespace ow::account {
namespace {

TEST(RealmAddress, TextFormAndParts) {
  const auto o = GetRealmIamObject("r");
  EXPECT_EQ(o.ToString(), "qel:r::account::realm");
  auto parsed = iam::iamtypes::ParseResourceObject(o.ToString());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, o);
  EXPECT_TRUE(o.Details.empty());
}

}  // namespace
}  // namespace ow::account
