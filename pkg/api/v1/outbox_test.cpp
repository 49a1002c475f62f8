#include "pkg/api/v1/outbox.h"

#include "pkg/api/v1/vuzuvivoz.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <chrono>

namespace ow::api::v1 {
namespace {

using Reply = gen::ContainerLogResponse;
using Box = internal::Outbox<Reply>;

Reply Message(std::string&& bytes) {
  Reply r;
  r.set_output(std::move(bytes));
  return r;
}

// A message of the size a call makes.
constexpr size_t kMessage = kSharedPiece;

Box::Offering Own(size_t size) { return {Message(std::string(size, 'x')), nullptr, nullptr, size}; }

// One call's outbox on a budget of its own, with the cuts the budget chose counted.
struct Call {
  explicit Call(OutputBudget& budget, size_t limit = 1 << 20)
      : box(budget, limit, offers_mu, [this] { ++cuts; }, false) {}
  Box::OfferResult Offer(Box::Offering&& e) {
    std::lock_guard lock(offers_mu);
    return box.Offer(std::move(e));
  }
  std::mutex offers_mu;
  int cuts = 0;
  Box box;
};

// The budget holds every byte the outbox holds (the message in flight with the transport's
// copies of it) until it is written or dropped; what the client has still to take leaves the
// copies out.
TEST(OutboxTest, EveryByteIsInTheBudgetUntilWrittenOrDropped) {
  OutputBudget budget(SIZE_MAX);
  Call call(budget);
  Box& box = call.box;
  auto expect = [&](size_t held, size_t behind, const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(budget.Held(), held);
    EXPECT_EQ(box.Behind(), behind);
  };
  box.Push(Message("a"), 100);
  expect(100, 100, "queued");
  EXPECT_EQ(box.StartWrite().output(), "a");
  expect(100 * (1 + kTransportCopies), 100, "in flight");
  box.Push(Message("b"), 50);
  auto offered = call.Offer(Own(30));
  EXPECT_TRUE(offered.taken);
  EXPECT_TRUE(offered.wake) << "the first offer wakes the call";
  expect(100 * (1 + kTransportCopies) + 80, 180, "with one of its own and one offered");
  EXPECT_FALSE(box.NextOffered(false)) << "a write's end takes the next offer";
  EXPECT_EQ(box.WriteDone(true).output(), "a");
  expect(80, 80, "written");
  auto next = box.NextOffered(false);
  ASSERT_TRUE(next);
  expect(50, 50, "an offer taken, not yet queued");
  box.Push(std::move(*next), 30);
  expect(80, 80, "queued behind the call's own");
  box.DropWaiting();
  expect(0, 0, "dropped");
  EXPECT_FALSE(call.Offer(Own(10)).taken) << "no offers once dropped";
  box.Close();
  expect(0, 0, "closed");
}

// A chunk several calls share counts once while any of them holds it; each takes it a piece at
// a time, and what a client has in its queue is not counted twice as behind.
TEST(OutboxTest, ASharedChunkGoesOutInPiecesAndCountsOnce) {
  OutputBudget budget(SIZE_MAX);
  Call a(budget), b(budget);
  std::string bytes(kSharedPiece * 2 + 100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
  const auto chunk = std::make_shared<const SharedChunk>(bytes, &budget);
  const size_t counted = chunk->Size() + 6;
  ASSERT_TRUE(a.Offer({Reply(), chunk, &Message, counted}).taken);
  ASSERT_TRUE(b.Offer({Reply(), chunk, &Message, counted}).taken);
  EXPECT_EQ(budget.Held(), counted);
  EXPECT_EQ(a.box.Behind(), counted);

  std::string got;
  size_t queued = 0;
  while (auto piece = a.box.NextOffered(false)) {
    EXPECT_LE(piece->output().size(), kSharedPiece);
    got += piece->output();
    const size_t size = piece->ByteSizeLong();
    a.box.Push(std::move(*piece), size);
    queued += size;
    if (got.size() < bytes.size()) {
      EXPECT_EQ(a.box.Behind(), counted - got.size() + queued) << "after " << got.size();
    }
  }
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(a.box.Behind(), queued);
  EXPECT_EQ(budget.Held(), counted + queued) << "b still holds the chunk";
  b.box.Close();
  EXPECT_EQ(budget.Held(), queued);
  a.box.Close();
  EXPECT_EQ(budget.Held(), 0u);
}

// A call whose write is in flight is not woken by offers: the write's end takes them. One that
// took everything and writes nothing is woken by the next offer.
TEST(OutboxTest, AnOfferWakesTheCallOnlyWhenNothingWillTakeIt) {
  OutputBudget budget(SIZE_MAX);
  Call call(budget);
  Box& box = call.box;
  box.Push(Message("own"), 3);
  box.StartWrite();
  EXPECT_TRUE(call.Offer(Own(1)).wake);
  EXPECT_FALSE(call.Offer(Own(2)).wake);
  EXPECT_FALSE(box.NextOffered(false));
  EXPECT_FALSE(call.Offer(Own(3)).wake) << "the write in flight takes it";
  // Before a message of its own, or the call's end, every offer is taken, writing or not.
  for (size_t want = 1; want <= 3; ++want) {
    auto m = box.NextOffered(true);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->output().size(), want);
  }
  box.WriteDone(true);
  EXPECT_FALSE(box.NextOffered(false));
  EXPECT_TRUE(call.Offer(Own(4)).wake) << "idle with nothing offered: the next offer wakes it";
}

// Within its bound anything is admitted; past it only a client that takes data and took some
// within the stall limit may fall further behind, up to the hard bound. An offer past that is
// refused and leaves how far behind the client was, and no later offer is taken.
TEST(OutboxTest, AdmitsWithinItsBoundsAndRefusesOffersPastThem) {
  constexpr size_t kLimit = 1000;
  struct Case {
    const char* name;
    bool has_taken;
    size_t behind, more;
    bool admitted;
  };
  const Case cases[] = {
      {"within the bound", false, 500, 500, true},
      {"past it, its client never took", false, 900, 200, false},
      {"past it, its client takes", true, 900, 200, true},
      {"past the hard bound", true, kLimit * kHardBoundFactor, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBudget budget(SIZE_MAX);
    Call call(budget, kLimit);
    if (c.has_taken) {
      // A write its transport took.
      call.box.Push(Message(""), kMessage);
      call.box.StartWrite();
      call.box.WriteDone(true);
    }
    if (c.behind > 0) call.box.Push(Message(""), c.behind);
    EXPECT_EQ(call.box.Admits(c.more), c.admitted);
    auto offered = call.Offer(Own(c.more));
    EXPECT_EQ(offered.taken, c.admitted);
    if (!c.admitted) {
      EXPECT_TRUE(offered.wake) << "the call is woken to be cut off";
      EXPECT_EQ(call.box.OfferCut(), c.behind + c.more);
      EXPECT_FALSE(call.Offer(Own(1)).taken);
    } else {
      EXPECT_EQ(call.box.OfferCut(), 0u);
    }
  }
}

// Past the budget the outbox whose client took nothing is the one chosen to go, and it takes no
// more; one whose client takes stays.
TEST(OutboxTest, TheBudgetCutsTheCallWhoseClientTookNothing) {
  constexpr size_t kBudget = size_t(1) << 20;
  OutputBudget budget(kBudget);
  Call reader(budget), silent(budget);
  reader.box.Push(Message(""), kMessage);
  reader.box.StartWrite();
  reader.box.WriteDone(true);
  silent.box.Push(Message(""), kBudget / 2);
  EXPECT_EQ(silent.cuts, 0) << "within the budget";
  silent.box.StartWrite();
  EXPECT_EQ(silent.cuts, 1) << "the transport's copies count too";
  EXPECT_TRUE(silent.box.Cutting());
  reader.box.Push(Message(""), 100);
  EXPECT_EQ(reader.cuts, 0);
  EXPECT_EQ(silent.cuts, 1);
  EXPECT_FALSE(silent.Offer(Own(1)).taken) << "one chosen to go takes no more";
}

// A client that takes one message every 0.3 s, from its first, keeps taking: its call admits
// what comes for it up to the hard bound, over more than the stall time, and the budget never
// chooses it; past the hard bound it is refused.
TEST(OutboxTest, AReaderTakingAMessageEveryThirdOfASecondIsNeverCutBeforeTheHardBound) {
  constexpr size_t kLimit = kDefaultSendQueueBytes;
  constexpr size_t kHard = kLimit * kHardBoundFactor;
  OutputBudget budget(kHard * 2);
  Call call(budget, kLimit);
  constexpr size_t kOffer = 1 << 20;
  const auto started = std::chrono::steady_clock::now();
  size_t offered = 0;
  bool refused = false;
  for (int round = 0; !refused && round < 100; ++round) {
    // Its client takes one message a round.
    call.box.Push(Message(""), kMessage);
    call.box.StartWrite();
    call.box.WriteDone(true);
    // What comes for it meanwhile: the hard bound is reached over 2 s.
    for (size_t i = 0; i < kHard / kOffer / 7 + 1; ++i) {
      if (!call.Offer(Own(kOffer)).taken) {
        refused = true;
        break;
      }
      offered += kOffer;
    }
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(refused);
  EXPECT_GT(std::chrono::steady_clock::now() - started, kStallLimit);
  EXPECT_GT(offered + kOffer, kHard) << "refused before the hard bound";
  EXPECT_LE(offered, kHard);
  EXPECT_EQ(call.cuts, 0) << "the budget chose a reader that takes";
}

}  // namespace
}  // namespace ow::api::v1
