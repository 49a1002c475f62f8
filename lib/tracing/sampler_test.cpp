/*
 * Checks the samplers through their public factories, with trace ids chosen to fall on a known
 * side of the probability boundary. The remote sampler runs against StrategyServer, a small
 * loopback HTTP server whose answer the test changes while the sampler polls it. Since polling
 * happens on another thread, the test waits for a visible effect or a request count before it
 * checks the outcome.
 */
#include "lib/tracing/sampler.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace ow::lib::tracing {
namespace {

using namespace std::chrono_literals;

std::vector<Tag> Tags(std::string_view type, TagValue param) {
  return {{"sampler.type", TagValue(type)}, {"sampler.param", std::move(param)}};
}

TEST(SamplerTest, Const) {
  auto yes = NewConstSampler(true);
  auto d = yes->IsSampled({0, 5}, "op");
  EXPECT_TRUE(d.sampled);
  EXPECT_EQ(d.tags, Tags("const", true));
  auto no = NewConstSampler(false);
  d = no->IsSampled({0, 5}, "op");
  EXPECT_FALSE(d.sampled);
  EXPECT_EQ(d.tags, Tags("const", false));
}

TEST(SamplerTest, ProbabilisticComparesTraceIdWithBoundary) {
  auto half = NewProbabilisticSampler(0.5);
  ASSERT_TRUE(half);
  struct Case {
    uint64_t low;
    bool sampled;
  };
  // Rate 0.5 puts the boundary at 2^62 = 0x4000000000000000, which is itself sampled; one more is
  // not.
  const Case cases[] = {
      {1, true},
      {0x4000000000000000, true},
      {0x4000000000000001, false},
      {0x7fffffffffffffff, false},
      {0x8000000000000001, true},  // the top bit is not looked at
  };
  for (const auto& c : cases) {
    auto d = (*half)->IsSampled({0, c.low}, "op");
    EXPECT_EQ(d.sampled, c.sampled) << std::hex << c.low;
    EXPECT_EQ(d.tags, Tags("probabilistic", 0.5));
  }
  auto all = NewProbabilisticSampler(1.0);
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)->IsSampled({0, 0x7fffffffffffffff}, "op").sampled);
  auto none = NewProbabilisticSampler(0.0);
  ASSERT_TRUE(none);
  // The id must not be 0 here: with rate 0 the boundary is 0, and an id of 0 would still meet it.
  EXPECT_FALSE((*none)->IsSampled({0, 1}, "op").sampled);

  auto bad = NewProbabilisticSampler(1.5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Sampling Rate must be between 0.0 and 1.0, received 1.500000");
}

TEST(SamplerTest, RateLimitingAllowsBurstThenRefuses) {
  // At 2 per second the balance starts at 2, so two traces pass at once. A third needs half a
  // second of refill, far longer than these calls normally take.
  auto s = NewRateLimitingSampler(2);
  EXPECT_TRUE(s->IsSampled({0, 1}, "op").sampled);
  EXPECT_TRUE(s->IsSampled({0, 1}, "op").sampled);
  auto d = s->IsSampled({0, 1}, "op");
  EXPECT_FALSE(d.sampled);
  EXPECT_EQ(d.tags, Tags("ratelimiting", 2.0));
}

TEST(SamplerTest, RateLimiterRefills) {
  // The first call empties the balance of 1. One credit comes back after 1 ms, so the retried call
  // passes soon.
  RateLimiter limiter(1000, 1);
  EXPECT_TRUE(limiter.CheckCredit(1));
  EXPECT_TRUE(::ow::testing::Eventually([&] { return limiter.CheckCredit(1); }, 10s, 0ms));
}

SamplerConfig Config(std::string type, double param) {
  SamplerConfig c;
  c.type = std::move(type);
  c.param = param;
  return c;
}

TEST(SamplerTest, NewSamplerByType) {
  struct Case {
    std::string type;
    double param;
    std::string tag_type;
  };
  const Case cases[] = {
      {"const", 1, "const"},
      {"CONST", 1, "const"},
      {"probabilistic", 1, "probabilistic"},
      {"rateLimiting", 5, "ratelimiting"},
      {"ratelimiting", 5, "ratelimiting"},
  };
  for (const auto& c : cases) {
    auto s = NewSampler(Config(c.type, c.param), "svc");
    ASSERT_TRUE(s) << c.type << ": " << s.error().Text();
    auto d = (*s)->IsSampled({0, 1}, "op");
    EXPECT_TRUE(d.sampled) << c.type;
    ASSERT_FALSE(d.tags.empty());
    EXPECT_EQ(d.tags[0].value, TagValue(c.tag_type)) << c.type;
  }
}

TEST(SamplerTest, NewSamplerRejects) {
  auto unknown = NewSampler(Config("bogus", 0), "svc");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown sampler type (bogus)");
  for (std::string type : {"probabilistic", "remote", ""}) {
    auto bad = NewSampler(Config(type, 1.5), "svc");
    ASSERT_FALSE(bad) << type;
    EXPECT_EQ(bad.error().Text(),
              "invalid Param for probabilistic sampler; expecting value between 0 and 1, "
              "received 1.5");
  }
}

