// Against a real Go memberlist peer, built here from Debian's golang-go and
// golang-github-hashicorp-memberlist-dev (GOPATH mode, nothing downloaded).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "lib/memberlist/memberlist.h"
#include "lib/memberlist/security.h"
#include "lib/memberlist/wire.h"
#include "tests/support/memberlist_gopeer_testing.h"
#include "tests/support/memberlist_testing.h"
#include "tests/support/testing.h"

// Runs our memberlist members against a Go memberlist peer process on loopback and checks that the
// two agree on bytes, membership, metadata, state, messages and failure handling. The first test
// compares encoded vectors printed by the peer; the others start a live peer through the fixture,
// start our own members beside it, join them and then look at both sides. Our side is observed
// through recording callbacks and the member list, the Go side through lines it prints and
// commands it answers. Effects that cross between the processes are mostly polled for, since a
// call returning on one side says little about the other.
extern char** environ;

namespace ow::lib::memberlist {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::Eventually;
using testing::RecordingDelegate;
using testing::RecordingEvents;
using testing::Base64;
using testing::Build;
using testing::GoPeer;
using testing::Hex;
using testing::Pattern;
using testing::Unhex;

// A member of ours on loopback with recording callbacks.
struct OurMember {
  // Handed to the Config as well, so the test and the running member use the same recorder
  // objects.
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  // Declared last and therefore destroyed first, while the recorders above still exist.
  std::unique_ptr<Memberlist> m;

  // Returns null after recording a test failure, because a fatal ASSERT cannot be used in a
  // function that returns a value. Callers have to assert the pointer before using it.
  static std::unique_ptr<OurMember> Start(const std::string& name, const Bytes& key,
                                          const Bytes& meta = {},
                                          Config base = DefaultLocalConfig()) {
    auto o = std::make_unique<OurMember>();
    // Set before Create so that the metadata is already in place when the member first describes
    // itself.
    o->delegate->SetMeta(meta);
    Config c = std::move(base);
    c.name = name;
    c.bind_addr = "127.0.0.1";
    // Port 0 lets the system pick a free port, so several members can run on one host. The chosen
    // port is read back later through GetConfig in Addr.
    c.bind_port = 0;
    c.secret_key = key;
    c.delegate = o->delegate;
    c.events = o->events;
    if (std::getenv("OW_MEMBERLIST_LOG")) {
      // The name is captured by value because the callback outlives this call. A string_view need
      // not end in a zero byte, hence the explicit length in the format.
      c.log_output = [name](std::string_view l) {
        fprintf(stderr, "%s: %.*s\n", name.c_str(), (int)l.size(), l.data());
      };
    }
    auto m = Memberlist::Create(std::move(c));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
    if (!m) return nullptr;
    o->m = std::move(*m);
    return o;
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(m->GetConfig().bind_port); }

  // Gives a copy of the entry as it is now, or nullopt when the name is not listed; call again to
  // see later changes.
  std::optional<Node> Member(const std::string& name) const {
    for (const Node& n : m->Members()) {
      if (n.name == name) return n;
    }
    return std::nullopt;
  }
};

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The peer's pipes must not kill us when it has gone.
    signal(SIGPIPE, SIG_IGN);
    Build();
  }
  void SetUp() override {
    OW_REQUIRE_OR_SKIP(testing::GoPeerUnavailable());
    // A fatal failure in SetUp keeps the test body from running, so a failed build is reported
    // with its error instead of as a peer that will not start.
    ASSERT_TRUE(Build().error.empty()) << Build().error;
  }

  // The caller must keep the returned peer for as long as the test needs it. A failed start is
  // recorded here but does not stop the test, so callers assert that go_port_ is not 0.
  std::unique_ptr<GoPeer> StartGo(std::vector<std::string> args) {
    auto peer = std::make_unique<GoPeer>(args);
    go_port_ = peer->Port();
    EXPECT_NE(go_port_, 0) << "the Go peer did not start";
    return peer;
  }
  std::string GoAddr() const { return "127.0.0.1:" + std::to_string(go_port_); }

  // Port of the peer started last. A second StartGo overwrites it, and GoAddr then points to the
  // new peer.
  int go_port_ = 0;
};

