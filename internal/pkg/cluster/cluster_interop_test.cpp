// The member handle against a real Go memberlist member standing in for the scheduler.
#include <gtest/gtest.h>

#include "internal/pkg/cluster/cluster.h"
#include "internal/pkg/cluster/options.h"
#include "tests/support/memberlist_gopeer_testing.h"
#include "tests/support/memberlist_testing.h"
#include "tests/support/testing.h"

namespace ow::cluster {
namespace {

using namespace std::chrono_literals;
using lib::memberlist::testing::Base64;
using lib::memberlist::testing::Build;
using lib::memberlist::testing::Eventually;
using lib::memberlist::testing::GoPeer;
using lib::memberlist::testing::Hex;
using lib::memberlist::testing::Pattern;

// Fixes the agent's name, so that the tests can look for "agent-node" in the Go member's table and
// events.
ConfigOption WithName(std::string name) {
  return [name = std::move(name)](Options& o) -> Result<void> {
    o.config.name = name;
    return {};
  };
}

class ClusterInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a Go process that has gone then returns an error instead of killing the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    Build();
  }
  void SetUp() override {
    OW_REQUIRE_OR_SKIP(lib::memberlist::testing::GoPeerUnavailable());
    ASSERT_TRUE(Build().error.empty()) << Build().error;
    // The process id keeps test processes running in parallel from sharing a file.
    state_file_ = Build().dir / ("state-" + std::to_string(getpid()));
    // The temporary stream closes at the end of the statement, so the content is on file before a
    // Go member is started with it.
    std::ofstream(state_file_) << "the cluster's authority";
  }
  // Also runs after a skipped SetUp, when the path is still empty; removing a file that does not
  // exist is no error.
  void TearDown() override { std::filesystem::remove(state_file_); }

  // The scheduler stand-in with the agent's profile.
  std::unique_ptr<GoPeer> StartScheduler(const std::vector<uint8_t>& key) {
    // The key and the metadata are raw bytes, which may include zeros, so they go on the command
    // line as Base64 and hex.
    auto meta = NodeMeta{ScheduleNode, 0, false}.Encode();
    auto peer = std::make_unique<GoPeer>(std::vector<std::string>{
        "-name", "scheduler", "-profile", "lan", "-key", Base64(key), "-meta", Hex(*meta),
        "-statefile", state_file_.string()});
    // An EXPECT in a helper does not stop the test, so each test asserts on go_port_ again before
    // using the address.
    go_port_ = peer->Port();
    EXPECT_NE(go_port_, 0) << "the Go member did not start";
    return peer;
  }
  std::string GoAddr() const { return "127.0.0.1:" + std::to_string(go_port_); }

  // Port 0 lets the system choose a free gossip port; 7331 is only announced in the metadata. On
  // failure the result is null, which the tests assert on.
  static std::shared_ptr<Cluster> StartAgent(const std::vector<uint8_t>& key) {
    auto meta = NodeMeta{VuzuvivozNode, 7331, false};
    auto member = New(LANEnvironment, {WithName("agent-node"), WithBindHostPort("127.0.0.1:0"),
                                       WithNodeMeta(meta, {}), WithSecretKey(key)});
    EXPECT_TRUE(member) << member.error().Text();
    return member ? *member : nullptr;
  }

  // Returns a copy because AllNodes yields a temporary vector, and a pointer into it would dangle.
  static std::optional<lib::memberlist::Node> Find(const Cluster& c, const std::string& name) {
    for (const auto& n : c.AllNodes()) {
      if (n.name == name) return n;
    }
    return std::nullopt;
  }
  static bool Lists(const Cluster& c, const std::string& name) { return Find(c, name).has_value(); }

  std::filesystem::path state_file_;
  int go_port_ = 0;
};

