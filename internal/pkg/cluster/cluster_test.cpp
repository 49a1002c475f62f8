/*
 * Checks cluster membership from the encoded metadata record up to live members that join,
 * exchange state and leave over loopback sockets. The record tests compare exact bytes, and the
 * option tests compare exact error texts. The live tests build members through Start, which gives
 * each a name of its own and a system-chosen port, then join them by the address AddressOf reads
 * while a member is still alone. News of a join, update or departure reaches the other members
 * with a delay, so checks on what another member sees poll through Eventually instead of looking
 * once.
 */
#include "internal/pkg/cluster/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "internal/pkg/cluster/options.h"
#include "lib/memberlist/memberlist.h"
#include "pkg/config/config.h"
#include "tests/support/memberlist_testing.h"

namespace ow::cluster {
namespace {

using namespace std::chrono_literals;
using lib::memberlist::testing::Eventually;

// Spaces are dropped first, so digits pair up across the gaps: "3B FF" becomes 3BFF and then the
// two bytes 3B and FF. An odd last digit is ignored, and a pair that does not start with a hex
// digit makes stoi throw.
std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Takes `a` by value so that the first part can be extended in place and returned, which lets
// calls be nested.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The description of NodeMeta every encoding starts with.
const std::vector<uint8_t> kDescription = Concat(
    Concat(Concat(Hex("3B FF 81 03 01 01 08"), Bytes("NodeMeta")), Hex("01 FF 82 00 01 03 01 04")),
    Concat(Concat(Concat(Bytes("Node"), Hex("01 06 00 01 08")),
                  Concat(Bytes("GRPCPort"), Hex("01 06 00 01 0A"))),
           Concat(Bytes("UpdateFlag"), Hex("01 02 00 00 00"))));

TEST(NodeMeta, EncodesTheBytesOtherMembersRead) {
  auto flag_false = NodeMeta{VuzuvivozNode, 7331, false}.Encode();
  ASSERT_TRUE(flag_false) << flag_false.error().Text();
  // The port 7331 is 1CA3 in hex and shows up as the bytes 1C A3. The whole encoding is compared
  // because other members parse these bytes, so a change of layout would break a cluster of mixed
  // builds.
  EXPECT_EQ(*flag_false, Concat(kDescription, Hex("09 FF 82 01 01 01 FE 1C A3 00")));
  // 60 bytes of description plus the 10 of the record.
  EXPECT_EQ(flag_false->size(), 70u);
  auto flag_true = NodeMeta{VuzuvivozNode, 7331, true}.Encode();
  ASSERT_TRUE(flag_true);
  // A set flag makes the record two bytes longer than the one above, and its leading byte goes
  // from 09 to 0B accordingly.
  EXPECT_EQ(*flag_true, Concat(kDescription, Hex("0B FF 82 01 01 01 FE 1C A3 01 01 00")));

  NodeMeta back;
  ASSERT_TRUE(back.Decode(*flag_true));
  EXPECT_EQ(back.Node, VuzuvivozNode);
  EXPECT_EQ(back.GRPCPort, 7331);
  EXPECT_TRUE(back.UpdateFlag);

  // Decode has to report failure on no input, on a valid record that lacks the description in
  // front, and on plain garbage. NodesWithUnreadableMetadataAreIgnored relies on such failures
  // when a foreign member announces itself.
  for (const auto& garbled :
       {std::vector<uint8_t>{}, Hex("09 FF 82 01 01 01 FE 1C A3 00"), Hex("de ad be ef")}) {
    NodeMeta m;
    EXPECT_FALSE(m.Decode(garbled));
  }
}

TEST(NodeMeta, TextIsTheTypeName) {
  EXPECT_EQ((NodeMeta{VuzuvivozNode, 1, false}).String(), "vuzuvivoz node");
  EXPECT_EQ((NodeMeta{ScheduleNode, 1, false}).String(), "scheduler node");
  // A type outside the two known ones is tolerated and yields no text.
  EXPECT_EQ((NodeMeta{3, 1, false}).String(), "");
}

TEST(VuzuvivozMeta, CarriesTheConfiguredPort) {
  // The port is configured as text, so VuzuvivozMeta has to parse it and check its range.
  config::Global().Set("grpc.port", std::string("7331"));
  auto meta = VuzuvivozMeta();
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->Node, VuzuvivozNode);
  EXPECT_EQ(meta->GRPCPort, 7331);
  EXPECT_FALSE(meta->UpdateFlag);
  // 70000 is a well-formed number above 65535, the highest port, so building the metadata has to
  // fail and not cut the value down to 16 bits.
  config::Global().Set("grpc.port", std::string("70000"));
  EXPECT_FALSE(VuzuvivozMeta());
}

// Port 0 lets the system pick a free port, so tests do not collide with each other or with a
// running service.
std::vector<ConfigOption> Loopback(NodeMeta meta, std::vector<uint8_t> state = {}) {
  return {WithBindHostPort("127.0.0.1:0"), WithNodeMeta(meta, std::move(state))};
}

// Each case breaks one thing and expects New to return the matching error and no member.
TEST(New, RefusesBadOptions) {
  const NodeMeta meta{VuzuvivozNode, 7331, false};
  struct Case {
    NetworkEnvironment env;
    std::vector<ConfigOption> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {7, Loopback(meta), "unknown network config"},
      {LANEnvironment, {WithBindHostPort("127.0.0.1:0")}, "no node metadata found"},
      {LANEnvironment,
       {WithSecretKey(std::vector<uint8_t>(15, 1)), WithNodeMeta(meta, {})},
       "key size must be 16, 24 or 32 bytes"},
      {LANEnvironment,
       {WithBindHostPort("0.0.0.0:-1"), WithNodeMeta(meta, {})},
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {LANEnvironment,
       {WithBindHostPort("0.0.0.0:65536"), WithNodeMeta(meta, {})},
       "strconv.ParseUint: parsing \"65536\": value out of range"},
      {LANEnvironment,
       {WithBindHostPort("0.0.0.0:"), WithNodeMeta(meta, {})},
       "strconv.ParseUint: parsing \"\": invalid syntax"},
      {LANEnvironment,
       {WithBindHostPort("0.0.0.0"), WithNodeMeta(meta, {})},
       "address 0.0.0.0: missing port in address"},
      {LANEnvironment,
       {WithBindHostPort("127.0.0.1:0"), WithAdvertiseHostPort("169.254.1.1:7946"),
        WithNodeMeta(meta, {})},
       "bad advertise address 169.254.1.1"},
      {LANEnvironment,
       {WithBindHostPort("127.0.0.1:0"), WithAdvertiseHostPort("127.0.0.1:x"),
        WithNodeMeta(meta, {})},
       "strconv.ParseUint: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto member = New(c.env, c.options);
    // Stops the test here, because the next line reads an error that a successful result does not
    // have.
    ASSERT_FALSE(member) << c.error;
    EXPECT_EQ(member.error().Text(), c.error);
  }
}

TEST(New, AdvertisesWhatTheOptionSays) {
  const NodeMeta meta{VuzuvivozNode, 7331, false};
  struct Case {
    std::string advertise;
    std::string want_addr;  // empty: the bind address
    int want_port;          // 0: the bind port
  };
  const std::vector<Case> cases = {
      {"node1:7946", "", 0},
      {"0.0.0.0:7946", "", 0},
      {"127.0.0.1:7946", "127.0.0.1", 7946},
      {"240.0.0.1:7946", "240.0.0.1", 7946},
      {"[fd00::1]:7946", "fd00::1", 7946},
  };
  for (const auto& c : cases) {
    // A bind port chosen by the system would replace the advertised port as well, so bind one
    // that was free a moment ago.
    auto probe = New(LANEnvironment, {WithBindHostPort("127.0.0.1:0"), WithNodeMeta(meta, {})});
    ASSERT_TRUE(probe);
    // The member reports the port it really got, not the 0 it was asked to bind.
    const int port = (*probe)->AllNodes().at(0).port;
    ASSERT_TRUE((*probe)->Leave());
    // Dropping the last reference ends the probe. The port has to be free again before the next
    // member binds the same number.
    probe->reset();
    auto member = New(LANEnvironment, {WithBindHostPort("127.0.0.1:" + std::to_string(port)),
                                       WithAdvertiseHostPort(c.advertise), WithNodeMeta(meta, {})});
    ASSERT_TRUE(member) << c.advertise << ": " << member.error().Text();
    auto nodes = (*member)->AllNodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].AddrString(), c.want_addr.empty() ? "127.0.0.1" : c.want_addr)
        << c.advertise;
    EXPECT_EQ(nodes[0].port, c.want_port != 0 ? c.want_port : port) << c.advertise;
    EXPECT_TRUE((*member)->Leave());
  }
}

// Members in one process need names of their own (the profile takes the host name).
ConfigOption WithName(std::string name) {
  // The name is copied, not moved, into the configuration, so one option can be applied more than
  // once.
  return [name = std::move(name)](Options& o) -> Result<void> {
    o.config.name = name;
    return {};
  };
}

// Options in `more` come last, so they see and can override what the standard ones have set. A
// failed start is recorded as a test failure and returns null, since a function with a return
// value cannot use ASSERT; callers therefore check the pointer before using it.
std::shared_ptr<Cluster> Start(const std::string& name, NodeMeta meta,
                               std::vector<uint8_t> state = {},
                               std::vector<ConfigOption> more = {}) {
  std::vector<ConfigOption> options = {WithName(name), WithBindHostPort("127.0.0.1:0"),
                                       WithNodeMeta(meta, std::move(state))};
  options.insert(options.end(), more.begin(), more.end());
  auto member = New(LANEnvironment, options);
  EXPECT_TRUE(member) << member.error().Text();
  return member ? *member : nullptr;
}

// Of a member still alone.
std::string AddressOf(const Cluster& c) {
  auto nodes = c.AllNodes();
  EXPECT_EQ(nodes.size(), 1u);
  return nodes.at(0).Address();
}

// The metadata `observer` holds for the member `name`; empty while it knows none.
std::vector<uint8_t> MetaSeenBy(const Cluster& observer, std::string_view name) {
  for (const auto& n : observer.AllNodes()) {
    if (n.name == name) return n.meta;
  }
  return {};
}

// The order in which nodes are listed is not part of what the tests demand.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Cluster, StateQueriesWithoutStateFail) {
  auto alone = Start("alone", {VuzuvivozNode, 1, false});
  ASSERT_TRUE(alone);
  // Start was given an empty state, which counts as having none and not as a state of zero bytes.
  EXPECT_EQ(alone->LocalState().error().Text(), "no local state set");
  EXPECT_EQ(alone->PeerState().error().Text(), "no remote state received");
  EXPECT_EQ(alone->Join({}).error().Text(),
            "at least one master peer address is required to join cluster");
  EXPECT_EQ(alone->NumNodes(), 1);
  // Nobody else is alive: the departure is not waited for (a wait would end in the leave
  // time-out's error).
  auto left = alone->Leave();
  EXPECT_TRUE(left) << left.error().Text();
}