TEST_F(InteropTest, EncodingsMatchTheGoPeerByteForByte) {
  GoPeer peer({"-vectors"});
  // The output is read once, right after this wait, so the counts checked below depend on ENC 0
  // being the last vector line the peer prints.
  ASSERT_TRUE(peer.WaitFrom(
      0, [](const std::string& l) { return l.rfind("ENC 0", 0) == 0; }, 20s));
  std::map<std::string, std::string> vec, lzw;
  std::vector<std::vector<std::string>> enc;
  for (const std::string& l : peer.Lines()) {
    std::istringstream in(l);
    // Extraction past the end of a line leaves the remaining strings empty, so the shorter VEC and
    // LZW lines parse with the same statement.
    std::string kind, a, b, c, d, e;
    in >> kind >> a >> b >> c >> d >> e;
    if (kind == "VEC") vec[a] = b;
    if (kind == "LZW") lzw[a] = b;
    if (kind == "ENC") enc.push_back({a, b, c, d, e});
  }

  // Forty characters is past the 31-byte limit of msgpack's shortest string form, so a longer
  // length prefix is exercised.
  std::string long_name(40, 'n');
  Bytes local{127, 0, 0, 1};
  Bytes vsn{1, 5, 2, 0, 0, 0};
  Bytes seq512(512);
  for (size_t i = 0; i < seq512.size(); ++i) seq512[i] = static_cast<uint8_t>(i);
  // Keys must equal the names the peer prints. The numbers are spread over the msgpack integer
  // widths: 7 fits in the type byte, 128 needs one more byte, 300 two and 70000 four, so a wrong
  // choice of width shows up as a byte difference.
  std::map<std::string, Bytes> ours{
      {"ping", Encode(MessageType::kPing, Ping{7, "node-a", {}, 0, ""})},
      {"ping_source",
       Encode(MessageType::kPing, Ping{4294967295u, "node-a", local, 7946, "node-b"})},
      {"indirect",
       Encode(MessageType::kIndirectPing,
              IndirectPingReq{300, {10, 1, 2, 3}, 65535, long_name, true, local, 80, "me"})},
      {"ack", Encode(MessageType::kAckResp, AckResp{128, {}})},
      {"ack_payload", Encode(MessageType::kAckResp, AckResp{1, {'p', 'a', 'y'}})},
      {"suspect", Encode(MessageType::kSuspect, Suspect{70000, "x", "y"})},
      {"alive", Encode(MessageType::kAlive, Alive{2, "node-a", local, 7946, seq512, vsn})},
      {"alive_nometa", Encode(MessageType::kAlive, Alive{1, "n", {1, 2, 3, 4}, 1, {}, vsn})},
      {"dead", Encode(MessageType::kDead, Dead{9, "gone", "gone"})},
      {"pushpull_header", Encode(MessageType::kPushPull, PushPullHeader{300, 70000, true})},
      {"user_header", Encode(MessageType::kUser, UserMsgHeader{5})},
      {"push_node",
       Encode(MessageType::kPushPull, PushNodeState{"node-a", local, 7946, {1, 2}, 3, 1, vsn})},
      {"nack", Encode(MessageType::kNackResp, NackResp{5})},
      {"err", Encode(MessageType::kErr, ErrResp{"boom"})},
      {"compress", CompressPayload(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e', 'l', 'l', 'o', ' ',
                                         'h', 'e', 'l', 'l', 'o'})},
  };
  // Equal sizes catch a vector that exists on the peer's side alone. A name missing there makes
  // vec[name] an empty string, which fails the comparison below.
  ASSERT_EQ(vec.size(), ours.size());
  for (const auto& [name, bytes] : ours) EXPECT_EQ(Hex(bytes), vec[name]) << name;

  // Fixed-seed generator, so the peer can produce the same input without sending it. The first x
  // is 1103527590, and shifted right by 16 that is 16838: the first byte is 198 with mod 256 and 3
  // with mod 7. The high bits are used because the low bits of such a generator repeat quickly.
  auto lcg = [](size_t n, uint32_t mod) {
    Bytes out(n);
    uint32_t x = 1;
    for (auto& b : out) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>((x >> 16) % mod);
    }
    return out;
  };
  Bytes repeat;
  for (int i = 0; i < 600; ++i) repeat.insert(repeat.end(), {'a', 'b'});
  Bytes seq1000(1000);
  for (size_t i = 0; i < seq1000.size(); ++i) seq1000[i] = static_cast<uint8_t>(i);
  // From no input at all to 70000 bytes, with repetitive, evenly spread and seven-symbol data, so
  // the code table is filled in quite different ways.
  std::map<std::string, Bytes> inputs{{"empty", {}},
                                      {"one", {'a'}},
                                      {"repeat", repeat},
                                      {"seq", seq1000},
                                      {"random", lcg(70000, 256)},
                                      {"skewed", lcg(70000, 7)}};
  ASSERT_EQ(lzw.size(), inputs.size());
  for (const auto& [name, in] : inputs) {
    EXPECT_EQ(Hex(LzwCompress(in)), lzw[name]) << name;
    // Decompresses the peer's bytes rather than our own, so this direction is checked even when
    // the compression comparison above has failed.
    auto back = LzwDecompress(Unhex(lzw[name]), 1 << 20);
    ASSERT_TRUE(back) << name << ": " << back.error().Text();
    EXPECT_EQ(*back, in) << name;
  }

  ASSERT_EQ(enc.size(), 2u);
  // Fields are version, key, expected plaintext, the extra data passed as the third argument, and
  // the encrypted payload. Here our side decrypts what Go encrypted; the opposite direction is
  // covered by the live tests that use a key.
  for (const auto& e : enc) {
    std::vector<Bytes> keys{Unhex(e[1])};
    auto plain = DecryptPayload(keys, Unhex(e[4]), Unhex(e[3]));
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(Hex(*plain), e[2]) << "version " << e[0];
  }
}

