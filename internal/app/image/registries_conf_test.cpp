#include "internal/app/image/registries_conf.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/app/image/oci_puller.h"
#include "tests/support/testing.h"

namespace ow::image {
namespace {

namespace fs = std::filesystem;

class RegistriesConfTest : public ::testing::Test {
 protected:
  std::string Text() const { return ow::testing::ReadFile(path_); }
  // A registry puller that reads the test's file.
  OciPuller NewPuller() const { return OciPuller({.registries_conf = conf_}); }

  ow::testing::TempDir dir_;
  std::string path_ = dir_ / "containers/registries.conf";
  std::shared_ptr<RegistriesConfFile> conf_ = std::make_shared<RegistriesConfFile>(path_);
};

TEST_F(RegistriesConfTest, RegistryURLs) {
  struct Case {
    std::string url;
    bool oci;
    RegistryRecord want;
  } cases[] = {
      {"oci://reg.local:5000?insecure=true", true, {"reg.local:5000", "", "", true, false}},
      {"OCI://Reg.Example.COM/some/path?unqualified-search=1&insecure=",
       true,
       {"Reg.Example.COM", "", "", false, true}},
      {"oci://bob:p%40ss@reg.local?insecure=0&insecure=1",
       true,
       {"reg.local", "bob", "p@ss", false, false}},
      {"oci://bob@reg.local", true, {"reg.local", "bob", "", false, false}},
      {"docker://reg.local", false, {}},
      {"https://reg.local", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RegistryRecord r;
    auto parsed = ParseRegistryURL(c.url, r);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed, c.oci);
    if (!c.oci) continue;
    EXPECT_EQ(r.location, c.want.location);
    EXPECT_EQ(r.username, c.want.username);
    EXPECT_EQ(r.password, c.want.password);
    EXPECT_EQ(r.insecure, c.want.insecure);
    EXPECT_EQ(r.unqualified_search, c.want.unqualified_search);
  }
  struct Bad {
    std::string url, error;
  } bad[] = {
      {"oci://reg.local?insecure=yes",
       "while parsing insecure parameter: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"oci://reg.local?unqualified-search=2",
       "while parsing unqualified-search insecureParam: strconv.ParseBool: parsing \"2\": "
       "invalid syntax"},
      {"oci://bob:secret@reg.local:port",
       "while parsing registry URL oci://bob:xxxxx@reg.local:port: invalid port \":port\" after "
       "host"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.url);
    RegistryRecord r;
    auto parsed = ParseRegistryURL(b.url, r);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), b.error);
  }
}

TEST_F(RegistriesConfTest, MergedIntoTheFileWithoutCredentials) {
  // Nothing configured, no file: nothing is made.
  OciPuller empty = NewPuller();
  ASSERT_TRUE(empty.AddRegistries({}));
  EXPECT_FALSE(fs::exists(dir_ / "containers"));

  fs::create_directories(dir_ / "containers");
  dir_.WriteFile("containers/registries.conf",
                 "unqualified-search-registries = [\"docker.io\"]\n"
                 "[[registry]]\nprefix = \"old.local\"\nlocation = \"old.local\"\n",
                 0600);
  OciPuller p = NewPuller();
  ASSERT_TRUE(p.AddRegistries({"oci://u:topsecret@a.local:5000?unqualified-search=1&insecure=1",
                               "oci://a.local:5000?unqualified-search=true",
                               "oci://old.local?insecure=1", "docker://ignored.local"}));
  EXPECT_EQ(p.Registries().size(), 3u);
  EXPECT_EQ(Text(),
            "unqualified-search-registries = [\"docker.io\", \"a.local:5000\"]\n"
            "\n[[registry]]\nprefix = \"old.local\"\nlocation = \"old.local\"\n"
            "\n[[registry]]\nprefix = \"a.local:5000\"\nlocation = \"a.local:5000\"\n"
            "insecure = true\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Another start converges on the same file.
  OciPuller again = NewPuller();
  ASSERT_TRUE(again.AddRegistries({"oci://a.local:5000?unqualified-search=1&insecure=1"}));
  EXPECT_EQ(Text().find("topsecret"), std::string::npos);
  EXPECT_EQ(Text().find("a.local:5000\", \"a.local:5000"), std::string::npos);

  // A file that does not parse fails the start.
  dir_.WriteFile("containers/registries.conf", "unqualified-search-registries = [\n");
  conf_->DropCache();
  OciPuller broken = NewPuller();
  EXPECT_FALSE(broken.AddRegistries({}));
  EXPECT_FALSE(conf_->ParseReference("x"));
}

TEST_F(RegistriesConfTest, ReferencesResolveUnderTheConfiguration) {
  fs::create_directories(dir_ / "containers");
  dir_.WriteFile("containers/registries.conf",
                 "unqualified-search-registries = [\"search.local:5000\"]\n"
                 "[[registry]]\nprefix = \"from.local\"\nlocation = \"to.local:6000\"\n"
                 "[[registry]]\nprefix = \"from.local/team\"\nlocation = \"team.local\"\n"
                 "[[registry]]\nprefix = \"plain.local\"\ninsecure = true\n"
                 "[[registry]]\nprefix = \"part.local/ab\"\nlocation = \"never.local\"\n");
  conf_->DropCache();
  struct Case {
    std::string text, full;
    bool insecure;
  } cases[] = {
      {"app", "search.local:5000/app:latest", false},
      {"from.local/x/from.local:1", "to.local:6000/x/from.local:1", false},
      {"from.local/team/app:2", "team.local/app:2", false},
      {"plain.local/app", "plain.local/app:latest", true},
      {"part.local/abc/app", "part.local/abc/app:latest", false},
      {"part.local/ab/app", "never.local/app:latest", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = conf_->ParseReference(c.text);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->FullName(), c.full);
    EXPECT_EQ(r->insecure, c.insecure);
  }
}

TEST(OciPuller, SchemesAndTrimming) {
  OciPuller p;
  for (auto [uri, yes] :
       std::initializer_list<std::pair<const char*, bool>>{{"docker://a/b", true},
                                                           {"dockerized", true},
                                                           {"oras://a/b", true},
                                                           {"file:///x", false},
                                                           {"", false},
                                                           {"Docker://a", false}}) {
    EXPECT_EQ(p.IsScheme(uri), yes) << uri;
  }
  EXPECT_EQ(OciPuller::TrimURI("docker://reg:5000/a/b:t"), "reg:5000/a/b:t");
  EXPECT_EQ(OciPuller::TrimURI("docker:reg/a"), "docker:reg/a");
  EXPECT_EQ(OciPuller::TrimURI("oras://reg/a:1"), "reg/a:1");
  EXPECT_EQ(OciPuller::TrimURI("oras:reg/a"), "oras:reg/a");
}

TEST(ExecutionConfig, GoFieldOrderAndEscaping) {
  auto j = ExecutionConfigJSON(
      R"({"config":{"Cmd":["sh"],"Env":[],"Labels":{"b":"<2>","a":"1"},"User":"","Volumes":{"/data":{}},"ArgsEscaped":true}})");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(*j, R"({"Cmd":["sh"],"Volumes":{"/data":{}},"Labels":{"a":"1","b":"\u003c2\u003e"}})");
  auto none = ExecutionConfigJSON(R"({"architecture":"amd64"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "{}");
  EXPECT_FALSE(ExecutionConfigJSON("not json"));
}

}  // namespace
}  // namespace ow::image