// Serves one fixed answer (changeable) to every request and records the request lines.
class StrategyServer {
 public:
  // addr starts zeroed, so bind gets port 0 and the system picks a free port, which getsockname
  // reads back for Url. The thread starts last, when the socket is already listening.
  StrategyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The thread is joined before the socket closes, so Serve cannot poll a closed or reused
  // descriptor.
  ~StrategyServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sampling"; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int Requests() const { return requests_.load(); }
  std::string LastRequestLine() const {
    std::lock_guard lock(mu_);
    return last_request_line_;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop request goes unnoticed while no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[1024];
      // A request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers; a client that stalls for 2 s or closes ends the loop.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string response;
      {
        // One lock covers status and body, so a response never mixes two Answer calls.
        std::lock_guard lock(mu_);
        last_request_line_ = request.substr(0, request.find("\r\n"));
        response = "HTTP/1.1 " + std::to_string(status_) +
                   " X\r\nContent-Length: " + std::to_string(body_.size()) +
                   "\r\nConnection: close\r\n\r\n" + body_;
      }
      (void)!::write(conn, response.data(), response.size());
      ::close(conn);
      // Counted after the connection is closed, so a test that sees the new count knows that
      // exchange is over.
      requests_.fetch_add(1);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  int status_ = 500;
  std::string body_;
  std::string last_request_line_;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

TEST(RemoteSamplerTest, AppliesStrategiesFromTheSamplingServer) {
  // Declared before the sampler, so it is destroyed after it and outlives the polling.
  StrategyServer server;
  server.Answer(500, "unavailable");
  SamplerConfig config = Config("remote", 0);
  config.sampling_server_url = server.Url();
  config.refresh_interval = 5ms;
  auto made = NewSampler(config, "my svc/1");
  ASSERT_TRUE(made) << made.error().Text();
  Sampler& sampler = **made;
  const TraceID id{0, 5};

  // Until a strategy arrives: probabilistic with the configured param; failures keep it.
  EXPECT_EQ(sampler.IsSampled(id, "op").tags, Tags("probabilistic", 0.0));
  // The sampler makes one request at a time, so a second request shows that the first failure has
  // been handled.
  ASSERT_TRUE(::ow::testing::Eventually([&] { return server.Requests() >= 2; }));
  EXPECT_FALSE(sampler.IsSampled(id, "op").sampled);
  EXPECT_EQ(server.LastRequestLine(), "GET /sampling?service=my+svc%2F1 HTTP/1.1");

  server.Answer(200, "not json");
  int seen = server.Requests();
  // One request in progress may still carry the old answer; the second one counted was answered
  // from the new one.
  ASSERT_TRUE(::ow::testing::Eventually([&] { return server.Requests() >= seen + 2; }));
  EXPECT_FALSE(sampler.IsSampled(id, "op").sampled);

  server.Answer(200,
                R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})");
  ASSERT_TRUE(::ow::testing::Eventually([&] { return sampler.IsSampled(id, "op").sampled; }));
  EXPECT_EQ(sampler.IsSampled(id, "op").tags, Tags("probabilistic", 1.0));

  server.Answer(200, R"({"strategyType":1,"rateLimitingSampling":{"maxTracesPerSecond":3}})");
  // Looks at the tag and not at the decision, because repeated checks may spend the balance of 3,
  // and a refusal carries the tags too.
  ASSERT_TRUE(::ow::testing::Eventually([&] {
    auto d = sampler.IsSampled(id, "op");
    return !d.tags.empty() && d.tags[0].value == TagValue("ratelimiting");
  }));

  server.Answer(200, R"({"strategyType":0,"operationSampling":{
      "defaultSamplingProbability":0,"defaultLowerBoundTracesPerSecond":0,
      "perOperationStrategies":[
        {"operation":"op-a","probabilisticSampling":{"samplingRate":1}}]}})");
  ASSERT_TRUE(::ow::testing::Eventually([&] {
    auto d = sampler.IsSampled(id, "op-a");
    return d.sampled && d.tags == Tags("probabilistic", 1.0);
  }));
  // Each refresh drops the samplers of operations not in the list, so op-b could get a new credit
  // if polling went on.
  sampler.Close();  // no more updates from here on
  // Other operations: the default probability (0), but the lower bound admits one trace.
  auto first = sampler.IsSampled(id, "op-b");
  EXPECT_TRUE(first.sampled);
  EXPECT_EQ(first.tags, Tags("lowerbound", 0.0));
  // Lower bound 0 gives a cap of 1 and no refill, so the first trace spent the only credit.
  EXPECT_FALSE(sampler.IsSampled(id, "op-b").sampled);
  sampler.Close();
}

}  // namespace
}  // namespace ow::lib::tracing