struct KeyCase {
  const char* name;
  size_t key_size;  // 0: no encryption
};

class InteropJoinTest : public InteropTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(InteropJoinTest, JoinListsBothAndMetadataTravelsBothWays) {
  // An empty key stands for no encryption, and the -key flag is then left out for the peer too, so
  // both sides always agree.
  Bytes key = GetParam().key_size ? Pattern(GetParam().key_size, 3) : Bytes{};
  // The peer takes metadata as hex: 67 30 is "g0", which is what our side must list below.
  std::vector<std::string> args{"-name", "gopeer", "-meta", "6730"};
  if (!key.empty()) args.insert(args.end(), {"-key", Base64(key)});
  auto go = StartGo(args);
  ASSERT_NE(go_port_, 0);

  // At the size limit, with every byte value.
  Bytes meta(kMetaMaxSize);
  // 31 is odd, so the low byte takes 256 different values over 256 consecutive indexes: 5, 36, 67
  // and so on.
  for (size_t i = 0; i < meta.size(); ++i) meta[i] = static_cast<uint8_t>(i * 31 + 5);
  auto ours = OurMember::Start("cpp-a", key, meta);
  ASSERT_TRUE(ours);

  auto joined = ours->m->Join({GoAddr()});
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(*joined, 1);

  // Each lists the other, with the other's metadata.
  auto go_node = ours->Member("gopeer");
  // No polling here: Join has to have merged the peer's member list by the time it returns. The Go
  // side is polled below, as it finishes its half in its own time.
  ASSERT_TRUE(go_node);
  EXPECT_EQ(go_node->meta, (Bytes{'g', '0'}));
  EXPECT_EQ(go_node->Address(), GoAddr());
  EXPECT_TRUE(ours->events->Has(Event::Kind::kJoin, "gopeer"));
  std::map<std::string, std::string> seen;
  ASSERT_TRUE(Eventually([&] {
    seen = go->Members();
    return seen.count("cpp-a") == 1;
  }));
  EXPECT_EQ(seen["cpp-a"], ours->Addr() + "=" + Hex(meta));
  EXPECT_TRUE(go->WaitPrefix(0, "EVENT JOIN cpp-a " + ours->Addr() + " " + Hex(meta)));

  // Our update reaches the Go member.
  size_t mark = go->Mark();
  Bytes meta2 = Pattern(70, 9);
  ours->delegate->SetMeta(meta2);
  auto updated = ours->m->UpdateNode(5s);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_TRUE(go->WaitPrefix(mark, "EVENT UPDATE cpp-a " + Hex(meta2)));

