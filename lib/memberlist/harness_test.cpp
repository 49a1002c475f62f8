// The member fed with bytes reaches the library's own handlers: gossip merged into the member
// table with its events, a push/pull exchange answered and merged, its user state delivered.
#include "tests/support/memberlist_harness_testing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/memberlist/messages.h"

namespace ow::lib::memberlist {
namespace {

class Recorder final : public Delegate, public EventDelegate {
 public:
  Bytes NodeMeta(size_t) override { return {7}; }
  void NotifyMsg(std::span<const uint8_t> msg) override { Add("msg " + Text(msg)); }
  std::vector<Bytes> GetBroadcasts(int, int) override { return {}; }
  Bytes LocalState(bool join) override { return join ? Bytes{'o', 'u', 'r', 's'} : Bytes{}; }
  void MergeRemoteState(std::span<const uint8_t> buf, bool join) override {
    Add("state " + Text(buf) + (join ? " join" : ""));
  }
  void NotifyJoin(const Node& n) override { Add("join " + n.name); }
  void NotifyLeave(const Node& n) override { Add("leave " + n.name); }
  void NotifyUpdate(const Node& n) override { Add("update " + n.name); }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

Alive AliveOf(const std::string& name, uint32_t incarnation) {
  return Alive{incarnation, name, Bytes{127, 0, 0, 2}, 7946, Bytes{1}, Bytes{1, 5, 2, 0, 0, 0}};
}

TEST(MemberHarness, DrivesTheMembersOwnHandlers) {
  auto recorder = std::make_shared<Recorder>();
  Config config;
  config.name = "me";
  config.delegate = recorder;
  config.events = recorder;
  config.enable_compression = false;  // the answer is read as it stands
  auto h = MemberHarness::New(config);
  ASSERT_TRUE(h) << h.error().Text();
  const SockAddr from = *MakeSockAddr(Bytes{127, 0, 0, 2}, 7946, AF_INET);

  // Gossip by packet: a new member, a user message, then the member's death. Events come from
  // the event thread: each is waited for before the next packet.
  for (const Bytes& packet : {Encode(MessageType::kAlive, AliveOf("peer", 1)),
                              Bytes{static_cast<uint8_t>(MessageType::kUser), 'h', 'i'},
                              Encode(MessageType::kDead, Dead{1, "peer", "other"})}) {
    (*h)->Packet(packet, from);
    (*h)->FlushEvents();
  }
  EXPECT_EQ(recorder->Seen(),
            (std::vector<std::string>{"join me", "join peer", "msg hi", "leave peer"}));

  // A joining push/pull: answered with our state and merged, user state included.
  Bytes stream{static_cast<uint8_t>(MessageType::kPushPull)};
  msgpack::Encoder e(stream);
  EncodeBody(PushPullHeader{1, 5, true}, e);
  EncodeBody(
      PushNodeState{"second", Bytes{127, 0, 0, 3}, 7946, Bytes{2}, 1, 0, Bytes{1, 5, 2, 0, 0, 0}},
      e);
  for (char c : std::string("state")) stream.push_back(static_cast<uint8_t>(c));
  const Bytes reply = (*h)->Stream(stream);
  (*h)->FlushEvents();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], static_cast<uint8_t>(MessageType::kPushPull));
  msgpack::SpanReader r(std::span<const uint8_t>(reply).subspan(1));
  auto header = DecodeFrom<PushPullHeader>(r);
  ASSERT_TRUE(header) << header.error().Text();
  EXPECT_EQ(header->nodes, 2);  // this member and the dead peer
  EXPECT_EQ(header->user_state_len, 4);
  // The join event comes from the event thread, the state from the merge itself: in any order.
  const auto seen = recorder->Seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ((std::set<std::string>{seen[4], seen[5]}),
            (std::set<std::string>{"join second", "state state join"}));
}

}  // namespace
}  // namespace ow::lib::memberlist
