/*
 * Runs real waiting rooms over local sockets and checks which connections they hand on, close or
 * keep waiting. Most of it is one table of cases: for each case a room runs on its own thread,
 * clients come in one at a time, their outcomes are compared with the table, and the room is
 * closed. The room's callbacks and the test body share what was handed on, behind a mutex, and the
 * owner's count, which is atomic. Shorter tests then cover connections handed in without a
 * listener, slot tickets and detached work.
 */
#include "lib/base/waiting_room.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/slots.h"
#include "lib/base/thread.h"

namespace ow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks `pred` about every 2 ms and once more after the limit, so a condition that came true during
// the last sleep still counts.
template <class Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it back
// into `port`, so no fixed number can collide with another program's.
UniqueFd Listen(uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(fd.Get(), 64), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The peer's end is there to read, and nothing before it.
bool HasEnded(int fd) {
  char b;
  // An open, silent socket gives -1 and an unread byte gives 1, so both count as not ended. A
  // reset gives -1 as well; the clients whose end the cases wait for send nothing, so closing them
  // leaves no unread bytes that would turn the end into a reset.
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The client's port ties both ends together: what the room sees as the peer's port is what
// getsockname gives on the client's socket. Holds for IPv4 addresses, the kind the table's clients
// use.
uint16_t PortOf(const sockaddr_storage& ss) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

enum class Outcome { kHanded, kDropped, kWaiting };

// What the room's owner holds and does beside it.
enum class Owner {
  kNothing,
  kHoldsAll,          // its own connections fill the bound for good
  kLetsGoLater,       // they fill it until every client has come
  kGivesWay,          // they fill it, and one goes when the room asks
  kTakesSecondOffer,  // it holds back each connection it is first offered
};

// `speaks` and `expect` run in parallel, one entry per client. `size` is also the count the owner
// starts with when it fills the bound.
struct Case {
  const char* name;
  size_t size;
  std::chrono::milliseconds deadline;
  bool exhaust;              // the last client comes when the process has no descriptor left
  std::vector<bool> speaks;  // per client, in order of arrival
  std::vector<Outcome> expect;
  Owner owner = Owner::kNothing;
  std::chrono::milliseconds hold_back{0};
  bool last_gone = false;  // the last client has ended before it is handed in
};

TEST(WaitingRoom, HandsOnWhatSpeaksAndShedsTheSilentLongest) {
  const Case cases[] = {
      {"silent past the deadline is dropped", 8, 150ms, false, {false}, {Outcome::kDropped}},
      {"speaking is handed on, silent waits",
       8,
       0ms,
       false,
       {true, false},
       {Outcome::kHanded, Outcome::kWaiting}},
      {"a full room sheds the silent longest",
       2,
       0ms,
       false,
       {false, false, false},
       {Outcome::kDropped, Outcome::kWaiting, Outcome::kWaiting}},
      {"out of descriptors sheds the oldest",
       8,
       0ms,
       true,
       {false, false, false},
       {Outcome::kDropped, Outcome::kWaiting, Outcome::kWaiting}},
      {"the owner's count fills the room: a newcomer kept back is closed in time",
       1,
       0ms,
       false,
       {false},
       {Outcome::kDropped},
       Owner::kHoldsAll,
       100ms},
      {"a newcomer kept back takes the place the owner frees",
       1,
       0ms,
       false,
       {true},
       {Outcome::kHanded},
       Owner::kLetsGoLater,
       10s},
      {"the owner lets one of its own go for a newcomer",
       1,
       0ms,
       false,
       {false},
       {Outcome::kWaiting},
       Owner::kGivesWay},
      {"one the owner holds back is offered again",
       8,
       0ms,
       false,
       {true},
       {Outcome::kHanded},
       Owner::kTakesSecondOffer,
       10s},
      {"one that has gone takes no place",
       1,
       0ms,
       false,
       {false, false},
       {Outcome::kWaiting, Outcome::kDropped},
       Owner::kNothing,
       0ms,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    UniqueFd listener = Listen(port);
    // Declared before the room, because its callbacks keep references to these locals and so must
    // not outlive them.
    std::mutex mu;
    std::vector<WaitingConn> handed;
    std::vector<uint16_t> offered;
    // An owner that takes the second offer holds nothing against the bound, so its count starts at
    // 0 like that of no owner.
    const bool owner_full = c.owner != Owner::kNothing && c.owner != Owner::kTakesSecondOffer;
    std::atomic<size_t> owner_holds = owner_full ? c.size : 0;
    // The callback is written before the room exists, so it reaches the room through this pointer,
    // which is set before the thread with Run starts.
    std::unique_ptr<WaitingRoom>* room_of = nullptr;
    WaitingRoomOptions o;
    o.size = c.size;
    o.deadline = c.deadline;
    // With no time granted to speak, the room may shed its oldest as soon as it needs the place,
    // and the cases need not wait for that.
    o.speak_time = 0ms;
    o.hold_back = c.hold_back;
    o.held_by_owner = [&] { return owner_holds.load(); };
    if (c.owner == Owner::kGivesWay) {
      // True on the first call alone: with size 1 the count goes from 1 to 0 and the old value 1
      // equals the size; a second call finds 0 and answers false, as nothing is left to give.
      o.on_full = [&](bool) { return owner_holds.exchange(c.size - 1) == c.size; };
    }
    o.on_ready = [&](WaitingConn w) {
      std::lock_guard lock(mu);
      // The first offer finds no such port in `offered`, notes it and gives the connection back;
      // the second finds it and falls through to `handed`.
      if (c.owner == Owner::kTakesSecondOffer &&
          std::find(offered.begin(), offered.end(), PortOf(w.peer)) == offered.end()) {
        offered.push_back(PortOf(w.peer));
        (*room_of)->HoldBack(std::move(w));
        return;
      }
      handed.push_back(std::move(w));
    };
    auto room = WaitingRoom::New(listener.Get(), o);
    room_of = &*room;
    ASSERT_TRUE(room.has_value()) << room.error().Text();
    auto run = std::async(std::launch::async, [&] { return (*room)->Run(); });

    std::vector<UniqueFd> clients;
    std::vector<uint16_t> ports;
    auto is_handed = [&](size_t i) {
      std::lock_guard lock(mu);
      return std::any_of(handed.begin(), handed.end(),
                         [&](const WaitingConn& w) { return PortOf(w.peer) == ports[i]; });
    };
    auto is_dropped = [&](size_t i) { return HasEnded(clients[i].Get()); };
    // Sums those waiting with those handed on or ended, a client that is both adding just 1. In
    // the full room of size 2 the third client gives 2 waiting + 1 dropped = 3.
    auto accounted = [&] {
      size_t n = (*room)->Waiting();
      for (size_t i = 0; i < clients.size(); ++i) n += is_handed(i) || is_dropped(i) ? 1 : 0;
      return n;
    };
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    std::vector<UniqueFd> fillers;
    for (size_t i = 0; i < c.speaks.size(); ++i) {
      const bool last = i + 1 == c.speaks.size();
      if (c.exhaust && last) {
        // Every number up to the highest in use is taken, and the limit leaves one more, which
        // the client's socket takes: accept finds none until the room gives one back.
        int highest = 0;
        // The listing includes the descriptor it is read through, which is free again afterwards;
        // the loop below fills that gap too.
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
          highest = std::max(highest, std::stoi(e.path().filename().string()));
        }
        // dup gives the lowest free number, so the first one above `highest` shows that no gap is
        // left below it.
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
          if (fd > highest) {
            ::close(fd);
            break;
          }
          fillers.emplace_back(fd);
        }
        rlimit low = saved;
        // The limit is one more than the highest number allowed: with `highest` 20 it is 22, so 21
        // is the one number still free. The hard limit stays as it was, so the soft one can be
        // raised again without privilege.
        low.rlim_cur = static_cast<rlim_t>(highest) + 2;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      }
      // One that has gone comes by a listener of the test's own, so that it has surely ended
      // when the room gets it.
      const bool gone = c.last_gone && last;
      uint16_t aside_port = 0;
      UniqueFd aside = gone ? Listen(aside_port) : UniqueFd();
      clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(clients.back().Valid());
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(gone ? aside_port : port);
      ASSERT_EQ(::connect(clients.back().Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      socklen_t len = sizeof(a);
      ::getsockname(clients.back().Get(), reinterpret_cast<sockaddr*>(&a), &len);
      ports.push_back(ntohs(a.sin_port));
      if (c.speaks[i]) {
        ASSERT_EQ(::send(clients.back().Get(), "x", 1, MSG_NOSIGNAL), 1);
      }
      if (gone) {
        // Ends just the sending side: the room's end sees the stream finish, while this socket
        // stays open to show whether the room closes it.
        ASSERT_EQ(::shutdown(clients.back().Get(), SHUT_WR), 0);
        WaitingConn w;
        // accept4 reads this as the space it may fill, then writes the address's real length.
        w.peer_len = sizeof(w.peer);
        w.fd = UniqueFd(::accept4(aside.Get(), reinterpret_cast<sockaddr*>(&w.peer), &w.peer_len,
                                  SOCK_CLOEXEC));
        ASSERT_TRUE(w.fd.Valid());
        ASSERT_TRUE(PollUntil([&] { return HasEnded(w.fd.Get()); }));
        w.since = Clock::now();
        // Client 0 holds the single place, so if this one took a place, client 0 would be shed and
        // its expectation would fail.
        EXPECT_TRUE((*room)->Add(std::move(w)));
      }
      // Each is in before the next comes, so that the oldest is known.
      EXPECT_TRUE(PollUntil([&] { return accounted() == i + 1; })) << "client " << i;
    }
    if (c.exhaust) ::setrlimit(RLIMIT_NOFILE, &saved);
    fillers.clear();
    // Until the owner lets go, even a client that has spoken must not be handed on. The 10 s of
    // `hold_back` outlast the 5 s poll, so the freed place decides the outcome, not the end of the
    // holding back.
    if (c.owner == Owner::kLetsGoLater) {
      for (size_t i = 0; i < clients.size(); ++i) EXPECT_FALSE(is_handed(i)) << "client " << i;
      owner_holds = 0;
    }

    size_t waiting = 0;
    for (size_t i = 0; i < c.expect.size(); ++i) {
      switch (c.expect[i]) {
        case Outcome::kHanded:
          EXPECT_TRUE(PollUntil([&] { return is_handed(i); })) << "client " << i;
          break;
        case Outcome::kDropped:
          // Connections handed on stay open in `handed`, so an end seen here comes from the room.
          EXPECT_TRUE(PollUntil([&] { return is_dropped(i); })) << "client " << i;
          EXPECT_FALSE(is_handed(i)) << "client " << i;
          break;
        case Outcome::kWaiting:
          ++waiting;
          // Checked once, without polling: these must hold already, and waiting for something not
          // to happen would prove nothing more.
          EXPECT_FALSE(is_dropped(i)) << "client " << i;
          EXPECT_FALSE(is_handed(i)) << "client " << i;
          break;
      }
    }
    // Counted at the room's next turn.
    EXPECT_TRUE(PollUntil([&] { return (*room)->Waiting() == waiting; })) << (*room)->Waiting();
    (*room)->Close();
    // Waits until Run has returned after Close, which must count as success and not as an error.
    auto ran = run.get();
    EXPECT_TRUE(ran.has_value()) << ran.error().Text();
    // Those still waiting are closed with the room.
    for (size_t i = 0; i < c.expect.size(); ++i) {
      // The room object still lives here, so these ends come from closing it, not from its
      // destructor.
      if (c.expect[i] == Outcome::kWaiting) {
        EXPECT_TRUE(PollUntil([&] { return is_dropped(i); })) << "client " << i;
      }
    }
  }
}

// A room made with -1 has no listener and lives on Add alone; a Unix socket pair stands in for an
// accepted connection.
TEST(WaitingRoom, TakesConnectionsHandedIn) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  std::promise<int> ready;
  WaitingRoomOptions o;
  // Release keeps the descriptor open after `w` goes; the test takes ownership again once it has
  // the number. A promise can be set once, which one connection keeps to.
  o.on_ready = [&](WaitingConn w) { ready.set_value(w.fd.Release()); };
  auto room = WaitingRoom::New(-1, o);
  ASSERT_TRUE(room.has_value());
  auto run = std::async(std::launch::async, [&] { return (*room)->Run(); });
  WaitingConn w;
  w.fd = UniqueFd(pair[1]);
  w.since = Clock::now();
  (*room)->Add(std::move(w));
  EXPECT_TRUE(PollUntil([&] { return (*room)->Waiting() == 1; }));
  ASSERT_EQ(::send(ours.Get(), "x", 1, MSG_NOSIGNAL), 1);
  auto got = ready.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  UniqueFd theirs(got.get());
  char b = 0;
  // The byte that woke the room is still in the socket: the room has not consumed it.
  EXPECT_EQ(::recv(theirs.Get(), &b, 1, 0), 1);
  EXPECT_EQ(b, 'x');
  (*room)->Close();
  EXPECT_TRUE(run.get().has_value());
}

TEST(Slots, TicketsGiveTheirPlaceBack) {
  Slots slots(2);
  Slots::Ticket a = slots.TryTake();
  Slots::Ticket b = slots.TryTake();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(slots.TryTake());
  EXPECT_EQ(slots.Used(), 2u);
  {
    // The place moves with the ticket: `a` becomes empty and the count stays 2 until `moved`
    // leaves the scope and makes it 1.
    Slots::Ticket moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(slots.Used(), 2u);
  }
  EXPECT_EQ(slots.Used(), 1u);
  // A waiting Take gets the place a ticket on another thread gives back.
  Slots::Ticket c = slots.TryTake();
  ASSERT_TRUE(c);
  // `b` and `c` fill both places, so this waits for the release below. If the release comes first,
  // Take finds the place at once and the result is the same.
  auto waited = std::async(std::launch::async, [&] { return slots.Take(5s); });
  std::thread([t = std::move(c)]() mutable { t.Release(); }).join();
  Slots::Ticket d = waited.get();
  EXPECT_TRUE(d);
  EXPECT_EQ(slots.Used(), 2u);  // b and d
  EXPECT_FALSE(slots.Take(10ms)) << "full: the wait ends empty";
  // A ticket may outlive its Slots.
  auto gone = std::make_unique<Slots>(1);
  Slots::Ticket kept = gone->TryTake();
  gone.reset();
  kept.Release();
}

TEST(StartDetached, RunsTheWork) {
  std::promise<void> ran;
  bool refused = false;
  // The two ways of reporting must agree: with true returned, the work runs and the error callback
  // stays uncalled.
  EXPECT_TRUE(StartDetached([&] { ran.set_value(); }, [&](const Error&) { refused = true; }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace ow