  // And the Go member's update reaches us.
  EXPECT_EQ(go->Command("meta 676f2d32", {"UPDATED", "UPDATEERR"}), "UPDATED");
  Node updated_node;
  ASSERT_TRUE(Eventually([&] {
    // The metadata is compared inside the poll, so an update event with other contents does not
    // end the wait.
    return ours->events->Has(Event::Kind::kUpdate, "gopeer", &updated_node) &&
           updated_node.meta == Bytes{'g', 'o', '-', '2'};
  }));
  EXPECT_EQ(ours->Member("gopeer")->meta, (Bytes{'g', 'o', '-', '2'}));
  EXPECT_EQ(ours->m->NumMembers(), 2);
}

// Runs the test four times, once without a key and once for each AES key length. The names become
// part of the test names, so they must be plain alphanumeric text.
INSTANTIATE_TEST_SUITE_P(Keys, InteropJoinTest,
                         ::testing::Values(KeyCase{"Plain", 0}, KeyCase{"Aes128", 16},
                                           KeyCase{"Aes192", 24}, KeyCase{"Aes256", 32}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InteropTest, StateExchangedAtJoinReachesTheDelegates) {
  Bytes key = Pattern(32, 1);
  std::string ca = R"({"cert":"LS0tLS1CRUdJTg==","key":"LS0tLS1CRUdJTg=="})";
  auto go = StartGo({"-name", "gopeer", "-key", Base64(key), "-state", ca, "-pushstate", "periodic",
                     "-pushpull", "1s"});
  ASSERT_NE(go_port_, 0);
  auto ours = OurMember::Start("cpp-a", key);
  ASSERT_TRUE(ours);
  // Must come before Join, because the state is sent during the join exchange itself.
  ours->delegate->SetStates(Bytes{'o', 'u', 'r', 's'}, {});

  ASSERT_TRUE(ours->m->Join({GoAddr()}));
  // The Go member's state at join is merged before Join returns.
  auto merged = ours->delegate->Merged();
  ASSERT_FALSE(merged.empty());
  EXPECT_TRUE(merged[0].join);
  EXPECT_EQ(std::string(merged[0].state.begin(), merged[0].state.end()), ca);
  // Ours went the other way in the same exchange.
  EXPECT_TRUE(go->WaitPrefix(0, "MERGE join " + Hex(Bytes{'o', 'u', 'r', 's'})));

  // The periodic exchanges carry the other state, marked as not a join.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : ours->delegate->Merged()) {
      if (!m.join && m.state == Bytes{'p', 'e', 'r', 'i', 'o', 'd', 'i', 'c'}) return true;
    }
    return false;
  }));
}

TEST_F(InteropTest, GoMemberJoiningUsHandsOverItsState) {
  Bytes key = Pattern(16, 2);
  auto go = StartGo({"-name", "gopeer", "-key", Base64(key), "-state", "from-go"});
  ASSERT_NE(go_port_, 0);
  auto ours = OurMember::Start("cpp-a", key);
  ASSERT_TRUE(ours);
  ours->delegate->SetStates(Bytes{'f', 'r', 'o', 'm', '-', 'c', 'p', 'p'}, {});
  // The Go side starts the exchange here, so our member takes the accepting role, the reverse of
  // the previous test.
  EXPECT_EQ(go->Command("join " + ours->Addr(), {"JOINED", "JOINERR"}), "JOINED 1");
  EXPECT_TRUE(
      go->WaitPrefix(0, "MERGE join " + Hex(Bytes{'f', 'r', 'o', 'm', '-', 'c', 'p', 'p'})));
  // The peer's JOINED answer does not prove that our side has finished its merge, so this is
  // polled.
  ASSERT_TRUE(Eventually([&] {
    auto merged = ours->delegate->Merged();
    return !merged.empty() && merged[0].join &&
           merged[0].state == Bytes{'f', 'r', 'o', 'm', '-', 'g', 'o'};
  }));
  EXPECT_TRUE(Eventually([&] { return ours->Member("gopeer").has_value(); }));
}

