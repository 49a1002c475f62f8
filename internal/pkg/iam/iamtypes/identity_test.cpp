/*
 * Covers the texts derived from an identity's claims, its JSON form and the bound on nesting.
 * Identities are either built in code, with WithIssuer setting just the "iss" claim, or read from
 * JSON, where NestedClaim makes documents of a chosen depth. The bound is tried on both sides of
 * the limit and in both directions, reading and writing.
 */
#include "internal/pkg/iam/iamtypes/identity.h"

#include <gtest/gtest.h>

namespace ow::iam::iamtypes {
namespace {

Identity WithIssuer(nlohmann::json iss) {
  Identity id;
  id.Attributes = std::map<std::string, nlohmann::json>{{"iss", std::move(iss)}};
  return id;
}

// The table fixes the edges of the pattern: the last "/realms/" with text after it wins, a
// trailing slash stays part of the realm, and an issuer that is not text gives an empty realm.
TEST(Identity, RealmFromTheIssuer) {
  struct Case {
    nlohmann::json iss;
    std::string realm;
  } cases[] = {
      {"https://sso.example/realms/ops", "ops"},
      {"https://sso.example/realms/a/realms/b", "b"},
      {"https://sso.example/realms/a/realms/", "a/realms/"},
      {"https://sso.example/realms/", ""},
      {"/realms/ops", ""},
      {"https://sso.example/realms/ops/", "ops/"},
      {"https://sso.example/auth", ""},
      {42, ""},
      {nlohmann::json::array({"x/realms/y"}), ""},
  };
  // Each case needs a fresh identity because the realm is cached. BareRealm fills the cache and
  // Realm then answers from it, so both ways are exercised.
  for (auto& c : cases) {
    Identity id = WithIssuer(c.iss);
    EXPECT_EQ(id.BareRealm(), c.realm) << c.iss.dump();
    EXPECT_EQ(id.Realm(), "SourceRealm/" + c.realm);
  }
  Identity none;
  EXPECT_EQ(none.BareRealm(), "");
}

TEST(Identity, ClaimsAsTexts) {
  Identity id;
  id.ID = "u1";
  id.Email = "a@b";
  id.Attributes = std::map<std::string, nlohmann::json>{
      {"groups", nlohmann::json::array({"/ops", "dev", 3})}, {"n", 5}};
  // The number 3 in the list and the numeric claim "n" leave no entry, and the list entries follow
  // the name directly, without an added slash.
  EXPECT_EQ(id.GroupMemberships(), (std::vector<std::string>{"groups/ops", "groupsdev"}));
  EXPECT_EQ(id.AttributeList(), (std::vector<std::string>{"groups/ops", "groupsdev"}));
  EXPECT_EQ(id.Adjectives(), (std::vector<std::string>{"groups/ops", "groupsdev", "SourceRealm/",
                                                       "email/a@b", "uuid/u1"}));
  // The same claim as a single text is treated differently by the two methods: it is no group
  // membership, yet it appears among the attributes, this time with a slash.
  Identity single;
  single.Attributes = std::map<std::string, nlohmann::json>{{"groups", "ops"}};
  EXPECT_TRUE(single.GroupMemberships().empty());
  EXPECT_EQ(single.AttributeList(), (std::vector<std::string>{"groups/ops"}));
  Identity bare;
  bare.ID = "x";
  EXPECT_EQ(bare.Adjectives(), (std::vector<std::string>{"SourceRealm/", "email/", "uuid/x"}));
}

TEST(Identity, JSONForm) {
  Identity id;
  id.ID = "u";
  EXPECT_EQ(*id.ToJSON(),
            R"({"ID":"u","UserName":"","FullName":"","Email":"","EmailVerified":false,)"
            R"("Groups":null,"Attributes":null})");
  // The lower-case "email" must reach Email through the match that ignores case, and the unknown
  // "z" must cause no failure.
  auto read = Identity::FromJSON(R"({"email":"x@y","Attributes":{"iss":"a/realms/r"},"z":1})");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Email, "x@y");
  EXPECT_EQ(read->BareRealm(), "r");
  auto null = Identity::FromJSON("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->ID, "");
  // Empty text is no JSON document and fails, unlike "null" above, which reads as an empty
  // identity.
  EXPECT_FALSE(Identity::FromJSON(""));
  EXPECT_FALSE(Identity::FromJSON(R"({"ID": 5})"));
  EXPECT_FALSE(Identity::FromJSON(R"({"Groups": "x"})"));
  // BareRealm was already called on `read`; the cached realm has no member in the JSON form, and
  // the claim itself is what must survive the round trip.
  auto again = Identity::FromJSON(*read->ToJSON());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Attributes->at("iss"), "a/realms/r");
}

// Claims `arrays` arrays deep: with the identity and claims objects, `arrays` + 2 levels.
std::string NestedClaim(int arrays) {
  return R"({"ID":"u","Attributes":{"deep":)" + std::string(arrays, '[') + "1" +
         std::string(arrays, ']') + "}}";
}

TEST(Identity, NestingIsBounded) {
  const std::string too_deep = "json: exceeded max depth of 1000 nested values";
  struct Case {
    int arrays;
    bool ok;
  } cases[] = {
      {kMaxIdentityDepth - 2, true},
      {kMaxIdentityDepth - 1, false},
      {100000, false},  // 200 KB, far beyond a thread's stack if copied recursively
  };
  // 998 arrays inside the two objects make exactly 1000 levels and must pass; 999 make 1001 and
  // must fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrays);
    auto read = Identity::FromJSON(NestedClaim(c.arrays));
    if (!c.ok) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Text(), too_deep);
      continue;
    }
    ASSERT_TRUE(read) << read.error().Text();
    // Copied and written back whole.
    const Identity copy = *read;
    auto text = copy.ToJSON();
    ASSERT_TRUE(text) << text.error().Text();
    auto again = Identity::FromJSON(*text);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->Attributes->at("deep"), read->Attributes->at("deep"));
  }
  // A document nested too deep outside the claims, and one made in code, fail the same way.
  auto outside =
      Identity::FromJSON(R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}");
  // One object and 1000 arrays make 1001 levels. The member "x" is unknown and would be ignored,
  // so this shows that the bound applies during parsing, before members are looked up.
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), too_deep);
  nlohmann::json deep = 1;
  // Wraps the number in 999 arrays; with the identity and claims objects that makes 1001 levels.
  // No parser is involved, so the check in ToJSON has to catch it.
  for (int i = 0; i < kMaxIdentityDepth - 1; ++i) deep = nlohmann::json::array({std::move(deep)});
  Identity made;
  made.Attributes = std::map<std::string, nlohmann::json>{{"deep", std::move(deep)}};
  auto written = made.ToJSON();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), too_deep);
}

}  // namespace
}  // namespace ow::iam::iamtypes
