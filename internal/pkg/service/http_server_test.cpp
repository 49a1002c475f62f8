#include "internal/pkg/service/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/accept_errors.h"
#include "lib/base/unique_fd.h"
#include "tests/support/testing.h"

namespace ow::service {
namespace {

using namespace std::chrono_literals;
using ow::testing::Eventually;

// A listener on 127.0.0.1 with a free port, as the agent makes them (no SO_REUSEPORT).
UniqueFd Listen(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return UniqueFd();
  if (::listen(fd.Get(), 16) != 0) return UniqueFd();
  socklen_t len = sizeof(addr);
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return UniqueFd();
  // A broken server fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one response framed by Content-Length; none when the connection ends first.
std::optional<Reply> ReadReply(int fd) {
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  Reply reply;
  const std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return std::nullopt;
  reply.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    reply.headers[Lower(line.substr(0, colon))] = line.substr(v);
  }
  const size_t length = std::stoul(reply.headers["content-length"]);
  reply.body = data.substr(head_end + 4);
  while (reply.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    reply.body.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// True when the server has closed the connection (end of stream or reset).
bool PeerClosed(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Runs Serve/ServeConnections on a thread of its own and keeps its result.
class ServeTask {
 public:
  template <class F>
  explicit ServeTask(F serve) : result_(std::async(std::launch::async, std::move(serve))) {}
  Result<void> Wait() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    return result_.get();
  }

 private:
  std::future<Result<void>> result_;
};

void ExpectClosed(const Result<void>& r) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrServerClosed));
  EXPECT_EQ(r.error().Text(), "http: Server closed");
}

// Holds handlers until it is opened; opening twice is harmless.
class Gate {
 public:
  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  std::shared_future<void> Future() const { return future_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

// Declared after the server: should a check end the test early, the held handlers are let go
// before the server's stop waits for them.
class OpenOnExit {
 public:
  explicit OpenOnExit(std::initializer_list<Gate*> gates) : gates_(gates) {}
  ~OpenOnExit() {
    for (Gate* g : gates_) g->Open();
  }

 private:
  std::vector<Gate*> gates_;
};

// A route that tells it was entered and answers "done" once `released` is ready.
HttpHandler SlowRoute(std::atomic<bool>& entered, std::shared_future<void> released) {
  return [&entered, released](const HttpRequest&) {
    entered = true;
    released.wait();
    HttpResponse r;
    r.body = "done";
    return r;
  };
}

HttpResponse Echo(const HttpRequest& req) {
  HttpResponse r;
  r.status = 201;
  r.content_type = "application/x-test";
  r.headers = {{"X-Reply", "yes"}};
  r.body = req.method + " " + req.path + "\n";
  for (size_t i = 0; i < req.query.size(); ++i) {
    if (i > 0) r.body += "&";
    r.body += req.query[i].first + "=" + req.query[i].second;
  }
  r.body += "\n";
  auto it = req.headers.find("x-test");
  r.body += it == req.headers.end() ? "-" : it->second;
  r.body += "\n";
  r.body += req.context != nullptr && !req.context->Done() ? "live" : "no context";
  return r;
}

TEST(HttpServer, ServesTheRouterOnAListener) {
  HttpRouter router;
  router.Handle("/echo", Echo);
  int port = 0;
  UniqueFd listener = Listen(&port);
  ASSERT_GE(listener.Get(), 0);
  HttpServer server(router);
  ServeTask task([&] { return server.Serve(listener.Get()); });

  UniqueFd client = Connect(port);
  ASSERT_GE(client.Get(), 0);
  ASSERT_TRUE(SendAll(client.Get(),
                      "GET /echo?a=1&b=x%20y&a=3&c&d=p+q&e= HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "X-Test: one\r\nx-test: two\r\n\r\n"));
  auto reply = ReadReply(client.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->headers["content-type"], "application/x-test");
  EXPECT_EQ(reply->headers["x-reply"], "yes");
  EXPECT_EQ(reply->body, "GET /echo\na=1&b=x y&a=3&c=&d=p q&e=\none, two\nlive");

  // The same connection carries on; a body nobody reads is consumed.
  ASSERT_TRUE(SendAll(client.Get(),
                      "POST /missing?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n"
                      "hello"));
  reply = ReadReply(client.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "404 page not found\n");
  EXPECT_EQ(reply->headers["content-type"], "text/plain; charset=utf-8");

  ASSERT_TRUE(SendAll(client.Get(), "DELETE /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  reply = ReadReply(client.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "DELETE /echo\n\n-\nlive");

  ASSERT_TRUE(server.Shutdown());
  ExpectClosed(task.Wait());
  EXPECT_TRUE(PeerClosed(client.Get()));
  // The listener no longer takes connections, though its descriptor is still open here.
  EXPECT_LT(Connect(port).Get(), 0);
}

TEST(HttpServer, ServesHandedOverConnections) {
  HttpRouter router;
  router.Handle("/echo", Echo);
  int port = 0;
  UniqueFd listener = Listen(&port);
  ASSERT_GE(listener.Get(), 0);
  HttpServer server(router);

  auto accept_one = [&](UniqueFd* client, bool with_peer) {
    *client = Connect(port);
    ASSERT_GE(client->Get(), 0);
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (with_peer) {
      ASSERT_TRUE(server.AddConnection(fd, reinterpret_cast<sockaddr*>(&peer), len));
    } else {
      ASSERT_TRUE(server.AddConnection(fd, nullptr, 0));
    }
  };

  // Handed over before serving starts: it waits and is then served.
  UniqueFd first;
  accept_one(&first, true);
  ServeTask task([&] { return server.ServeConnections(); });
  ASSERT_TRUE(SendAll(first.Get(), "GET /echo?k=v HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = ReadReply(first.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "GET /echo\nk=v\n-\nlive");

  // Handed over while serving, without its address.
  UniqueFd second;
  accept_one(&second, false);
  ASSERT_TRUE(SendAll(second.Get(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  reply = ReadReply(second.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);

  ASSERT_TRUE(server.Shutdown());
  ExpectClosed(task.Wait());
  EXPECT_TRUE(PeerClosed(first.Get()));
  EXPECT_TRUE(PeerClosed(second.Get()));

  // After the shutdown a handed-over connection is closed and refused.
  UniqueFd late = Connect(port);
  ASSERT_GE(late.Get(), 0);
  int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto added = server.AddConnection(fd, nullptr, 0);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Is(kErrServerClosed));
  EXPECT_TRUE(PeerClosed(late.Get()));
}

TEST(HttpServer, HandedOverClientsThatHaveGoneTakeNoPlaceInTheQueue) {
  HttpRouter router;
  router.Handle("/echo", Echo);
  int port = 0;
  UniqueFd listener = Listen(&port);
  ASSERT_GE(listener.Get(), 0);
  HttpServer server(router, {.max_connections = 4});
  auto accept_one = [&](UniqueFd& client) {
    client = Connect(port);
    return UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  };
  // Before serving starts, more have come and gone than the queue would hold.
  for (int i = 0; i < 10; ++i) {
    UniqueFd gone;
    UniqueFd fd = accept_one(gone);
    ASSERT_GE(fd.Get(), 0);
    gone.Reset();
    ASSERT_TRUE(server.AddConnection(fd.Release(), nullptr, 0)) << i;
  }
  UniqueFd live;
  UniqueFd fd = accept_one(live);
  ASSERT_GE(fd.Get(), 0);
  ASSERT_TRUE(server.AddConnection(fd.Release(), nullptr, 0));
  ServeTask task([&] { return server.ServeConnections(); });
  ASSERT_TRUE(SendAll(live.Get(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = ReadReply(live.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  ASSERT_TRUE(server.Shutdown());
  ExpectClosed(task.Wait());
}

TEST(HttpServer, ShutdownLetsRequestsInProgressFinish) {
  std::atomic<bool> entered{false};
  Gate release;
  HttpRouter router;
  router.Handle("/slow", SlowRoute(entered, release.Future()));
  router.Handle("/fast", [](const HttpRequest&) {
    HttpResponse r;
    r.body = "fast";
    return r;
  });
  int port = 0;
  UniqueFd listener = Listen(&port);
  ASSERT_GE(listener.Get(), 0);
  HttpServer server(router);
  ServeTask task([&] { return server.Serve(listener.Get()); });
  OpenOnExit open_on_exit{&release};

  // An idle kept-alive connection, and one with a request in progress.
  UniqueFd idle = Connect(port);
  ASSERT_GE(idle.Get(), 0);
  ASSERT_TRUE(SendAll(idle.Get(), "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = ReadReply(idle.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fast");
  UniqueFd busy = Connect(port);
  ASSERT_GE(busy.Get(), 0);
  ASSERT_TRUE(SendAll(busy.Get(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }, 10s, 0ms));

  auto shutdown = std::async(std::launch::async, [&] { return server.Shutdown(); });
  OpenOnExit open_before_shutdown_ends{&release};
  // New connections are refused at once...
  ASSERT_TRUE(Eventually([&] { return Connect(port).Get() < 0; }, 10s, 0ms));
  // ...while the shutdown still waits for the request in progress.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  release.Open();
  reply = ReadReply(busy.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(Lower(reply->headers["connection"]), "close");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  ExpectClosed(task.Wait());
  EXPECT_TRUE(PeerClosed(idle.Get()));
  EXPECT_TRUE(PeerClosed(busy.Get()));
}

TEST(HttpServer, ShutdownBeforeServing) {
  HttpRouter router;
  HttpServer server(router);
  ASSERT_TRUE(server.Shutdown());
  int port = 0;
  UniqueFd listener = Listen(&port);
  ASSERT_GE(listener.Get(), 0);
  ExpectClosed(server.Serve(listener.Get()));
  // The caller's descriptor is still the caller's.
  EXPECT_NE(::fcntl(listener.Get(), F_GETFD), -1);
  ExpectClosed(server.ServeConnections());
  EXPECT_TRUE(server.Shutdown());
}

TEST(HttpServer, CloseCancelsRequestsInProgress) {
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_cancel{false};
  HttpRouter router;
  router.Handle("/wait", [&](const HttpRequest& req) {
    entered = true;
    saw_cancel = Eventually([&] { return req.context->Done(); }, 10s, 0ms);
    HttpResponse r;
    r.body = "late";
    return r;
  });
  int port = 0;
  UniqueFd listener = Listen(&port);
  ASSERT_GE(listener.Get(), 0);
  HttpServer server(router);
  ServeTask task([&] { return server.Serve(listener.Get()); });

  UniqueFd client = Connect(port);
  ASSERT_GE(client.Get(), 0);
  ASSERT_TRUE(SendAll(client.Get(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }, 10s, 0ms));
  server.Close();
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(ReadReply(client.Get()));
  ExpectClosed(task.Wait());
  EXPECT_LT(Connect(port).Get(), 0);
}

// Which way connections reach the server.
enum class Feed { kListener, kHandedOver };

// A server fed by the listener itself or by a thread that hands over what it accepts.
class FedServer {
 public:
  FedServer(const HttpRouter& router, HttpServerOptions options, Feed feed)
      : listener_(Listen(&port_)), server_(router, options) {
    if (feed == Feed::kListener) {
      task_.emplace([this] { return server_.Serve(listener_.Get()); });
      return;
    }
    task_.emplace([this] { return server_.ServeConnections(); });
    feeder_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listener was shut down
        (void)server_.AddConnection(fd, nullptr, 0);
      }
    });
  }
  ~FedServer() {
    EXPECT_TRUE(server_.Shutdown());
    ExpectClosed(task_->Wait());
    ::shutdown(listener_.Get(), SHUT_RDWR);
    if (feeder_.joinable()) feeder_.join();
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  UniqueFd listener_;
  HttpServer server_;
  std::optional<ServeTask> task_;
  std::thread feeder_;
};

std::optional<Reply> Get(int fd, const std::string& path) {
  if (!SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return std::nullopt;
  return ReadReply(fd);
}

class HttpServerFeeds : public ::testing::TestWithParam<Feed> {};

TEST_P(HttpServerFeeds, NewConnectionsTakeThePlacesOfTheLongestIdleAtTheLimit) {
  std::atomic<bool> entered{false};
  Gate release;
  HttpRouter router;
  router.Handle("/echo", Echo);
  router.Handle("/slow", SlowRoute(entered, release.Future()));
  Gate release_all;
  std::atomic<int> waiting{0};
  router.Handle("/hold", [&](const HttpRequest&) {
    ++waiting;
    release_all.Future().wait();
    return HttpResponse{};
  });
  FedServer fed(router, {.max_connections = 4}, GetParam());
  OpenOnExit open_on_exit{&release, &release_all};

  // One connection busy in a request, three idle after theirs.
  UniqueFd busy = Connect(fed.Port());
  ASSERT_TRUE(SendAll(busy.Get(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }, 10s, 0ms));
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(Connect(fed.Port()));
    ASSERT_TRUE(Get(idle.back().Get(), "/echo")) << i;
  }
  // Far more newcomers than the limit, and than the library would take: each is served, the
  // idle ones giving way oldest first.
  std::vector<UniqueFd> newcomers;
  for (int i = 0; i < 40; ++i) {
    newcomers.push_back(Connect(fed.Port()));
    auto reply = Get(newcomers.back().Get(), "/echo");
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 201);
  }
  for (auto& fd : idle) EXPECT_TRUE(PeerClosed(fd.Get()));
  for (size_t i = 0; i + 3 < newcomers.size(); ++i)
    EXPECT_TRUE(PeerClosed(newcomers[i].Get())) << i;
  for (size_t i = newcomers.size() - 3; i < newcomers.size(); ++i) {
    EXPECT_TRUE(Get(newcomers[i].Get(), "/echo")) << i;
  }
  // The busy connection kept its place and gets its answer.
  release.Open();
  auto reply = ReadReply(busy.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");

  // Every place busy: a newcomer is refused, and served once a place is free.
  std::vector<UniqueFd> holders;
  holders.push_back(std::move(busy));
  for (size_t i = newcomers.size() - 3; i < newcomers.size(); ++i) {
    holders.push_back(std::move(newcomers[i]));
  }
  for (auto& fd : holders) ASSERT_TRUE(SendAll(fd.Get(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 4; }, 10s, 0ms));
  UniqueFd refused = Connect(fed.Port());
  EXPECT_FALSE(Get(refused.Get(), "/echo"));
  release_all.Open();
  for (auto& fd : holders) EXPECT_TRUE(ReadReply(fd.Get()));
  UniqueFd later = Connect(fed.Port());
  EXPECT_TRUE(Get(later.Get(), "/echo"));
}

TEST_P(HttpServerFeeds, AtTheLimitANewConnectionHasItsTimeToSpeak) {
  HttpRouter router;
  router.Handle("/echo", Echo);
  FedServer fed(router, {.max_connections = 4}, GetParam());
  const auto start = std::chrono::steady_clock::now();
  UniqueFd slow = Connect(fed.Port());
  std::vector<UniqueFd> burst;
  for (int i = 0; i < 6; ++i) burst.push_back(Connect(fed.Port()));
  std::this_thread::sleep_until(start + 50ms);
  ASSERT_TRUE(SendAll(slow.Get(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  // It is answered, not dropped for the burst behind it (a machine too slow to send within
  // the time tells nothing).
  if (std::chrono::steady_clock::now() - start < ow::kSpeakTime) {
    auto reply = ReadReply(slow.Get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
  }
  // The silent burst gives way to a later client once its time is up.
  UniqueFd later = Connect(fed.Port());
  auto reply = Get(later.Get(), "/echo");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
}

TEST_P(HttpServerFeeds, AConnectionPartWayThroughItsFirstRequestIsNotIdle) {
  HttpRouter router;
  router.Handle("/echo", Echo);
  FedServer fed(router, {.max_connections = 4}, GetParam());
  UniqueFd partway = Connect(fed.Port());
  ASSERT_TRUE(SendAll(partway.Get(), "GET /echo HTTP/1.1\r\n"));
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(Connect(fed.Port()));
    ASSERT_TRUE(Get(idle.back().Get(), "/echo")) << i;
  }
  // Each newcomer at the limit is served in the place of the connection idle longest; the one
  // whose request is on its way, there before all of them, is not idle.
  std::vector<UniqueFd> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(Connect(fed.Port()));
    ASSERT_TRUE(Get(newcomers.back().Get(), "/echo")) << i;
    EXPECT_TRUE(PeerClosed(idle[static_cast<size_t>(i)].Get())) << i;
  }
  ASSERT_TRUE(SendAll(partway.Get(), "Host: x\r\n\r\n"));
  auto reply = ReadReply(partway.Get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
}

TEST_P(HttpServerFeeds, SilentConnectionsTimeOutButSlowRoutesAreAnswered) {
  HttpRouter router;
  router.Handle("/slow", [](const HttpRequest&) {
    std::this_thread::sleep_for(2500ms);  // longer than the idle timeout
    HttpResponse r;
    r.body = "slow";
    return r;
  });
  FedServer fed(router, {.idle_timeout = 1s}, GetParam());
  const auto start = std::chrono::steady_clock::now();
  UniqueFd silent = Connect(fed.Port());
  UniqueFd served = Connect(fed.Port());
  auto reply = Get(served.Get(), "/slow");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow");
  // Kept alive after its answer, then idle like the silent one: both are closed.
  EXPECT_TRUE(PeerClosed(silent.Get()));
  EXPECT_TRUE(PeerClosed(served.Get()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

int ThreadCount() {
  const std::string threads = ow::testing::ProcStatusField(::getpid(), "Threads");
  return threads.empty() ? -1 : std::stoi(threads);
}

TEST_P(HttpServerFeeds, ConnectionsWaitForTheirFirstBytesWithoutAThread) {
  HttpRouter router;
  router.Handle("/echo", Echo);
  FedServer fed(router, {}, GetParam());
  UniqueFd first = Connect(fed.Port());
  ASSERT_TRUE(Get(first.Get(), "/echo"));
  const int threads = ThreadCount();
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(Connect(fed.Port()));
  // Closed ones never get a thread either.
  for (int i = 0; i < 100; ++i) Connect(fed.Port());
  UniqueFd probe = Connect(fed.Port());
  ASSERT_TRUE(Get(probe.Get(), "/echo"));
  EXPECT_LE(ThreadCount(), threads + 2);
  // Once they speak they are served.
  for (auto& fd : silent) ASSERT_TRUE(Get(fd.Get(), "/echo"));
}

INSTANTIATE_TEST_SUITE_P(Feeds, HttpServerFeeds,
                         ::testing::Values(Feed::kListener, Feed::kHandedOver),
                         [](const auto& info) {
                           return info.param == Feed::kListener ? "Listener" : "HandedOver";
                         });

}  // namespace
}  // namespace ow::service
