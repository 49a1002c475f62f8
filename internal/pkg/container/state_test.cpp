/*
 * Runs the container state manager against records in a temporary directory, and its notifier
 * against real Unix sockets. The manager tests follow a record from save through repeated and
 * fresh reads to its removal, and check that threads waiting for a stop are released. The notifier
 * tests turn a state into one JSON line, send it to the socket named in the state's annotations
 * and read it back. The last test joins both halves: a save that notifies a listener which does
 * not answer.
 */
#include "internal/pkg/container/state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/pkg/container/notify.h"
#include "tests/support/base_testing.h"
#include "tests/support/testing.h"

namespace ow::container {
namespace {

namespace v1 = orbweave::api::v1;
using namespace std::chrono_literals;

State Record(const std::string& id, v1::ContainerStatus status) {
  State s;
  s.set_id(id);
  s.set_status(status);
  return s;
}

class StateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = persistence::NewStore(dir_.Path(), "state");
    ASSERT_TRUE(store);
    states_ = std::make_unique<StateManager>(std::move(*store), nullptr);
  }
  ow::testing::TempDir dir_;
  std::unique_ptr<StateManager> states_;
};

TEST_F(StateManagerTest, SaveGetDestroy) {
  auto empty = states_->Save(State());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no container ID provided");
  auto unknown = states_->Get("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "while reading state for nope: key does not exist");

  ASSERT_TRUE(states_->Save(Record("c1", v1::CONTAINER_STATUS_CREATING)));
  auto first = states_->Get("c1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(states_->Save(Record("c1", v1::CONTAINER_STATUS_RUNNING)));
  EXPECT_EQ((*first)->status(), v1::CONTAINER_STATUS_CREATING);  // a snapshot stays
  EXPECT_EQ((*states_->Get("c1"))->status(), v1::CONTAINER_STATUS_RUNNING);
  EXPECT_EQ(base_testing::ModeOf(dir_ / "state/c1"), 0600u);

  // A fresh manager over the same store reads the record back from the file.
  auto store = persistence::NewStore(dir_.Path(), "state");
  // This manager opens the same directory while states_ still exists, so RUNNING can only come
  // from what Save wrote to disk.
  StateManager reread(std::move(*store), nullptr);
  auto a = reread.Get("c1"), b = reread.Get("c1");
  ASSERT_TRUE(a && b);
  // Equal pointers mean that the second Get hands out the same snapshot as the first instead of
  // parsing the file again.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->status(), v1::CONTAINER_STATUS_RUNNING);
  reread.WaitStop("c1");  // nothing to wait for in a new run

  // Bytes of 0xff have the continuation bit set, so these three are an unfinished protobuf varint
  // and cannot parse as a State.
  dir_.WriteFile("state/junk", "\xff\xff\xff", 0600);
  auto junk = reread.Get("junk");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Text().starts_with("while parsing state for junk: "))
      << junk.error().Text();
  EXPECT_EQ(reread.List().size(), 1u);

  states_->Destroy("c1");
  EXPECT_FALSE(states_->Get("c1"));
}

TEST_F(StateManagerTest, WaitStopWakesEveryWaiter) {
  ASSERT_TRUE(states_->Save(Record("w", v1::CONTAINER_STATUS_CREATING)));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      states_->WaitStop("w");
      ++woke;
    });
  // The yield does not guarantee that the threads are already waiting. The check holds either way,
  // because the record is still CREATING; a thread that arrives after the STOPPED save must return
  // as well.
  std::this_thread::yield();
  EXPECT_EQ(woke.load(), 0);
  ASSERT_TRUE(states_->Save(Record("w", v1::CONTAINER_STATUS_STOPPED)));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 3);
  ASSERT_TRUE(states_->Save(Record("w", v1::CONTAINER_STATUS_STOPPED)));  // nothing to release
  states_->WaitStop("w");

  ASSERT_TRUE(states_->Save(Record("d", v1::CONTAINER_STATUS_CREATING)));
  // Destroy may run before or after this thread starts to wait. WaitStop has to return in both
  // cases, or the join hangs.
  std::thread t([&] { states_->WaitStop("d"); });
  states_->Destroy("d");
  t.join();
}

