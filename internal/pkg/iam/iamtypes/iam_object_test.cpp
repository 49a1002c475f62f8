/*
 * Pins down the text form of resource names and the accepted spellings of account UUIDs. Names are
 * parsed from a table, compared part by part and printed again, and a list of malformed texts must
 * be refused with the text quoted in the error. The helper that returns groups by name is also
 * tried with a pattern of its own, apart from the resource name pattern.
 */
#include "internal/pkg/iam/iamtypes/iam_object.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/pkg/iam/iamtypes/account.h"

namespace ow::iam::iamtypes {
namespace {

using Details = std::vector<std::string>;

// The resource takes letters only and each detail needs at least one character. So "res1" ends at
// "res", and "res::x" has no details; what follows is outside the match, and the printed name is
// then shorter than the input.
TEST(ResourceName, ParseTable) {
  struct Case {
    const char* text;
    IamObject want;
    const char* printed;  // ToString of the parsed name; "" when it is the text itself
  } cases[] = {
      {"qel:r:a:svc:p:res:d1:d2", {"r", "a", "svc", "p", "res", {"d1", "d2"}}, ""},
      {"qel:r::svc::res", {"r", "", "svc", "", "res", {}}, ""},
      {"qel:my-realm_1:a:svc:p:res", {"my-realm_1", "a", "svc", "p", "res", {}}, ""},
      // Text after the longest match is ignored.
      {"qel:r:a:svc:p:res1", {"r", "a", "svc", "p", "res", {}}, "qel:r:a:svc:p:res"},
      {"qel:r:a:svc:p:res::x", {"r", "a", "svc", "p", "res", {}}, "qel:r:a:svc:p:res"},
      {"qel:r:a:svc:p:res:d1:", {"r", "a", "svc", "p", "res", {"d1"}}, "qel:r:a:svc:p:res:d1"},
      // A URL with a numeric port stays whole; another colon in the path cuts it.
      {"qel:r:a:image:oci://registry.local:5000/app:image",
       {"r", "a", "image", "oci://registry.local:5000/app", "image", {}},
       ""},
      {"qel:r:a:image:oci://alpine:latest:image",
       {"r", "a", "image", "oci://alpine", "latest", {"image"}},
       ""},
      // Spaces in account, path and details.
      {"qel:r:my account:svc:a path:res:d 1",
       {"r", "my account", "svc", "a path", "res", {"d 1"}},
       ""},
      {"qel:r::account::realm", {"r", "", "account", "", "realm", {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = ParseResourceObject(c.text);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->GetRealm(), c.want.Realm);
    EXPECT_EQ(o->GetAccount(), c.want.Account);
    EXPECT_EQ(o->GetService(), c.want.Service);
    EXPECT_EQ(o->GetPath(), c.want.Path);
    EXPECT_EQ(o->GetResource(), c.want.Resource);
    EXPECT_EQ(o->GetDetails(), c.want.Details);
    // Printing the parsed name shows whether anything was lost: it must give the input back except
    // where trailing text was ignored.
    EXPECT_EQ(o->ToString(), *c.printed ? c.printed : c.text);
    EXPECT_EQ(o->String(), o->ToString());
  }
}

// The texts break different rules, among them a dot in the realm, a digit in the service, a prefix
// in upper case, an empty realm or service and a missing resource. "xqel:" fails although the
// search itself is unanchored, because the pattern starts with its own anchor.
TEST(ResourceName, Refusals) {
  for (const char* text :
       {"qel:r.x:a:svc:p:res", "qel:r:a:s3:p:res", "QEL:r:a:svc:p:res", "qel::a:svc:p:res",
        "qel:r:a:svc:p", "qel:r:a", "", "xqel:r:a:svc:p:res", "qel:r:a::p:res"}) {
    SCOPED_TRACE(text);
    auto o = ParseResourceObject(text);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), std::string("unable to parse object: ") + text);
  }
}

TEST(ResourceName, TextForm) {
  // The separators are written even between empty parts, which keeps each part at its position:
  // "qel" is followed by five colons.
  EXPECT_EQ(IamObject{}.ToString(), "qel:::::");
  IamObject o{"r", "", "account", "", "realm", {}};
  EXPECT_EQ(o.ToString(), "qel:r::account::realm");
  o.Details = {"d1", "d2"};
  EXPECT_EQ(o.ToString(), "qel:r::account::realm:d1:d2");
  o.Realm = "other";  // built from the current fields on each call
  EXPECT_EQ(o.ToString(), "qel:other::account::realm:d1:d2");
}

TEST(ResourceName, GroupsByName) {
  // Groups that matched nothing are listed with an empty text, so a caller can look up each name
  // without testing for it first.
  auto groups = FindStringMatchesByParameter(LongFormQELObject(), "qel:r::svc::res");
  EXPECT_EQ(groups, (std::map<std::string, std::string>{{"realm", "r"},
                                                        {"account", ""},
                                                        {"service", "svc"},
                                                        {"path", ""},
                                                        {"resource", "res"},
                                                        {"details", ""}}));
  EXPECT_TRUE(FindStringMatchesByParameter(LongFormQELObject(), "nothing").empty());
  // This pattern has no anchor, so "ac" is found after the "z". The group x is skipped in that
  // match but must still appear in the map.
  re2::RE2 optional_group("a(?P<x>b)?c");
  EXPECT_EQ(FindStringMatchesByParameter(optional_group, "zac"),
            (std::map<std::string, std::string>{{"x", ""}}));
}

// Five spellings of the same value must all print as the canonical one.
TEST(AccountUuid, ParseForms) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* text :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
        "0f8fad5bd9cb469fa16570867728950e"}) {
    SCOPED_TRACE(text);
    auto u = Uuid::Parse(text);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->String(), canonical);
  }
  // In order: no text, a wrong length, one digit short, an underscore where the first hyphen
  // belongs, a "g" as last digit, and a brace that is never closed. The last has 37 characters, so
  // nothing is stripped and the length check refuses it.
  for (const char* text :
       {"", "not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b_d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
        "{0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Uuid::Parse(text));
  }
}

}  // namespace
}  // namespace ow::iam::iamtypes