// Three members of different types meet at the scheduler, the only one with a state to hand out.
// The test then follows that state and the per-type node sets through join and departure.
TEST(Cluster, JoinTakesTheJoinedMembersStateAndSortsNodesByType) {
  auto scheduler = Start("scheduler", {ScheduleNode, 0, false}, Bytes("authority bundle"));
  auto agent = Start("agent", {VuzuvivozNode, 7331, false});
  auto other = Start("other", {3, 1, false});
  ASSERT_TRUE(scheduler && agent && other);
  EXPECT_EQ(scheduler->LocalState().value(), Bytes("authority bundle"));
  const std::string scheduler_addr = AddressOf(*scheduler);

  // A first join that nobody answers leaves a member that can join again.
  EXPECT_FALSE(agent->Join({"127.0.0.1:1"}));
  auto joined = agent->Join({scheduler_addr});
  ASSERT_TRUE(joined) << joined.error().Text();
  // The result counts the peers reached, here the one address given.
  EXPECT_EQ(*joined, 1);
  ASSERT_TRUE(other->Join({scheduler_addr}));

  EXPECT_EQ(agent->PeerState().value(), Bytes("authority bundle"));
  // The joining side handed out no state.
  EXPECT_EQ(scheduler->PeerState().error().Text(), "no remote state received");

  // The agent and the other member never contact each other directly; each learns of the other
  // through the scheduler, so both views need time to reach three.
  ASSERT_TRUE(Eventually([&] { return scheduler->NumNodes() == 3 && agent->NumNodes() == 3; }));
  EXPECT_EQ(Sorted(scheduler->Nodes(VuzuvivozNode)), std::vector<std::string>{"agent"});
  EXPECT_EQ(Sorted(scheduler->Nodes(ScheduleNode)), std::vector<std::string>{"scheduler"});
  // The member of type 3 counts in NumNodes, as the wait above shows, but there is no set for its
  // type.
  EXPECT_TRUE(scheduler->Nodes(3).empty());
  EXPECT_EQ(Sorted(agent->Nodes(ScheduleNode)), std::vector<std::string>{"scheduler"});

  // A departure takes the node out of its set.
  ASSERT_TRUE(agent->Leave());
  EXPECT_TRUE(Eventually([&] { return scheduler->Nodes(VuzuvivozNode).empty(); }));
  EXPECT_TRUE(other->Leave());
  EXPECT_TRUE(scheduler->Leave());
}