// A listening socket in `dir`; `accept` false leaves its queue full after one connect.
struct Listener {
  UniqueFd fd, filler;
  std::string path;
  Listener(const std::string& p, bool accept_ok) : path(p) {
    fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // On Linux a backlog of 0 still admits one pending connection. The filler takes that place, so
    // a later connect finds the queue full.
    EXPECT_EQ(::listen(fd.Get(), accept_ok ? 16 : 0), 0);
    if (!accept_ok) {
      filler.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::connect(filler.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
  }
  // Reads to end of file, so it returns once the sender has closed its end. The notifier can
  // finish before this is called, because the kernel queues the connection and its bytes until the
  // accept.
  std::string Line() {
    UniqueFd conn(::accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(conn.Get(), buf, sizeof buf)) > 0) got.append(buf, n);
    return got;
  }
};

TEST(StateNotifyTest, JsonLinesOnTheStateSocket) {
  ow::testing::TempDir dir;
  // A path longer than a socket address holds is still reached.
  std::string deep = dir.Path() + "/" + std::string(60, 'd') + "/" + std::string(40, 'e');
  std::filesystem::create_directories(deep);
  std::string path = deep + "/state.sock";
  // sun_path holds 108 bytes on Linux. The parts added to the temporary directory alone make 61 +
  // 41 + 11 = 113 characters.
  ASSERT_GT(path.size(), 108u);
  std::string short_path = dir / "s.sock";
  Listener listener(short_path, true);
  std::string cwd = std::filesystem::current_path();

  auto notify = NewStateNotifier(500ms);
  State s;
  s.set_id("x");
  s.set_status(v1::CONTAINER_STATUS_CREATED);
  s.set_pid(42);
  EXPECT_EQ(StateJsonLine(s), "{\"id\":\"x\",\"pid\":42,\"status\":2}\n");
  (*s.mutable_annotations())[std::string(kStateSocketAnnotation)] = short_path;
  (*s.mutable_annotations())["note"] = "<a & b>";
  notify("x", s);
  EXPECT_EQ(listener.Line(),
            "{\"id\":\"x\",\"pid\":42,\"status\":2,\"annotations\":{\"com.tavrex.orbweave.state."
            "socket\":\"" +
                short_path + "\",\"note\":\"\\u003ca \\u0026 b\\u003e\"}}\n");

  // Nothing listening: no error anywhere, no wait.
  (*s.mutable_annotations())[std::string(kStateSocketAnnotation)] = dir / "none.sock";
  notify("x", s);

  // The long path, without changing the working directory.
  {
    ::unlink(short_path.c_str());
    // bind cannot take the long path directly, so the socket is bound under a short name and then
    // moved. The rename keeps the same socket file, so connecting through the new path reaches
    // this listener.
    Listener long_listener(dir / "l.sock", true);
    std::filesystem::rename(dir / "l.sock", path);
    (*s.mutable_annotations())[std::string(kStateSocketAnnotation)] = path;
    notify("x", s);
    EXPECT_NE(long_listener.Line().find("\"pid\":42"), std::string::npos);
    EXPECT_EQ(std::filesystem::current_path(), cwd);
  }
}

TEST(StateNotifyTest, AListenerThatNeverAcceptsDelaysASaveByItsTimeoutAtMost) {
  ow::testing::TempDir dir;
  Listener stuck(dir / "stuck.sock", false);
  auto store = persistence::NewStore(dir.Path(), "state");
  ASSERT_TRUE(store);
  StateManager states(std::move(*store), NewStateNotifier(200ms));
  State s = Record("slow", v1::CONTAINER_STATUS_CREATING);
  (*s.mutable_annotations())[std::string(kStateSocketAnnotation)] = stuck.path;
  auto start = std::chrono::steady_clock::now();
  // The save succeeds although its notification times out: a listener that does not answer costs
  // time but causes no save error.
  ASSERT_TRUE(states.Save(s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);  // the timeout plus a loaded machine's slack
  // Other containers' state is not held up meanwhile.
  EXPECT_TRUE(states.Get("slow"));
}

}  // namespace
}  // namespace ow::container