TEST_F(InteropTest, WrongKeyOrNoKeyIsRefused) {
  auto go = StartGo({"-name", "gopeer", "-key", Base64(Pattern(32, 1))});
  ASSERT_NE(go_port_, 0);

  // Same length as the peer's key but different bytes, so the refusal comes from the key's value
  // and not its size.
  auto wrong = OurMember::Start("cpp-wrong", Pattern(32, 2));
  ASSERT_TRUE(wrong);
  auto joined = wrong->m->Join({GoAddr()});
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().Text().find("Failed to join 127.0.0.1"), std::string::npos)
      << joined.error().Text();

  auto plain = OurMember::Start("cpp-plain", {});
  ASSERT_TRUE(plain);
  auto joined_plain = plain->m->Join({GoAddr()});
  ASSERT_FALSE(joined_plain);
  // The Go member refuses the plaintext and answers with an encrypted error we cannot read.
  EXPECT_NE(joined_plain.error().Text().find(
                "Remote state is encrypted and encryption is not configured"),
            std::string::npos)
      << joined_plain.error().Text();

  // Nor does the Go member get in the other way.
  EXPECT_EQ(go->Command("join " + wrong->Addr(), {"JOINED", "JOINERR"}).rfind("JOINERR", 0), 0u);

  // A member counts itself, so 1 means that nobody else was let in.
  EXPECT_EQ(wrong->m->NumMembers(), 1);
  EXPECT_EQ(plain->m->NumMembers(), 1);
  auto seen = go->Members();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count("gopeer"), 1u);
}

TEST_F(InteropTest, KilledGoMemberIsDeclaredDeadWithinTheSuspicionTime) {
  Bytes key = Pattern(16, 4);
  auto go = StartGo({"-name", "gopeer", "-key", Base64(key)});
  ASSERT_NE(go_port_, 0);
  auto ours = OurMember::Start("cpp-a", key);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->m->Join({GoAddr()}));
  ASSERT_TRUE(ours->Member("gopeer"));

  const Config& c = ours->m->GetConfig();
  // Two members: no confirmations to wait for, so the minimum suspicion time applies. Allow a
  // probe interval to reach it, one for the probe itself, and some slack for a loaded machine.
  auto suspicion = SuspicionTimeout(c.suspicion_mult, 2, c.probe_interval);
  // With a probe interval of 1 s and a suspicion time of 3 s, for example, this allows 2 + 3 + 2 =
  // 7 s.
  auto bound = 2 * c.probe_interval + suspicion + std::chrono::seconds(2);
  // Read before the kill, so the measured time can only come out longer than the real one and the
  // lower bound below does not fail through timing noise.
  auto killed_at = std::chrono::steady_clock::now();
  go->Kill();
  Node left;
  ASSERT_TRUE(Eventually([&] { return ours->events->Has(Event::Kind::kLeave, "gopeer", &left); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
  auto took = std::chrono::steady_clock::now() - killed_at;
  // A shorter time would mean the member was dropped without going through the full suspicion
  // period.
  EXPECT_GE(took, suspicion);
  // kDead rather than kLeft: the process was killed and had no chance to announce that it was
  // leaving.
  EXPECT_EQ(left.state, NodeStateType::kDead);
  EXPECT_FALSE(ours->Member("gopeer"));
  EXPECT_EQ(ours->m->NumMembers(), 1);
}

TEST_F(InteropTest, ReliableAndBestEffortMessagesArriveBothWays) {
  Bytes key = Pattern(24, 5);
  auto go = StartGo({"-name", "gopeer", "-key", Base64(key)});
  ASSERT_NE(go_port_, 0);
  auto ours = OurMember::Start("cpp-a", key);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->m->Join({GoAddr()}));
  auto go_node = ours->Member("gopeer");
  ASSERT_TRUE(go_node);

  // Far larger than a UDP datagram can hold (about 64 KiB), so it cannot have arrived as a single
  // packet.
  Bytes big = Pattern(200000, 11);
  size_t mark = go->Mark();
  auto sent = ours->m->SendReliable(*go_node, big);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(go->WaitPrefix(mark, "MSG " + Hex(big)));

  mark = go->Mark();
  Bytes small{'h', 'i'};
  ASSERT_TRUE(ours->m->SendBestEffort(*go_node, small));
  EXPECT_TRUE(go->WaitPrefix(mark, "MSG 6869"));

  // The send commands address us by name, so the peer must list cpp-a first.
  ASSERT_TRUE(Eventually([&] { return go->Members().count("cpp-a") == 1; }));
  Bytes from_go = Pattern(30000, 12);
  EXPECT_EQ(go->Command("send cpp-a " + Hex(from_go), {"SENT", "SENDERR"}), "SENT");
  EXPECT_EQ(go->Command("besteffort cpp-a 676f", {"SENT", "SENDERR"}), "SENT");
  ASSERT_TRUE(Eventually([&] {
    auto msgs = ours->delegate->Msgs();
    // Looks for both messages anywhere in the list, because the reliable and the best-effort one
    // may arrive in either order.
    return std::find(msgs.begin(), msgs.end(), from_go) != msgs.end() &&
           std::find(msgs.begin(), msgs.end(), Bytes{'g', 'o'}) != msgs.end();
  }));
}

TEST_F(InteropTest, JoinRetriesUntilAPeerAppears) {
  // A port nobody listens on yet.
  int port;
  {
    // Binding to port 0 finds a free port. The inner scope ends the listener's life before the
    // first Join, which must be refused, and leaves the port free for the peer to bind later.
    auto probe = TcpListener::Listen(*MakeSockAddr(Bytes{127, 0, 0, 1}, 0, AF_INET));
    ASSERT_TRUE(probe);
    port = probe->LocalAddr()->Port();
  }
  Bytes key = Pattern(16, 6);
  auto ours = OurMember::Start("cpp-a", key);
  ASSERT_TRUE(ours);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto first = ours->m->Join({addr});
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Text().find("connection refused"), std::string::npos)
      << first.error().Text();

  auto go = StartGo({"-name", "gopeer", "-key", Base64(key), "-port", std::to_string(port)});
  // Confirms that the peer took the requested port, since the joins below still use the address
  // built before it started.
  ASSERT_EQ(go_port_, port);
  // Each poll makes a complete new join attempt on the same member, which shows that the earlier
  // refusal left it usable.
  ASSERT_TRUE(Eventually([&] { return ours->m->Join({addr}).has_value(); }));
  EXPECT_TRUE(ours->Member("gopeer"));
  EXPECT_TRUE(Eventually([&] { return go->Members().count("cpp-a") == 1; }));
}

