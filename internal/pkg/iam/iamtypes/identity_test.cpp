#include "internal/pkg/iam/iamtypes/identity.h"

#include <gtest/gtest.h>

namespace ow::iam::iamtypes {
namespace {

Identity WithIssuer(nlohmann::json iss) {
  Identity id;
  id.Attributes = std::map<std::string, nlohmann::json>{{"iss", std::move(iss)}};
  return id;
}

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
  EXPECT_EQ(id.GroupMemberships(), (std::vector<std::string>{"groups/ops", "groupsdev"}));
  EXPECT_EQ(id.AttributeList(), (std::vector<std::string>{"groups/ops", "groupsdev"}));
  EXPECT_EQ(id.Adjectives(), (std::vector<std::string>{"groups/ops", "groupsdev", "SourceRealm/",
                                                       "email/a@b", "uuid/u1"}));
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
  auto read = Identity::FromJSON(R"({"email":"x@y","Attributes":{"iss":"a/realms/r"},"z":1})");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Email, "x@y");
  EXPECT_EQ(read->BareRealm(), "r");
  auto null = Identity::FromJSON("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->ID, "");
  EXPECT_FALSE(Identity::FromJSON(""));
  EXPECT_FALSE(Identity::FromJSON(R"({"ID": 5})"));
  EXPECT_FALSE(Identity::FromJSON(R"({"Groups": "x"})"));
  auto again = Identity::FromJSON(*read->ToJSON());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Attributes->at("iss"), "a/realms/r");
}

}  // namespace
}  // namespace ow::iam::iamtypes
