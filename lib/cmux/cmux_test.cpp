#include "lib/cmux/cmux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/accept_errors.h"
#include "lib/base/unique_fd.h"
#include "tests/support/testing.h"

namespace ow::lib::cmux {
namespace {

using namespace std::chrono_literals;

UniqueFd ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(listen(fd, 64), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return UniqueFd(fd);
}

UniqueFd Dial(int port, const std::string& first_bytes = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  if (!first_bytes.empty()) {
    EXPECT_EQ(send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first_bytes.size()));
  }
  return UniqueFd(fd);
}

// Reads what has arrived on `fd` within `timeout`, up to `want` bytes.
std::string ReadSome(int fd, size_t want, std::chrono::milliseconds timeout = 5s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, std::min(sizeof(buf), want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer of `fd` closed the connection within `timeout` (a reset when it
// closed with our bytes unread).
bool SeesEnd(int fd, std::chrono::milliseconds timeout = 5s) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  const ssize_t n = read(fd, &c, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// One read of up to 8 bytes that must return exactly the prefix.
Matcher Prefix8(const char* prefix) {
  return [prefix](Reader& r) {
    char buf[8];
    auto n = r.Read(buf);
    return n && *n == 8 && std::memcmp(buf, prefix, 8) == 0;
  };
}

// Accepts one connection of `l` on a thread of its own, with a deadline.
std::optional<Conn> AcceptWithin(const std::shared_ptr<Listener>& l,
                                 std::chrono::milliseconds timeout = 5s) {
  std::optional<Conn> got;
  std::atomic<bool> done = false;
  std::thread t([&] {
    auto c = l->Accept();
    if (c) got.emplace(std::move(*c));
    done = true;
  });
  if (!::ow::testing::Eventually([&] { return done.load(); }, timeout, 5ms))
    l->Close();  // frees the thread
  t.join();
  return got;
}

class MuxTest : public ::testing::Test {
 protected:
  void Start(std::vector<Option> options = {}) {
    listener_ = ListenLoopback(&port_);
    auto m = CMux::New(listener_.Get(), options);
    ASSERT_TRUE(m) << m.error().Text();
    mux_ = std::move(*m);
    ssh_ = mux_->Match({Prefix8("SSH-2.0-")});
    any_ = mux_->Match({Any()});
    serve_ = std::thread([this] { served_ = mux_->Serve(); });
  }
  void TearDown() override {
    if (mux_) {
      mux_->Close();
      serve_.join();
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::unique_ptr<CMux> mux_;
  std::shared_ptr<Listener> ssh_, any_;
  std::thread serve_;
  Result<void> served_;
};

TEST_F(MuxTest, RoutesByFirstBytesAndLeavesThemUnread) {
  Start();
  struct Case {
    std::string first;
    bool ssh;
  };
  const Case cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"SSH-2.0-", true},  // exactly the prefix
      {"SSH-2.0", false},  // one byte short in the first packet
      {"SSH-1.99-x\r\n", false},
  };
  for (const auto& c : cases) {
    UniqueFd client = Dial(port_, c.first);
    auto conn = AcceptWithin(c.ssh ? ssh_ : any_);
    ASSERT_TRUE(conn) << c.first;
    // The server reads the bytes that were matched on.
    EXPECT_EQ(ReadSome(conn->Fd(), c.first.size()), c.first);
    EXPECT_EQ(conn->RemoteAddr().rfind("127.0.0.1:", 0), 0u) << conn->RemoteAddr();
  }
}

TEST_F(MuxTest, SilentClientGoesToTheCatchAllAfterTheTimeout) {
  Start({WithReadTimeout(2s)});
  const auto start = std::chrono::steady_clock::now();
  UniqueFd silent = Dial(port_);
  // The silent one is matched once its time is up; its matchers see no bytes.
  auto quiet = AcceptWithin(any_, 10s);
  ASSERT_TRUE(quiet);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  // What it sends later reaches the server that took it.
  ASSERT_EQ(send(silent.Get(), "SSH-2.0-late\r\n", 14, MSG_NOSIGNAL), 14);
  EXPECT_EQ(ReadSome(quiet->Fd(), 14), "SSH-2.0-late\r\n");
}

TEST_F(MuxTest, WithoutTimeoutASilentClientWaitsForItsBytesAndHoldsUpNobody) {
  Start();
  UniqueFd silent = Dial(port_);
  // A multiplexer that waited for the silent one would never route the later client.
  UniqueFd talker = Dial(port_, "SSH-2.0-x\r\n");
  EXPECT_TRUE(AcceptWithin(ssh_));
  EXPECT_FALSE(AcceptWithin(any_, 300ms));  // closes the catch-all route
  ASSERT_EQ(send(silent.Get(), "SSH-2.0-x\r\n", 11, MSG_NOSIGNAL), 11);
  EXPECT_TRUE(AcceptWithin(ssh_));
}

TEST_F(MuxTest, AtTheBoundTheLongestSilentGivesWay) {
  Start({WithMaxPending(3)});
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(Dial(port_));
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(SeesEnd(silent[i].Get())) << i;
  // The newest three still wait, and are routed once they speak.
  for (int i = 7; i < 10; ++i) {
    ASSERT_EQ(send(silent[i].Get(), "SSH-2.0-x\r\n", 11, MSG_NOSIGNAL), 11);
    EXPECT_TRUE(AcceptWithin(ssh_)) << i;
  }
}

TEST_F(MuxTest, AtTheBoundANewConnectionHasItsTimeToSpeak) {
  Start({WithMaxPending(3)});
  const auto start = std::chrono::steady_clock::now();
  UniqueFd slow = Dial(port_);
  std::vector<UniqueFd> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(Dial(port_));
  std::this_thread::sleep_until(start + 50ms);
  ASSERT_EQ(send(slow.Get(), "SSH-2.0-x\r\n", 11, MSG_NOSIGNAL), 11);
  // It is routed, not dropped for the burst behind it (a machine too slow to send within
  // the time tells nothing).
  if (std::chrono::steady_clock::now() - start < ow::kSpeakTime) {
    EXPECT_TRUE(AcceptWithin(ssh_));
  }
  // The burst waits its turn: the oldest of it go once their own time is up.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(SeesEnd(burst[i].Get())) << i;
  for (int i = 2; i < 5; ++i) {
    ASSERT_EQ(send(burst[i].Get(), "SSH-2.0-x\r\n", 11, MSG_NOSIGNAL), 11);
    EXPECT_TRUE(AcceptWithin(ssh_)) << i;
  }
}

TEST(Mux, AConnectionWhoseBytesCameMeanwhileIsNotTheOneToGiveWay) {
  int port = 0;
  UniqueFd l = ListenLoopback(&port);
  // Queued before the multiplexer serves: all are accepted in one go, with no look at their
  // bytes in between.
  UniqueFd talker = Dial(port, "SSH-2.0-x\r\n");
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(Dial(port));
  auto m = CMux::New(l.Get(), {WithMaxPending(3)});
  ASSERT_TRUE(m);
  auto ssh = (*m)->Match({Prefix8("SSH-2.0-")});
  std::thread serve([&] { (void)(*m)->Serve(); });
  // The talker is matched to make room, then the two oldest silent ones give way.
  EXPECT_TRUE(AcceptWithin(ssh));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(SeesEnd(silent[i].Get())) << i;
  for (int i = 2; i < 5; ++i) {
    ASSERT_EQ(send(silent[i].Get(), "SSH-2.0-x\r\n", 11, MSG_NOSIGNAL), 11);
    EXPECT_TRUE(AcceptWithin(ssh)) << i;
  }
  (*m)->Close();
  serve.join();
}

TEST_F(MuxTest, ClosedClientGoesToTheCatchAll) {
  Start();
  {
    UniqueFd gone = Dial(port_);
    shutdown(gone.Get(), SHUT_WR);
    auto conn = AcceptWithin(any_);
    ASSERT_TRUE(conn);
    EXPECT_EQ(ReadSome(conn->Fd(), 1, 1s), "");
  }
}

TEST_F(MuxTest, CloseStopsServeAndEveryRoute) {
  Start();
  UniqueFd waiting = Dial(port_);  // never matched
  // Connections are taken in order: once the next one is routed, the silent one is held.
  UniqueFd next = Dial(port_, "SSH-2.0-x\r\n");
  ASSERT_TRUE(AcceptWithin(ssh_));
  std::atomic<bool> accept_returned = false;
  Result<Conn> accepted = Fail("not yet");
  std::thread t([&] {
    accepted = ssh_->Accept();
    accept_returned = true;
  });
  mux_->Close();
  serve_.join();
  t.join();
  ASSERT_FALSE(served_);
  EXPECT_TRUE(served_.error().Is(kErrServerClosed));
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(kErrListenerClosed));
  EXPECT_TRUE(any_->Accept().error().Is(kErrListenerClosed));
  // The unmatched connection was closed, and the caller's listener is still open.
  EXPECT_TRUE(SeesEnd(waiting.Get()));
  EXPECT_EQ(fcntl(listener_.Get(), F_GETFD), FD_CLOEXEC);
  mux_.reset();
}

TEST(Mux, ServeAfterCloseFailsAtOnce) {
  int port = 0;
  UniqueFd l = ListenLoopback(&port);
  auto m = CMux::New(l.Get());
  ASSERT_TRUE(m);
  auto route = (*m)->Match({Any()});
  (*m)->Close();
  auto r = (*m)->Serve();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrServerClosed));
  EXPECT_TRUE(route->Accept().error().Is(kErrListenerClosed));
}

TEST(Mux, UnmatchedAndClosedRouteConnectionsAreClosed) {
  int port = 0;
  UniqueFd l = ListenLoopback(&port);
  auto m = CMux::New(l.Get());
  ASSERT_TRUE(m);
  auto ssh = (*m)->Match({Prefix8("SSH-2.0-")});
  Result<void> served;
  std::thread serve([&] { served = (*m)->Serve(); });
  UniqueFd http = Dial(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(SeesEnd(http.Get()));  // no route for it
  ssh->Close();
  UniqueFd late = Dial(port, "SSH-2.0-x\r\n");
  EXPECT_TRUE(SeesEnd(late.Get()));
  (*m)->Close();
  serve.join();
}

TEST(Mux, ReaderReturnsFurtherBytesAndEachMatcherStartsAgain) {
  int port = 0;
  UniqueFd l = ListenLoopback(&port);
  auto m = CMux::New(l.Get());
  ASSERT_TRUE(m);
  std::string first_seen, second_seen;
  std::optional<Error> third;
  auto route = (*m)->Match({
      [&](Reader& r) {
        char a[4], b[4];
        auto n1 = r.Read(a);
        auto n2 = r.Read(b);
        if (n1 && n2) first_seen = std::string(a, *n1) + "|" + std::string(b, *n2);
        char c[4];
        auto n3 = r.Read(c);  // nothing more has arrived
        if (!n3) third = n3.error();
        return false;
      },
      [&](Reader& r) {
        char a[8];
        auto n = r.Read(a);
        if (n) second_seen.assign(a, *n);
        return true;
      },
  });
  std::thread serve([&] { (void)(*m)->Serve(); });
  UniqueFd client = Dial(port, "abcdefgh");
  auto conn = AcceptWithin(route);
  ASSERT_TRUE(conn);
  EXPECT_EQ(first_seen, "abcd|efgh");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Is(kErrTimeout));
  EXPECT_EQ(second_seen, "abcdefgh");
  (*m)->Close();
  serve.join();
}

TEST(Mux, ManyConnectionsAreAllRouted) {
  int port = 0;
  UniqueFd l = ListenLoopback(&port);
  auto m = CMux::New(l.Get());
  ASSERT_TRUE(m);
  auto ssh = (*m)->Match({Prefix8("SSH-2.0-")});
  auto any = (*m)->Match({Any()});
  std::thread serve([&] { (void)(*m)->Serve(); });
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(Dial(port, i % 2 ? "SSH-2.0-x\r\n" : "GET /\r\n"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(AcceptWithin(ssh)) << i;
    ASSERT_TRUE(AcceptWithin(any)) << i;
  }
  (*m)->Close();
  serve.join();
}

}  // namespace
}  // namespace ow::lib::cmux