TEST_F(InteropTest, LeavesAreSeenBothWays) {
  Bytes key = Pattern(16, 7);
  auto go = StartGo({"-name", "gopeer", "-key", Base64(key)});
  ASSERT_NE(go_port_, 0);
  auto a = OurMember::Start("cpp-a", key);
  auto b = OurMember::Start("cpp-b", key);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->m->Join({GoAddr()}));
  ASSERT_TRUE(b->m->Join({GoAddr()}));
  // The two members of ours join only the Go peer, so reaching 3 means they learned of each other
  // through it.
  ASSERT_TRUE(Eventually([&] { return a->m->NumMembers() == 3 && b->m->NumMembers() == 3; }));

  // The Go member leaves: both of ours see it as left, not dead.
  EXPECT_EQ(go->Command("leave", {"LEFT", "LEAVEERR"}), "LEFT");
  Node left;
  ASSERT_TRUE(Eventually([&] { return a->events->Has(Event::Kind::kLeave, "gopeer", &left); }));
  EXPECT_EQ(left.state, NodeStateType::kLeft);
  ASSERT_TRUE(Eventually([&] { return b->events->Has(Event::Kind::kLeave, "gopeer"); }));

  // One of ours leaves: the other sees it.
  auto go2 = StartGo({"-name", "gopeer-2", "-key", Base64(key)});
  ASSERT_TRUE(a->m->Join({GoAddr()}));
  // Only cpp-a joined this peer, so a count of 3 shows that cpp-b was learned of through the
  // cluster.
  ASSERT_TRUE(Eventually([&] { return go2->Members().size() == 3; }));
  size_t mark = go2->Mark();
  // Leave comes before Shutdown so that the departure is announced while the member can still
  // send; the others then record kLeft and not kDead.
  ASSERT_TRUE(a->m->Leave(5s));
  EXPECT_TRUE(go2->WaitPrefix(mark, "EVENT LEAVE cpp-a"));
  ASSERT_TRUE(Eventually([&] { return b->events->Has(Event::Kind::kLeave, "cpp-a", &left); }));
  EXPECT_EQ(left.state, NodeStateType::kLeft);
  ASSERT_TRUE(a->m->Shutdown());
}

}  // namespace
}  // namespace ow::lib::memberlist