// PeerState must keep what the agent got on joining the scheduler. Neither the second peer's join
// state nor its later periodic ones may replace it.
TEST(Cluster, PeriodicStateExchangesAreNotKept) {
  auto scheduler = Start("scheduler", {ScheduleNode, 0, false}, Bytes("first"));
  ASSERT_TRUE(scheduler);
  // A member whose periodic exchanges carry a state of their own joins through the scheduler.
  lib::memberlist::Config config = lib::memberlist::DefaultLocalConfig();
  config.name = "pusher";
  config.bind_addr = "127.0.0.1";
  config.bind_port = 0;
  // A short interval, so that the 40 calls awaited below come within the time limit.
  config.push_pull_interval = 100ms;
  auto delegate = std::make_shared<lib::memberlist::testing::RecordingDelegate>();
  delegate->SetMeta(*NodeMeta{ScheduleNode, 0, false}.Encode());
  // Two distinct texts, so a wrong value in PeerState would show which kind of exchange it came
  // from.
  delegate->SetStates(Bytes("join state"), Bytes("periodic state"));
  // The delegate is called from the library's own threads, hence the atomic. Shared ownership
  // keeps the counter alive for as long as the callback exists.
  auto calls = std::make_shared<std::atomic<int>>(0);
  delegate->on_call = [calls] { ++*calls; };
  config.delegate = delegate;
  auto pusher = lib::memberlist::Memberlist::Create(std::move(config));
  ASSERT_TRUE(pusher);

  auto agent = Start("agent", {VuzuvivozNode, 7331, false});
  ASSERT_TRUE(agent);
  // This one call links all three members, as the pusher never joins on its own. The scheduler
  // comes first in the list, and its state is the one expected to stay.
  ASSERT_TRUE(agent->Join({AddressOf(*scheduler), (*pusher)->LocalNode().Address()}));
  EXPECT_EQ(agent->PeerState().value(), Bytes("first"));
  // Wait for enough periodic exchanges (to a random one of the two others each) that some
  // reached the agent.
  ASSERT_TRUE(Eventually([&] { return *calls >= 40; }, 20s));
  EXPECT_EQ(agent->PeerState().value(), Bytes("first"));
  (void)(*pusher)->Shutdown();
}

