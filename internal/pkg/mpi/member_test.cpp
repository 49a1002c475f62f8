/*
 * Runs members over real loopback sockets: accepted and refused key sizes, a join that fails, two
 * members that exchange a message, and a join without addresses. The queue holds one event, so a
 * member's own join has to be taken before later events can come through. Checks that nothing more
 * arrives wait only 300 ms.
 */
#include "internal/pkg/mpi/member.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace ow::mpi {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

Bytes Key(std::size_t n) { return Bytes(n, 'k'); }

// Equal sizes give equal keys, so members made with the default can talk to each other.
std::vector<MemberOption> Options(std::size_t key_size = 32) {
  return {WithBindAddress("127.0.0.1"), WithSecretKey(Key(key_size))};
}

// The next event, waiting generously for a loaded machine.
std::optional<MemberEvent> Next(Member& m) { return m.Events().Receive(milliseconds(20000)); }

TEST(Member, KeySizes) {
  // Size 0 is refused like 20: an empty key is an error, not a member without encryption.
  for (std::size_t n : {16, 24, 32, 20, 0}) {
    auto m = NewMember("m" + std::to_string(n), "", Options(n));
    if (n == 16 || n == 24 || n == 32) {
      ASSERT_TRUE(m) << n << ": " << m.error().Text();
      auto own = Next(**m);
      ASSERT_TRUE(own);
      EXPECT_EQ(own->type, EventJoin);
      EXPECT_EQ(own->node.name, "m" + std::to_string(n));
      // Nothing beyond its own join without a peer.
      EXPECT_FALSE((*m)->Events().Receive(milliseconds(300)));
    } else {
      ASSERT_FALSE(m) << n;
      EXPECT_EQ(m.error().Text(), "key size must be 16, 24 or 32 bytes");
    }
  }
}

TEST(Member, JoinThatNobodyAnswersIsOneError) {
  // A port of ours that listens to nobody: bound by a member that is then shut down.
  std::string address;
  {
    auto gone = NewMember("gone", "", Options());
    ASSERT_TRUE(gone);
    address = (*gone)->List().LocalNode().Address();
  }
  auto m = NewMember("lonely", address, Options());
  ASSERT_TRUE(m) << m.error().Text();
  auto own = Next(**m);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->type, EventJoin);
  // NewMember succeeded because the join runs in the background; its failure shows only here, as
  // the event after the own join.
  auto failed = Next(**m);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->type, EventError);
  EXPECT_TRUE(failed->error.Text().starts_with("while joining peer " + address + ": "))
      << failed->error.Text();
  EXPECT_FALSE((*m)->Events().Receive(milliseconds(300)));
  // The member list is shut down.
  EXPECT_FALSE((*m)->List().Join({address}));
}

TEST(Member, TwoMembersSeeEachOtherAndCarryMessages) {
  auto a = NewMember("alpha", "", Options());
  ASSERT_TRUE(a);
  auto b = NewMember("beta", (*a)->List().LocalNode().Address(), Options());
  ASSERT_TRUE(b);
  for (Member* m : {a->get(), b->get()}) {
    // The set ignores repeated joins and the loop passes over other event types, so it ends only
    // once both names were seen.
    std::set<std::string> joined;
    while (joined.size() < 2) {
      auto e = Next(*m);
      ASSERT_TRUE(e) << "joins seen: " << joined.size();
      ASSERT_NE(e->type, EventError) << e->error.Text();
      if (e->type == EventJoin) joined.insert(e->node.name);
    }
    EXPECT_EQ(joined, (std::set<std::string>{"alpha", "beta"}));
  }
  // The zero and 0xff bytes show that the payload is carried as binary, not as text.
  const Bytes message = {0, 1, 2, 0xff, 'x'};
  {
    auto members = (*b)->List().Members();
    auto to = std::find_if(members.begin(), members.end(),
                           [](const auto& n) { return n.name == "alpha"; });
    ASSERT_NE(to, members.end());
    ASSERT_TRUE((*b)->List().SendReliable(*to, message));
  }
  // Updates or other events may precede the message; the time limit in Next ends the loop if it
  // never comes.
  for (;;) {
    auto e = Next(**a);
    ASSERT_TRUE(e);
    if (e->type != EventMessage) continue;
    EXPECT_EQ(e->message, message);
    break;
  }
}

TEST(Member, JoinWithoutAddressesFails) {
  auto m = NewMember("solo", "", Options());
  ASSERT_TRUE(m);
  // Called directly, because NewMember skips the join when its address is empty.
  auto n = Join((*m)->List(), {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "at least one master peer address is required to join cluster");
}

}  // namespace
}  // namespace ow::mpi
