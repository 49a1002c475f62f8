#include "lib/registry/registry.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/test_registry.h"
#include "tests/support/testing.h"

namespace ow::lib::registry {
namespace {

using namespace std::chrono_literals;

TEST(Reference, Parse) {
  struct Case {
    std::string text, registry, repository, tag, digest, full;
  } cases[] = {
      {"alpine", "docker.io", "library/alpine", "latest", "", "docker.io/library/alpine:latest"},
      {"user/app:1.0", "docker.io", "user/app", "1.0", "", "docker.io/user/app:1.0"},
      {"127.0.0.1:5000/a/b:v2", "127.0.0.1:5000", "a/b", "v2", "", "127.0.0.1:5000/a/b:v2"},
      {"localhost/x", "localhost", "x", "latest", "", "localhost/x:latest"},
      {"reg.example.com/x@sha256:" + std::string(64, 'a'), "reg.example.com", "x", "",
       "sha256:" + std::string(64, 'a'), "reg.example.com/x@sha256:" + std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Reference::Parse(c.text);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->registry, c.registry);
    EXPECT_EQ(r->repository, c.repository);
    EXPECT_EQ(r->tag, c.tag);
    EXPECT_EQ(r->digest, c.digest);
    EXPECT_EQ(r->FullName(), c.full);
  }
  for (const char* bad : {"", "UPPER/case", "x:", "x@nodigest", "--option"}) {
    EXPECT_FALSE(Reference::Parse(bad)) << bad;
  }
  auto other = Reference::Parse("app", "mirror.local:5000");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->FullName(), "mirror.local:5000/app:latest");
  for (auto [host, insecure] :
       std::initializer_list<std::pair<const char*, bool>>{{"localhost:5000", true},
                                                           {"127.0.0.1", true},
                                                           {"[::1]:5000", true},
                                                           {"10.0.0.1:5000", false},
                                                           {"example.com", false}}) {
    Reference r{.registry = host};
    EXPECT_EQ(r.IsInsecure(), insecure) << host;
  }
}

TEST(Client, ManifestsAndBlobsWithBasicAuth) {
  testing::TestRegistry reg({.basic_auth = std::make_pair("alice", "s3cret")});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  const testing::Blob config{"application/vnd.oci.image.config.v1+json", R"({"config":{}})"};
  const testing::Blob layer{"application/vnd.oci.image.layer.v1.tar",
                            testing::MakeTar({{.name = "hello", .content = "hi\n"}})};
  const std::string manifest =
      reg.PushImage("team/app", "v1", config, {layer}, std::string(kOciManifest));
  ASSERT_FALSE(manifest.empty());
  auto ref = Reference::Parse(reg.Address() + "/team/app:v1");
  ASSERT_TRUE(ref);

  Client client(ClientOptions{.basic = BasicAuth{"alice", "s3cret"}});
  const auto& ctx = *Context::Background();
  auto head = client.HeadManifest(ctx, *ref);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->media_type, kOciManifest);
  EXPECT_EQ(head->digest, testing::DigestOf(manifest));
  auto got = client.GetManifest(ctx, *ref);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, manifest);
  std::string data;
  auto n = client.GetBlob(ctx, *ref, layer.Digest(), [&](std::string_view chunk) -> Result<> {
    data.append(chunk);
    return {};
  });
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(data, layer.data);

  Client wrong(ClientOptions{.basic = BasicAuth{"alice", "wrong"}});
  auto refused = wrong.HeadManifest(ctx, *ref);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("status 401"), std::string::npos) << refused.error().Text();
  Client anonymous(ClientOptions{});
  EXPECT_FALSE(anonymous.GetManifest(ctx, *ref));
  auto missing = client.GetManifest(ctx, *ref, "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("status 404"), std::string::npos) << missing.error().Text();
}

TEST(Client, SilentRegistryFailsWithinTheLowSpeedTime) {
  // A listener that never accepts: the connection completes in the kernel, no answer comes.
  testing::ReservedPort reserved;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = testing::LoopbackAddress(reserved.Port());
  ASSERT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd.Get(), 16), 0);
  auto ref = Reference::Parse("127.0.0.1:" + std::to_string(reserved.Port()) + "/x:1");
  ASSERT_TRUE(ref);
  Client client(ClientOptions{.connect_timeout_seconds = 2, .low_speed_seconds = 2});
  const auto start = std::chrono::steady_clock::now();
  auto r = client.HeadManifest(*Context::Background(), *ref);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_LT(took, 30s) << r.error().Text();

  // A cancelled call ends at once.
  auto [ctx, cancel] = Context::Background()->WithCancel();
  cancel();
  auto c = client.HeadManifest(*ctx, *ref);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context canceled");
}

}  // namespace
}  // namespace ow::lib::registry