// A member whose metadata does not decode still belongs to the cluster and is counted, but it
// appears in no node set and must not disturb the entries already there.
TEST(Cluster, NodesWithUnreadableMetadataAreIgnored) {
  auto scheduler = Start("scheduler", {ScheduleNode, 0, false});
  ASSERT_TRUE(scheduler);
  const std::string scheduler_addr = AddressOf(*scheduler);
  for (const auto& meta : {std::vector<uint8_t>{}, Hex("de ad be ef")}) {
    lib::memberlist::Config config = lib::memberlist::DefaultLocalConfig();
    config.name = "garbled";
    config.bind_addr = "127.0.0.1";
    config.bind_port = 0;
    auto delegate = std::make_shared<lib::memberlist::testing::RecordingDelegate>();
    delegate->SetMeta(meta);
    config.delegate = delegate;
    auto garbled = lib::memberlist::Memberlist::Create(std::move(config));
    ASSERT_TRUE(garbled);
    ASSERT_TRUE((*garbled)->Join({scheduler_addr}));
    // Waits for the newcomer to be counted first. Otherwise the empty set below could just mean
    // that it has not arrived yet.
    ASSERT_TRUE(Eventually([&] { return scheduler->NumNodes() == 2; }));
    EXPECT_TRUE(scheduler->Nodes(VuzuvivozNode).empty());
    EXPECT_EQ(scheduler->Nodes(ScheduleNode), std::vector<std::string>{"scheduler"});
    (void)(*garbled)->Leave(1s);
    (void)(*garbled)->Shutdown();
    // The next round reuses the name "garbled", so the scheduler has to have forgotten this one
    // before it starts.
    ASSERT_TRUE(Eventually([&] { return scheduler->NumNodes() == 1; }));
  }
}

