/*
 * Checks the queue's sending order, byte budget, replacement rules, retirement and pruning through
 * a configurable broadcast. Each test queues messages, pulls batches and compares the texts, the
 * queue length or a counter that Finished increments. Fixed node counts make the retransmit limits
 * predictable.
 */
#include "lib/memberlist/queue.h"

#include <gtest/gtest.h>

#include <string>

namespace ow::lib::memberlist {
namespace {

class TestBroadcast : public Broadcast {
 public:
  // `finished` is borrowed and may be null; several broadcasts can share one counter, which then
  // totals their Finished calls.
  TestBroadcast(std::string msg, std::string name = "", bool unique = false,
                int* finished = nullptr)
      : msg_(msg.begin(), msg.end()),
        name_(std::move(name)),
        unique_(unique),
        finished_(finished) {}
  bool Invalidates(const Broadcast& other) const override {
    // Unnamed test broadcasts invalidate others with the same first byte.
    auto m = other.Message();
    return !m.empty() && !msg_.empty() && m[0] == msg_[0];
  }
  std::span<const uint8_t> Message() const override { return msg_; }
  void Finished() override {
    if (finished_) ++*finished_;
  }
  std::string_view Name() const override { return name_; }
  bool Unique() const override { return unique_; }

 private:
  Bytes msg_;
  std::string name_;
  bool unique_;
  int* finished_;
};

std::vector<std::string> Texts(const std::vector<Bytes>& msgs) {
  std::vector<std::string> out;
  for (const Bytes& m : msgs) out.emplace_back(m.begin(), m.end());
  return out;
}

TEST(TransmitLimitedQueue, FewestTransmitsFirstThenLargest) {
  TransmitLimitedQueue q([] { return 10; }, 1);  // limit 1 * ceil(log10(11)) = 2
  // Unnamed and unique, so QueueBroadcast tries neither way of replacing queued messages.
  q.QueueBroadcast(std::make_shared<TestBroadcast>("a", "", true));
  q.QueueBroadcast(std::make_shared<TestBroadcast>("bbb", "", true));
  q.QueueBroadcast(std::make_shared<TestBroadcast>("cc", "", true));
  EXPECT_EQ(q.NumQueued(), 3u);
  // Everything fits: largest first.
  EXPECT_EQ(Texts(q.GetBroadcasts(2, 100)), (std::vector<std::string>{"bbb", "cc", "a"}));
  q.QueueBroadcast(std::make_shared<TestBroadcast>("dddd", "", true));
  // The fresh one goes before those sent once already.
  EXPECT_EQ(Texts(q.GetBroadcasts(2, 100)), (std::vector<std::string>{"dddd", "bbb", "cc", "a"}));
  // The first three reached their limit of two transmissions.
  EXPECT_EQ(q.NumQueued(), 1u);
  // This is the second transmission of "dddd", which retires it and empties the queue.
  EXPECT_EQ(Texts(q.GetBroadcasts(2, 100)), (std::vector<std::string>{"dddd"}));
  EXPECT_EQ(q.NumQueued(), 0u);
  EXPECT_TRUE(q.GetBroadcasts(2, 100).empty());
}

TEST(TransmitLimitedQueue, ByteLimitPicksTheLargestThatFits) {
  // The limit is 3 * ceil(log10(11)) = 6, so no message retires in this test.
  TransmitLimitedQueue q([] { return 10; }, 3);
  for (const char* m : {"1", "22", "333", "4444"}) {
    q.QueueBroadcast(std::make_shared<TestBroadcast>(m, "", true));
  }
  // 8 bytes with 2 of overhead each: "4444" (6), then nothing else fits in the 2 left.
  EXPECT_EQ(Texts(q.GetBroadcasts(2, 8)), (std::vector<std::string>{"4444"}));
  // 9 bytes: "333" (5), then "22"? 4 left, "22" costs 4: yes.
  EXPECT_EQ(Texts(q.GetBroadcasts(2, 9)), (std::vector<std::string>{"333", "22"}));
  // The overhead alone uses up the 2 bytes, so the loop stops before choosing a message, although
  // four are queued.
  EXPECT_TRUE(q.GetBroadcasts(2, 2).empty());
}

TEST(TransmitLimitedQueue, NamedBroadcastsReplaceTheirPredecessor) {
  TransmitLimitedQueue q([] { return 10; }, 3);
  // Declared after q and so destroyed before it. The queue's destructor does not call Finished, so
  // nothing writes through the pointer by then.
  int finished = 0;
  q.QueueBroadcast(std::make_shared<TestBroadcast>("old", "node-a", false, &finished));
  q.QueueBroadcast(std::make_shared<TestBroadcast>("other", "node-b", false, &finished));
  q.QueueBroadcast(std::make_shared<TestBroadcast>("new", "node-a", false, &finished));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(q.NumQueued(), 2u);
  auto sent = Texts(q.GetBroadcasts(0, 100));
  // Neither was sent before, so length decides: "other" has 5 bytes, "new" has 3.
  EXPECT_EQ(sent, (std::vector<std::string>{"other", "new"}));
}

TEST(TransmitLimitedQueue, UnnamedBroadcastsInvalidateButUniqueOnesDoNot) {
  TransmitLimitedQueue q([] { return 10; }, 3);
  int finished = 0;
  q.QueueBroadcast(std::make_shared<TestBroadcast>("x1", "", false, &finished));
  // Shares the first byte 'x' with "x1" and so invalidates it.
  q.QueueBroadcast(std::make_shared<TestBroadcast>("x2", "", false, &finished));
  EXPECT_EQ(finished, 1);
  // Being unique, "x3" skips the Invalidates scan despite the same first byte, so "x2" stays
  // queued beside it.
  q.QueueBroadcast(std::make_shared<TestBroadcast>("x3", "", true, &finished));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(q.NumQueued(), 2u);
}

TEST(TransmitLimitedQueue, FinishedOnceTheLimitIsReached) {
  int n = 2;
  TransmitLimitedQueue q([&] { return n; }, 4);  // 4 * ceil(log10(3)) = 4
  int finished = 0;
  q.QueueBroadcast(std::make_shared<TestBroadcast>("m", "node", false, &finished));
  // Three sends raise the count to 3, still below the limit of 4; the fourth finishes the message.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(q.GetBroadcasts(0, 100).size(), 1u);
    EXPECT_EQ(finished, 0);
  }
  EXPECT_EQ(q.GetBroadcasts(0, 100).size(), 1u);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(q.NumQueued(), 0u);
}

TEST(TransmitLimitedQueue, PruneAndReset) {
  TransmitLimitedQueue q([] { return 10; }, 3);
  int finished = 0;
  for (const char* m : {"a", "b", "c", "d"}) {
    q.QueueBroadcast(std::make_shared<TestBroadcast>(m, m, false, &finished));
  }
  // With equal counts and lengths the newest go first, so "d" and "c" are sent. Prune then takes
  // from the back of the order and drops exactly these two.
  q.GetBroadcasts(0, 2);  // two of them now have one transmission
  q.Prune(2);
  EXPECT_EQ(q.NumQueued(), 2u);
  EXPECT_EQ(finished, 2);
  // The ones never sent remain.
  EXPECT_EQ(q.GetBroadcasts(0, 100).size(), 2u);
  q.Reset();
  EXPECT_EQ(q.NumQueued(), 0u);
  // Two finished by Prune and two by Reset; the sends in between stay under the limit of 6 and
  // finish none.
  EXPECT_EQ(finished, 4);
}

}  // namespace
}  // namespace ow::lib::memberlist
