/*
 * Runs the registry client against small HTTP servers on loopback, and checks reference parsing,
 * text cutting and the stall watch with no server at all. A typical client test builds the answer
 * a server will give, parses a reference to that server's address and port, calls the client, then
 * looks at the result or error text and sometimes at what the server received. Loopback matters
 * here: IsInsecure() holds for such a host, so the client may fall back to plain HTTP, which is
 * what the hand-written answers speak. The stall watch gets its times as arguments, so twenty
 * seconds of transfer are simulated without waiting.
 */
#include "lib/registry/registry.h"

#include "lib/registry/answers.h"
#include "lib/registry/stall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/test_registry.h"
#include "tests/support/testing.h"

namespace ow::lib::registry {
namespace {

using namespace std::chrono_literals;

// Goes from accepted texts to refused ones, then to default registries and the insecure rule. A
// failed parse in the first table stops the test, since the fields could not be read.
TEST(Reference, Parse) {
  // Without a tag or digest the tag becomes "latest"; with a digest the tag stays empty.
  // "user/app" shows that a first component with no "." or ":" is part of the path, while
  // "localhost/x" keeps "x" as it is because "library/" belongs to the default registry alone.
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
  // Tags, digests and registries end up in request URLs: only their grammar passes.
  const std::string hex(64, 'a');
  // Each text breaks one part of the grammar. The tag of 129 characters is one over the longest
  // allowed, and the valid 64-digit digest followed by "/../../y" or "#" shows that the whole rest
  // must match, not just its start.
  for (const std::string& bad : {std::string(""),
                                 std::string("UPPER/case"),
                                 std::string("x:"),
                                 std::string("x@nodigest"),
                                 std::string("--option"),
                                 std::string("x:v1?query"),
                                 std::string("x:-dash"),
                                 std::string("x:") + std::string(129, 'a'),
                                 std::string("x@sha256:zz"),
                                 "x@sha256:" + hex + "/../../y",
                                 "x@sha256:" + hex + "#",
                                 "x@1sha:" + hex,
                                 std::string("a.b#frag/x"),
                                 std::string("a.b?q=1/x"),
                                 std::string("user@a.b/x"),
                                 std::string("a..b/x"),
                                 std::string("a.b:/x"),
                                 std::string("a.b:5x/x"),
                                 std::string("[]/x"),
                                 std::string("[zz]/x")}) {
    EXPECT_FALSE(Reference::Parse(bad)) << bad;
  }
  // A default registry that would not read back as a host from the full name.
  for (const char* registry : {"Registry", "myregistry"}) {
    // "myregistry" has no "." or ":", so the full name "myregistry/x:latest" would parse back as
    // the path "myregistry/x" on docker.io, a different image. Parse refuses such a default
    // instead of returning a reference that changes meaning when written out.
    EXPECT_FALSE(Reference::Parse("x", registry)) << registry;
  }
  // The other side of the refusals above: upper case, "_", "." and "-" are fine inside a tag, a
  // sha512 digest takes 128 hex digits (the 64 twice), and a bracketed IPv6 host may carry a port.
  for (const std::string& good :
       {std::string("x:V1.0_rc-2"), "x@sha512:" + hex + hex, std::string("[::1]:5000/x"),
        std::string("my-reg.example.com:443/a/b:1")}) {
    EXPECT_TRUE(Reference::Parse(good)) << good;
  }
  // A single name on a registry other than docker.io gets no "library/" in front: "app" stays
  // "app".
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

// One image is pushed, then read by clients that differ only in their credentials, so a refusal
// can be put down to the credentials and not to the image.
TEST(Client, ManifestsAndBlobsWithBasicAuth) {
  testing::TestRegistry reg({.basic_auth = std::make_pair("alice", "s3cret")});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  const testing::Blob config{"application/vnd.oci.image.config.v1+json", R"({"config":{}})"};
  const testing::Blob layer{"application/vnd.oci.image.layer.v1.tar",
                            testing::MakeTar({{.name = "hello", .content = "hi\n"}})};
  // The returned text is the reference for the checks below. A digest covers exact bytes, so the
  // client must hand the manifest on unchanged; parsing and rewriting the JSON would break both
  // the digest and the body comparison.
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
  // The sink may be called many times, and the view is only used during the call, so each chunk is
  // copied into `data` before returning. How the blob is split into chunks is not checked, only
  // the joined bytes.
  auto n = client.GetBlob(ctx, *ref, layer.Digest(), [&](std::string_view chunk) -> Result<> {
    data.append(chunk);
    return {};
  });
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(data, layer.data);

  // A wrong password must surface as the registry's own status, so that a user can tell bad
  // credentials from a missing image.
  Client wrong(ClientOptions{.basic = BasicAuth{"alice", "wrong"}});
  auto refused = wrong.HeadManifest(ctx, *ref);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("status 401"), std::string::npos) << refused.error().Text();
  Client anonymous(ClientOptions{});
  EXPECT_FALSE(anonymous.GetManifest(ctx, *ref));
  // The identifier passed here overrides the reference's tag "v1". The credentials are right, so
  // the failure is 404 and not 401.
  auto missing = client.GetManifest(ctx, *ref, "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("status 404"), std::string::npos) << missing.error().Text();
}

// Answers each connection's one request with `response`, keeping what it received.
class OneShotServer {
 public:
  // The handler runs on the server's thread and captures `this`, so the object has to stay where
  // it was built; the mutex member already rules out copying and moving. It takes the lock because
  // the test may read the requests meanwhile.
  explicit OneShotServer(std::string response)
      : response_(std::move(response)), server_([this](const std::string& req) {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
          return response_;
        }) {}
  int Port() const { return server_.Port(); }
  // Returns a copy made under the lock, so the caller can look through it while the server thread
  // goes on appending.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Initialized before `server_`, whose handler returns it, so an early connection finds it ready.
  // It is not changed afterwards.
  std::string response_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Last: its thread ends before what it uses goes.
  testing::OneRequestServer server_;
};

TEST(Client, RedirectsToAnotherHostCarryNoCredentials) {
  const std::string payload = "blob bytes";
  OneShotServer storage("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) +
                        "\r\nConnection: close\r\n\r\n" + payload);
  OneShotServer registry("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://localhost:" +
                         std::to_string(storage.Port()) +
                         "/data?sig=1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto ref = Reference::Parse("127.0.0.1:" + std::to_string(registry.Port()) + "/a/b:1");
  ASSERT_TRUE(ref);
  Client client(ClientOptions{.basic = BasicAuth{"alice", "s3cret"}});
  std::string got;
  auto n = client.GetBlob(*Context::Background(), *ref, testing::DigestOf(payload),
                          [&](std::string_view chunk) -> Result<> {
                            got.append(chunk);
                            return {};
                          });
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(got, payload);
  // Looks at the last request and not at the count, since the client tries HTTPS on a loopback
  // host before plain HTTP and that attempt may leave a trace of its own.
  ASSERT_FALSE(registry.Requests().empty());
  EXPECT_NE(registry.Requests().back().find("Authorization: Basic "), std::string::npos);
  // The redirect names an http URL outright, so exactly one request is expected. Its query must
  // survive the redirect, as signed storage URLs depend on it.
  ASSERT_EQ(storage.Requests().size(), 1u);
  EXPECT_TRUE(storage.Requests()[0].starts_with("GET /data?sig=1 HTTP/1.1\r\n"))
      << storage.Requests()[0];
  EXPECT_EQ(storage.Requests()[0].find("Authorization"), std::string::npos)
      << storage.Requests()[0];

  // A blob whose bytes do not match its digest is refused after the last byte.
  auto bad = client.GetBlob(*Context::Background(), *ref, "sha256:" + std::string(64, '0'),
                            [](std::string_view) -> Result<> { return {}; });
  // Both servers give the same answers again, so the bytes are those fetched above and only the
  // expected digest differs. The error has to quote the digest of what really came.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find(" has digest " + testing::DigestOf(payload)), std::string::npos)
      << bad.error().Text();
}

// Answers from a registry (and its token server) whose values would name a file, a URL or a
// request header: each is refused with a clear error before it is used.
TEST(Client, AnswersThatWouldNameAPathAURLOrAHeaderAreRefused) {
  const std::string manifest = R"({"schemaVersion":2})";
  const std::string hex(64, 'a');
  // Content-Length is computed from the body, so the framing is right and only the value under
  // test is odd. Each header passed in must end with its own CRLF, because the pieces are simply
  // joined.
  auto answer = [](const std::string& status, const std::string& headers,
                   const std::string& body = "") {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  };
  auto head = [](Client& c, const Reference& r) {
    return c.HeadManifest(*Context::Background(), r);
  };
  // Needed for the case where the header's digest is well formed but does not belong to the body:
  // HEAD brings no body to compare with.
  auto get = [](Client& c, const Reference& r) { return c.GetManifest(*Context::Background(), r); };
  // The token bodies are raw strings, so "\r\n" in them is a JSON escape. It turns into a real
  // line break only once the client has parsed the JSON, which is why the token must be checked
  // after parsing.
  struct Case {
    std::string name;
    std::string token_answer;     // of a token server the challenge names; "" for none
    std::string registry_answer;  // "@token" stands for the token server's address
    std::function<Result<Manifest>(Client&, const Reference&)> call;
    std::string error;
  } cases[] = {
      {"absolute digest header", "",
       answer("200 OK", "Content-Type: " + std::string(kOciManifest) +
                            "\r\nDocker-Content-Digest: /etc/orbweave/victim\r\n"),
       head, R"(registry reported digest "/etc/orbweave/victim", not "sha256:" and 64)"},
      {"relative digest header", "",
       answer("200 OK", "Content-Type: " + std::string(kOciManifest) +
                            "\r\nDocker-Content-Digest: sha256:../../../../tmp/x\r\n"),
       head, R"(registry reported digest "sha256:../../../../tmp/x")"},
      {"digest header with a path after it", "",
       answer("200 OK", "Docker-Content-Digest: sha256:" + hex + "/../x\r\n"), head,
       "registry reported digest \"sha256:" + hex + "/../x\""},
      {"digest header that is not the body's", "",
       answer("200 OK", "Docker-Content-Digest: sha256:" + hex + "\r\n", manifest), get,
       "has digest " + testing::DigestOf(manifest) + ", the registry reported \"sha256:" + hex +
           "\""},
      {"redirect to a file", "",
       answer("307 Temporary Redirect", "Location: file:///etc/shadow\r\n"), get,
       R"(redirect to "file:///etc/shadow" is not an http or https URL)"},
      {"redirect with user information", "",
       answer("307 Temporary Redirect", "Location: http://127.0.0.1@evil.example/x\r\n"), get,
       "holds user information"},
      {"challenge realm that is a file", "",
       answer("401 Unauthorized", "WWW-Authenticate: Bearer realm=\"file:///etc/passwd\"\r\n"),
       head, R"(bearer challenge realm "file:///etc/passwd" is not an http or https URL)"},
      {"token with a line break",
       answer("200 OK", "Content-Type: application/json\r\n", R"({"token":"t\r\nX-Injected: 1"})"),
       answer("401 Unauthorized", "WWW-Authenticate: Bearer realm=\"http://@token/t\"\r\n"), head,
       "token response: the token holds a blank, a control or a non-ASCII character"},
      {"token response with a number out of range",
       answer("200 OK", "Content-Type: application/json\r\n", R"({"token":1e999})"),
       answer("401 Unauthorized", "WWW-Authenticate: Bearer realm=\"http://@token/t\"\r\n"), head,
       "token response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the `if` so that the token server lives until the client call is over; most
    // cases leave it empty.
    std::optional<OneShotServer> token;
    std::string registry_answer = c.registry_answer;
    if (!c.token_answer.empty()) {
      token.emplace(c.token_answer);
      const std::string address = "127.0.0.1:" + std::to_string(token->Port());
      registry_answer.replace(registry_answer.find("@token"), 6, address);
    }
    OneShotServer server(registry_answer);
    auto ref = Reference::Parse("127.0.0.1:" + std::to_string(server.Port()) + "/a/b:1");
    ASSERT_TRUE(ref);
    Client client(ClientOptions{});
    auto r = c.call(client, *ref);
    ASSERT_FALSE(r) << r->digest;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

// A blob answer longer than the size its manifest declares is refused as soon as it passes
// that size: nothing past it reaches the sink.
TEST(Client, ABlobLongerThanItsDeclaredSizeIsRefusedAtTheSize) {
  // The digest passed below is that of these 1024 bytes alone. The refusal must therefore come
  // from the size: cutting the answer at 1024 would leave a matching digest and hide the 8 MiB
  // that follow.
  const std::string declared(1024, 'x');
  const std::string sent = declared + std::string(8 << 20, 'y');
  OneShotServer registry("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sent.size()) +
                         "\r\nConnection: close\r\n\r\n" + sent);
  auto ref = Reference::Parse("127.0.0.1:" + std::to_string(registry.Port()) + "/a/b:1");
  ASSERT_TRUE(ref);
  Client client(ClientOptions{});
  std::size_t got = 0;
  auto n = client.GetBlob(
      *Context::Background(), *ref, testing::DigestOf(declared),
      [&](std::string_view chunk) -> Result<> {
        got += chunk.size();
        return {};
      },
      static_cast<std::int64_t>(declared.size()));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Text().find("is longer than its declared size of 1024 bytes"),
            std::string::npos)
      << n.error().Text();
  // Only an upper bound, because a chunk that crosses the limit may be withheld whole, leaving the
  // sink with fewer than 1024 bytes.
  EXPECT_LE(got, declared.size());
}

// A registry's texts of any length reach an error cut short: a Bearer challenge whose realm is
// 60 KB long gives an error of a few hundred bytes that still says what failed.
TEST(Client, LongTextsOfARegistryAreCutInErrors) {
  // Captured by reference and filled in below, since it holds the server's own address, known only
  // once the server exists. It must be set before the client sends anything.
  std::string realm;
  // One server plays both parts: its 401 to the manifest request sends the client to the realm,
  // which is this server again, and the second 401 makes the token request fail.
  testing::OneRequestServer server([&](const std::string&) {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=\"" + realm +
           "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  realm = "http://" + server.Address() + "/token?pad=" + std::string(60 << 10, 'a');
  auto ref = Reference::Parse(server.Address() + "/a/b:1");
  ASSERT_TRUE(ref);
  Client client(ClientOptions{});
  auto r = client.HeadManifest(*Context::Background(), *ref);
  ASSERT_FALSE(r);
  const std::string& text = r.error().Text();
  // The limit applies to the quoted text; twice that leaves room for the words around it, yet is
  // far below the realm's 61440 characters of padding.
  EXPECT_LT(text.size(), 2 * kOutsideTextLimit) << text.size();
  EXPECT_TRUE(text.starts_with("token request to http://" + server.Address() + "/token?pad=aaa"))
      << text;
  EXPECT_NE(text.find(" bytes cut]"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("failed with status 401: ")) << text;
}

// The limit is split between the two ends, and an end that would fall inside a character gives it
// up whole. In the last case the text has 30 bytes and 4 at each end would halve an "é", so 3 are
// kept on each side and 24 are cut.
TEST(Client, CutTextKeepsBothEndsAndWholeCharacters) {
  EXPECT_EQ(CutText("short", 16), "short");
  // 20 bytes with a limit of 8 keep 4 and 4, so 12 are cut. The marker is not counted in the
  // limit.
  EXPECT_EQ(CutText("0123456789abcdefghij", 8), "0123[12 bytes cut]ghij");
  // "é" is two bytes: neither end splits it.
  EXPECT_EQ(CutText("abc\xc3\xa9" + std::string(20, '-') + "\xc3\xa9xyz", 8),
            "abc[24 bytes cut]xyz");
}

// The stall watch on a clock of the test's own: a transfer slow from its first byte, fast and
// then slow, or fast and then silent ends within the stall time and one step of its first slow
// second; one that keeps the rate never does.
TEST(StallWatch, EndsWithinTheStallTimeOfTheFirstSlowSecond) {
  using Clock = StallWatch::Clock;
  struct Case {
    const char* name;
    std::uint64_t fast;           // bytes by 0.5 s
    std::uint64_t after_per_sec;  // then, a second
    double slow_from;             // s; < 0: never slow
    const char* text;
  } cases[] = {
      {"slow from the first byte", 0, 1, 0,
       "stalled: under 1024 bytes a second came from the registry for 3s"},
      {"fast, then slow", 200000, 1, 0.5,
       "stalled: under 1024 bytes a second came from the registry for 3s"},
      {"fast, then silence", 200000, 0, 0.5, "no data from the registry for 3s"},
      {"steady at twice the rate", 0, 2048, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallWatch watch(3s, 1024);
    const auto start = Clock::now();
    std::optional<std::string> why;
    double at = 0;
    // `at` steps once more after the observation that sets `why`, so it ends 0.05 s past the
    // moment of the stall; the upper bound below allows for that.
    for (; at <= 20 && !why; at += 0.05) {
      const double slow = std::max(0.0, at - 0.5);
      // A running total, not a rate: at 2.5 s the steady case has 2 * 2048 = 4096 bytes. The fast
      // cases jump by 200000 at 0.5 s, enough to hold an average over the whole transfer above
      // 1024 a second for about 195 s, so only a sliding window can notice the stall in time.
      const std::uint64_t bytes =
          (at >= 0.5 ? c.fast : 0) + static_cast<std::uint64_t>(slow * c.after_per_sec);
      why = watch.Observe(
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)),
          bytes, bytes);
    }
    // The steady case has to run through all 20 simulated seconds unreported; there is no text or
    // time to compare.
    if (c.slow_from < 0) {
      EXPECT_FALSE(why) << *why;
      continue;
    }
    ASSERT_TRUE(why);
    EXPECT_EQ(*why, c.text);
    // For a slow start at 0.5 s this accepts 3.49 to 3.7 s. The 0.01 absorbs rounding from adding
    // 0.05 repeatedly.
    EXPECT_GE(at, c.slow_from + 3.0 - 0.01);
    EXPECT_LE(at, c.slow_from + 3.0 + 0.2);
  }
}

TEST(Client, SilentRegistryFailsWithinTheLowSpeedTime) {
  // A listener that never accepts: the connection completes in the kernel, no answer comes.
  testing::ReservedPort reserved;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // Has to come before `bind`, which is where the kernel checks whether the address is in use.
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = testing::LoopbackAddress(reserved.Port());
  ASSERT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing is ever accepted, so connections stay in the queue; the backlog leaves room for the
  // several the client may open while trying HTTPS and then HTTP.
  ASSERT_EQ(listen(fd.Get(), 16), 0);
  auto ref = Reference::Parse("127.0.0.1:" + std::to_string(reserved.Port()) + "/x:1");
  ASSERT_TRUE(ref);
  // Two seconds each instead of the defaults of 30 and 60, to keep the test short.
  Client client(ClientOptions{.connect_timeout_seconds = 2, .low_speed_seconds = 2});
  const auto start = std::chrono::steady_clock::now();
  auto r = client.HeadManifest(*Context::Background(), *ref);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // Loose enough for more than one attempt to run into its limit on a slow machine, yet under the
  // default low-speed time of 60 s, so the option given must have taken effect.
  EXPECT_LT(took, 30s) << r.error().Text();

  // A cancelled call ends at once.
  auto [ctx, cancel] = Context::Background()->WithCancel();
  // Cancelled before the call, against the same silent listener. The exact text shows that the
  // cancellation is reported and not a stall or a connection error.
  cancel();
  auto c = client.HeadManifest(*ctx, *ref);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context canceled");
}

}  // namespace
}  // namespace ow::lib::registry
