#include "pkg/api/v1/output_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ow::api::v1 {
namespace {

using Clock = OutputBudget::Clock;
using std::chrono::milliseconds;
// A message its transport took: its client took it.
constexpr size_t kTaking = 32 << 10;

// Calls of one budget, each with what its client did: the calls cut are recorded by name.
struct Calls {
  explicit Calls(size_t limit) : budget(limit) {}
  std::shared_ptr<OutputBudget::Account> Open(const std::string& name, bool paced = false) {
    auto a = budget.Open([this, name] { cut.push_back(name); }, paced, start);
    accounts.push_back(a);
    return a;
  }
  OutputBudget budget;
  const Clock::time_point start = Clock::now();
  std::vector<std::shared_ptr<OutputBudget::Account>> accounts;
  std::vector<std::string> cut;
};

// Past the budget the call whose client has taken nothing for longest goes, then the next,
// until what stays fits; one whose client took a message within the last second, and one its
// client paces, never go; nothing goes while the budget holds.
TEST(OutputBudgetTest, CutsTheReadersThatTookNothingForLongestAndNeverATakingOne) {
  struct Case {
    std::string name;
    std::vector<int> took_ms_ago;  // per call: -1 never took, else when it last took
    std::vector<size_t> held;      // what each holds before the last charge
    size_t charge;                 // then charged to call 0
    std::vector<std::string> cut;
  };
  const std::vector<Case> cases = {
      {"within the budget", {-1, -1}, {40, 40}, 20, {}},
      {"the one that never took, not the one holding most", {100, -1}, {80, 10}, 20, {"c1"}},
      {"longest first, as many as needed", {1500, 3000, 2000}, {30, 20, 20}, 60, {"c1", "c2"}},
      {"a taking reader is never cut, even holding most", {500, 1200}, {60, 30}, 20, {"c1"}},
      {"none to cut: the budget waits for one", {0, 900}, {60, 30}, 20, {}},
      {"the same wait: the one holding most", {2000, 2000}, {20, 60}, 30, {"c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls(100);
    const Clock::time_point now = calls.start + std::chrono::seconds(10);
    // Each holds its bytes from the start, and its client last took one of them then.
    for (size_t i = 0; i < c.held.size(); ++i) {
      auto a = calls.Open("c" + std::to_string(i));
      calls.budget.Charge(*a, c.held[i], calls.start);
      if (c.took_ms_ago[i] >= 0)
        calls.budget.Took(*a, kTaking, now - milliseconds(c.took_ms_ago[i]));
    }
    calls.cut.clear();
    calls.budget.Charge(*calls.accounts[0], c.charge, now);
    EXPECT_EQ(calls.cut, c.cut);
  }
}

TEST(OutputBudgetTest, APacedCallIsNeverCutAndWhatGoesIsGivenBack) {
  Calls calls(100);
  const Clock::time_point late = calls.start + std::chrono::seconds(10);
  auto paced = calls.Open("paced", true);
  auto silent = calls.Open("silent");
  calls.budget.Charge(*paced, 70, late);
  calls.budget.Charge(*silent, 20, late - std::chrono::seconds(2));
  calls.budget.Charge(*silent, 20, late);
  EXPECT_EQ(calls.cut, std::vector<std::string>{"silent"});
  // Being cut, it counts as gone: more for it cuts nothing more.
  calls.budget.Charge(*silent, 5, late);
  EXPECT_EQ(calls.cut.size(), 1u);
  EXPECT_EQ(calls.budget.Held(), 115u);
  calls.budget.Close(silent);
  EXPECT_EQ(calls.budget.Held(), 70u);
  calls.budget.Release(*paced, 70);
  EXPECT_EQ(calls.budget.Held(), 0u);
  EXPECT_EQ(paced->Held(), 0u);
}

// A reader that had nothing to take and is given a message is not behind: it waits from then.
TEST(OutputBudgetTest, AReaderGivenAMessageWithNothingBeforeWaitsFromThen) {
  Calls calls(100);
  const Clock::time_point now = calls.start + std::chrono::seconds(10);
  auto idle = calls.Open("idle");
  auto stalled = calls.Open("stalled");
  // The idle one took all it had 5 s ago; the stalled one took 3 s ago and still holds more.
  calls.budget.Took(*idle, kTaking, now - std::chrono::seconds(5));
  calls.budget.Charge(*stalled, 60, now - std::chrono::seconds(4));
  calls.budget.Took(*stalled, kTaking, now - std::chrono::seconds(3));
  calls.budget.Charge(*idle, 60, now - milliseconds(10));
  EXPECT_EQ(calls.cut, std::vector<std::string>{"stalled"});
  // The same when the call says so before its bytes are counted.
  calls.cut.clear();
  calls.budget.Close(stalled);
  stalled = calls.Open("stalled");
  calls.budget.Charge(*stalled, 60, now - std::chrono::seconds(4));
  calls.budget.Took(*stalled, kTaking, now - std::chrono::seconds(3));
  calls.budget.Release(*idle, 60);
  calls.budget.Waiting(*idle, now - milliseconds(10));
  calls.budget.Charge(*idle, 60, now);
  EXPECT_EQ(calls.cut, std::vector<std::string>{"stalled"});
}

// A reader of bursts that took the last one whole more than a second ago is not cut for the
// next: nothing goes while the only others are readers whose transport still takes their bytes.
TEST(OutputBudgetTest, AReaderThatTookAllItHadIsNotCutForTheNextBurst) {
  Calls calls(100);
  const Clock::time_point now = calls.start + std::chrono::seconds(10);
  auto bursts = calls.Open("bursts");
  auto windows = calls.Open("windows");
  calls.budget.Charge(*windows, 70, now - std::chrono::seconds(3));
  calls.budget.Took(*windows, kTaking, now - milliseconds(500));
  calls.budget.Charge(*bursts, 20, now - milliseconds(1300));
  calls.budget.Took(*bursts, kTaking, now - milliseconds(1200));
  calls.budget.Release(*bursts, 20);
  calls.budget.Charge(*bursts, 40, now);
  EXPECT_TRUE(calls.cut.empty());
  // Once the transport's taking is a second old, that one goes.
  calls.budget.Charge(*bursts, 1, now + milliseconds(600));
  EXPECT_EQ(calls.cut, std::vector<std::string>{"windows"});
}

// A write its transport took, of any size and its call's first, makes its client one that takes:
// a reader whose first small messages went within the last second is never cut, one whose last
// went longer ago is.
TEST(OutputBudgetTest, AnyWriteTakenFromTheFirstIsTaking) {
  Calls calls(100);
  const Clock::time_point now = calls.start + std::chrono::seconds(10);
  auto first = calls.Open("first");
  auto earlier = calls.Open("earlier");
  calls.budget.Charge(*first, 40, now - std::chrono::seconds(2));
  calls.budget.Took(*first, 1, now - milliseconds(900));
  calls.budget.Charge(*earlier, 40, now - std::chrono::seconds(3));
  calls.budget.Took(*earlier, kTaking, now - milliseconds(1100));
  calls.budget.Charge(*first, 40, now);
  EXPECT_EQ(calls.cut, std::vector<std::string>{"earlier"});
}

// A client's input that its process has not taken counts: past the budget the call holding
// input its process took none of for a second goes (after readers that take nothing, as long
// as they idle); one whose process takes stays, and what a call gives back leaves the budget.
TEST(OutputBudgetTest, InputHeldCountsAndTheCallWhoseProcessTakesNoneGoes) {
  Calls calls(100);
  const Clock::time_point now = calls.start + std::chrono::seconds(10);
  auto stuck = calls.Open("stuck");
  auto taking = calls.Open("taking");
  calls.budget.HoldInput(*stuck, 50, now - std::chrono::seconds(2));
  calls.budget.HoldInput(*taking, 50, now - std::chrono::seconds(2));
  calls.budget.HoldInput(*taking, 40, now - milliseconds(100));
  EXPECT_EQ(calls.budget.Held(), 90u);
  EXPECT_EQ(stuck->Held(), 0u) << "input is not output behind";
  EXPECT_TRUE(calls.cut.empty());
  calls.budget.HoldInput(*taking, 60, now);
  EXPECT_EQ(calls.cut, std::vector<std::string>{"stuck"});
  calls.budget.Close(stuck);
  calls.budget.HoldInput(*taking, 0, now);
  EXPECT_EQ(calls.budget.Held(), 0u);
}

// A reader opened long before any output came waits from its first byte: while its first message
// is still on its way it is not the one to go, but a reader the same output found stuck is.
TEST(OutputBudgetTest, AReaderWaitsFromItsFirstByteNotFromItsOpening) {
  Calls calls(100);
  const Clock::time_point now = calls.start + std::chrono::seconds(10);
  auto early = calls.Open("early");
  auto stuck = calls.Open("stuck");
  calls.budget.Charge(*stuck, 40, now - milliseconds(1500));
  calls.budget.Took(*stuck, kTaking, now - milliseconds(1200));
  calls.budget.Charge(*early, 50, now - milliseconds(10));
  calls.budget.Charge(*stuck, 20, now);
  EXPECT_EQ(calls.cut, std::vector<std::string>{"stuck"});
}

// A chunk several calls share is one copy: it counts once while any of them holds it. Past the
// budget, cutting one of its holders frees none of it, so the calls that go are as many as free
// the excess in bytes of their own: here both silent ones, never the taking one.
TEST(OutputBudgetTest, ASharedChunkCountsOnceAndItsHoldersGoTogether) {
  Calls calls(100);
  const Clock::time_point now = calls.start + std::chrono::seconds(10);
  auto a = calls.Open("a");
  auto b = calls.Open("b");
  const SharedChunk first(std::string(60, 'x'));
  calls.budget.ChargeShared(*a, first, 60, now);
  calls.budget.ChargeShared(*b, first, 60, now);
  EXPECT_EQ(calls.budget.Held(), 60u);
  EXPECT_EQ(a->Held(), 60u);
  EXPECT_TRUE(calls.cut.empty());
  calls.budget.ReleaseShared(*a, first, 60);
  EXPECT_EQ(calls.budget.Held(), 60u);
  calls.budget.ReleaseShared(*b, first, 60);
  EXPECT_EQ(calls.budget.Held(), 0u);

  auto reader = calls.Open("reader");
  const SharedChunk second(std::string(80, 'y'));
  for (auto* x : {a.get(), b.get(), reader.get()}) {
    calls.budget.ChargeShared(*x, second, 80, now - std::chrono::seconds(2));
  }
  calls.budget.Charge(*a, 10, now - std::chrono::seconds(2));
  calls.budget.Charge(*b, 10, now - std::chrono::seconds(2));
  calls.budget.Took(*reader, kTaking, now - milliseconds(10));
  EXPECT_EQ(calls.budget.Held(), 100u);
  calls.budget.Charge(*reader, 15, now);
  std::sort(calls.cut.begin(), calls.cut.end());
  EXPECT_EQ(calls.cut, (std::vector<std::string>{"a", "b"}));
  // Closing gives back their own bytes; the chunk stays while the reader holds it.
  calls.budget.ReleaseShared(*a, second, 80);
  calls.budget.Close(a);
  calls.budget.ReleaseShared(*b, second, 80);
  calls.budget.Close(b);
  EXPECT_EQ(calls.budget.Held(), 95u);
  calls.budget.ReleaseShared(*reader, second, 80);
  EXPECT_EQ(calls.budget.Held(), 15u);
}

// Readers of one source that take nothing share its backlog, which goes only with the last of
// them: one cut for the budget takes the others of its source with it (and no other call), even
// when its own bytes alone would cover the excess.
TEST(OutputBudgetTest, ReadersOfOneSourceThatTakeNothingGoTogether) {
  Calls calls(100);
  const Clock::time_point now = calls.start + std::chrono::seconds(10);
  const int relay = 0, other_relay = 0;
  const SharedChunk backlog(std::string(60, 'x'), &relay);
  auto elsewhere = calls.Open("elsewhere");
  const SharedChunk other(std::string(20, 'z'), &other_relay);
  calls.budget.ChargeShared(*elsewhere, other, 20, now - std::chrono::seconds(2));
  for (const char* name : {"x", "y", "z"}) {
    auto a = calls.Open(name);
    calls.budget.ChargeShared(*a, backlog, 60, now - std::chrono::seconds(3));
    calls.budget.Charge(*a, 6, now - std::chrono::seconds(3));
  }
  EXPECT_EQ(calls.budget.Held(), 98u);
  EXPECT_TRUE(calls.cut.empty());
  calls.budget.Charge(*calls.accounts[1], 4, now);
  std::sort(calls.cut.begin(), calls.cut.end());
  EXPECT_EQ(calls.cut, (std::vector<std::string>{"x", "y", "z"}));
}

}  // namespace
}  // namespace ow::api::v1