TEST_F(ClusterInteropTest, JoinsWithTheKeyAndTheGoMemberReadsTheMetadata) {
  const auto key = Pattern(32, 1);
  auto go = StartScheduler(key);
  ASSERT_NE(go_port_, 0);
  auto agent = StartAgent(key);
  ASSERT_TRUE(agent);

  auto joined = agent->Join({GoAddr()});
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(*joined, 1);
  EXPECT_TRUE(Lists(*agent, "scheduler"));
  EXPECT_EQ(agent->Nodes(ScheduleNode), std::vector<std::string>{"scheduler"});
  // The state the Go member read from its file must arrive unchanged through the join.
  auto state = agent->PeerState();
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(std::string(state->begin(), state->end()), "the cluster's authority");

  const std::string flag_false = Hex(*NodeMeta{VuzuvivozNode, 7331, false}.Encode());
  const std::string flag_true = Hex(*NodeMeta{VuzuvivozNode, 7331, true}.Encode());
  ASSERT_EQ(flag_false.size(), 140u);  // 70 bytes
  // The Go member reports its own view, which may trail the return of Join, hence the wait.
  ASSERT_TRUE(Eventually([&] { return go->Members().count("agent-node") == 1; }));
  EXPECT_EQ(go->Members()["agent-node"], Find(*agent, "agent-node")->Address() + "=" + flag_false);

  // Taken before the call, so the event cannot arrive ahead of the point from which the wait
  // searches.
  size_t mark = go->Mark();
  ASSERT_TRUE(agent->UpdateNode(5s));
  EXPECT_TRUE(go->WaitPrefix(mark, "EVENT UPDATE agent-node " + flag_true));
  mark = go->Mark();
  // The second update inverts the flag again, so the announced bytes equal those of the join.
  ASSERT_TRUE(agent->UpdateNode(5s));
  EXPECT_TRUE(go->WaitPrefix(mark, "EVENT UPDATE agent-node " + flag_false));

  mark = go->Mark();
  ASSERT_TRUE(agent->Leave());
  EXPECT_TRUE(go->WaitPrefix(mark, "EVENT LEAVE agent-node"));
}

// Both keys are 16 bytes long, so the refusal comes from their content and not from their length.
TEST_F(ClusterInteropTest, AMemberWithTheWrongKeyIsRefused) {
  auto go = StartScheduler(Pattern(16, 2));
  ASSERT_NE(go_port_, 0);
  auto agent = StartAgent(Pattern(16, 3));
  ASSERT_TRUE(agent);
  EXPECT_FALSE(agent->Join({GoAddr()}));
  // The one node is the agent itself: the failed join left no trace of the peer on this side, nor
  // of the agent on the other.
  EXPECT_EQ(agent->NumNodes(), 1);
  EXPECT_EQ(go->Members().size(), 1u);
  EXPECT_FALSE(agent->PeerState());
}

// A killed process announces no departure, so the agent has to find out through its own probes.
TEST_F(ClusterInteropTest, AKilledGoMemberIsDeclaredDeadWithinTheSuspicionTime) {
  const auto key = Pattern(24, 4);
  auto go = StartScheduler(key);
  ASSERT_NE(go_port_, 0);
  auto agent = StartAgent(key);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->Join({GoAddr()}));
  ASSERT_EQ(agent->Nodes(ScheduleNode).size(), 1u);

  // The LAN profile with two members: suspicion multiplier 4 times the 1 s probe interval, no
  // confirmations to wait for. Allow one interval to reach the probe, one for the probe itself
  // and some slack for a loaded machine.
  const auto suspicion = 4s;
  // 4 s + 2 s + 2 s gives 8 s at most.
  const auto bound = suspicion + 2s + 2s;
  // Read before Kill, so the measured time includes the kill itself and cannot fall short of the
  // real silence.
  const auto killed_at = std::chrono::steady_clock::now();
  go->Kill();
  ASSERT_TRUE(Eventually([&] { return !Lists(*agent, "scheduler"); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
  // The lower bound shows that the node was held as suspect for the full 4 s and not dropped at
  // the first failed probe.
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, suspicion);
  // The node sets follow the member table through the event thread, a moment later.
  EXPECT_TRUE(Eventually([&] { return agent->Nodes(ScheduleNode).empty(); }));
  EXPECT_EQ(agent->NumNodes(), 1);
}

}  // namespace
}  // namespace ow::cluster