// Each UpdateNode call inverts the flag and announces the new metadata, so two calls lead back to
// the starting bytes.
TEST(Cluster, UpdateNodeFlipsTheFlagThatOthersSee) {
  auto scheduler = Start("scheduler", {ScheduleNode, 0, false});
  auto agent = Start("agent", {VuzuvivozNode, 7331, false});
  ASSERT_TRUE(scheduler && agent);
  ASSERT_TRUE(agent->Join({AddressOf(*scheduler)}));
  auto seen = [&] { return MetaSeenBy(*scheduler, "agent"); };
  const auto flag_false = *NodeMeta{VuzuvivozNode, 7331, false}.Encode();
  const auto flag_true = *NodeMeta{VuzuvivozNode, 7331, true}.Encode();
  // Makes sure the original metadata has arrived, so that the change seen later is due to the
  // update.
  ASSERT_TRUE(Eventually([&] { return seen() == flag_false; }));
  ASSERT_TRUE(agent->UpdateNode(5s));
  EXPECT_TRUE(Eventually([&] { return seen() == flag_true; }));
  ASSERT_TRUE(agent->UpdateNode(5s));
  EXPECT_TRUE(Eventually([&] { return seen() == flag_false; }));
}

TEST(Cluster, UpdateNodeThatCannotEncodeKeepsTheFlag) {
  // Shared between the test and the encoder inside the member, so that encoding can be broken and
  // repaired while the member runs. It starts out false to let the member start and join normally.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  ConfigOption encoder = [failing](Options& o) -> Result<void> {
    o.encode_meta = [failing](const NodeMeta& meta) -> Result<std::vector<uint8_t>> {
      if (failing->load()) return Fail("encoder broken");
      return meta.Encode();
    };
    return {};
  };
  auto scheduler = Start("scheduler", {ScheduleNode, 0, false});
  auto agent = Start("agent", {VuzuvivozNode, 7331, false}, {}, {encoder});
  ASSERT_TRUE(scheduler && agent);
  ASSERT_TRUE(agent->Join({AddressOf(*scheduler)}));
  auto seen = [&] { return MetaSeenBy(*scheduler, "agent"); };
  const auto flag_false = *NodeMeta{VuzuvivozNode, 7331, false}.Encode();
  const auto flag_true = *NodeMeta{VuzuvivozNode, 7331, true}.Encode();
  ASSERT_TRUE(Eventually([&] { return seen() == flag_false; }));

  failing->store(true);
  EXPECT_EQ(agent->UpdateNode(5s).error().Text(), "encoder broken");
  // The failed update announced nothing and changed nothing: the next one flips the flag.
  failing->store(false);
  ASSERT_TRUE(agent->UpdateNode(5s));
  // Had the failed call flipped the flag all the same, this update would have turned it back to
  // false and the bytes for true would never appear.
  EXPECT_TRUE(Eventually([&] { return seen() == flag_true; }, 5s));
}

}  // namespace
}  // namespace ow::cluster
