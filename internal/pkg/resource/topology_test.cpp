/*
 * Checks CPU list parsing and formatting, the file readers and topology discovery. Most discovery
 * tests describe a machine in a TopologySpec, let SysfsFixture lay it out as files, sometimes
 * alter or remove one file, and then compare the record that Discover returns with figures worked
 * out by hand. Failure cases compare the complete error text, so a change of wording in the parser
 * or readers breaks them. The last test runs on the real host and compares discovery with
 * independent readings of /proc and /sys.
 */
#include "internal/pkg/resource/topology.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/cost.h"
#include "tests/support/sysfs_fixture.h"

namespace ow::resource {
namespace {

namespace api = orbweave::api::v1;
using fixture::CpuSpec;
using fixture::RegularTopology;
using fixture::SysfsFixture;
using fixture::TopologySpec;
using ::ow::testing::ChildCost;
using ::ow::testing::MeasureInChild;
using ::ow::testing::RecordCost;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The block size of the fixture trees unless a spec changes it; expected memory figures are
// written as multiples of it.
constexpr uint64_t kBlock = 128 * kMiB;

// Copies a repeated field of plain values into a vector, so the matchers can compare it and print
// it on failure.
template <class T>
std::vector<T> Vec(const google::protobuf::RepeatedField<T>& field) {
  return std::vector<T>(field.begin(), field.end());
}

// Both ends are included: Range(0, 7) has eight elements.
std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// --- CPU lists -------------------------------------------------------------

TEST(ParseUintListTest, Table) {
  struct Case {
    std::string text;
    std::vector<uint64_t> want;
  };
  // Besides plain lists, these pin down that written order and repeats survive, that a range may
  // hold a single number, and that 1048575, one below kMaxCPUNumber, is still accepted.
  const std::vector<Case> cases = {
      {"0", {0}},
      {"0-3,7", {0, 1, 2, 3, 7}},
      {"7,0-1", {7, 0, 1}},
      {"3,1,1", {3, 1, 1}},
      {"4-4", {4}},
      {"8-11,0-1", {8, 9, 10, 11, 0, 1}},
      {"1048574-1048575", {1048574, 1048575}},
  };
  for (const Case& c : cases) {
    auto got = ParseUintList(c.text);
    // Stops the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseUintListTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The quoted part shows which piece reached the number parser. "-1" is split at its dash, so the
  // complaint is about the empty text before it, and "1-2-3" complains about "2-3". In the last
  // case each number is valid and the total of 1048577 entries is what fails.
  const std::vector<Case> cases = {
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"1-2-3", "strconv.ParseUint: parsing \"2-3\": invalid syntax"},
      {"5-3", "bad range: 5 must be less than or equal to 3"},
      {" 1", "strconv.ParseUint: parsing \" 1\": invalid syntax"},
      {"0,,2", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"0-", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"+1", "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"0x1", "strconv.ParseUint: parsing \"0x1\": invalid syntax"},
      {"18446744073709551616",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"1048576", "CPU number 1048576 is out of range (at most 1048575)"},
      {"0-4294967295", "CPU number 4294967295 is out of range (at most 1048575)"},
      {"18446744073709551614-18446744073709551615",
       "CPU number 18446744073709551614 is out of range (at most 1048575)"},
      {"0-1048575,7", "CPU list of more than 1048576 entries"},
  };
  for (const Case& c : cases) {
    auto got = ParseUintList(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

// Wild lists in the files discovery reads are refused before anything is
// built for them, directly and through discovery.
TEST(ParseUintListTest, WildListsAreCheap) {
  std::string repeated;
  // Each of the 64 pieces is a valid range of 2^20 numbers, so the number check passes and the
  // running count has to stop the list, which it does at the second piece.
  for (int i = 0; i < 64; ++i) repeated += (i == 0 ? "" : ",") + std::string("0-1048575");
  SysfsFixture fx(RegularTopology({0}, 1, 2, 1, 1));
  for (const std::string& text :
       {std::string("0-4294967295"), std::string("0-18446744073709551615"), repeated}) {
    SCOPED_TRACE(text.substr(0, 40));
    fx.WriteFile("/sys/devices/system/cpu/online", text + "\n");
    // The result is true only if the direct parse and the discovery that reads the same text from
    // "online" both refuse it.
    const ChildCost cost = MeasureInChild(
        [&fx, &text] { return !ParseUintList(text) && !getNodeResourceBelow(fx.Root()); });
    ASSERT_TRUE(cost.ran);
    EXPECT_TRUE(cost.result);
    EXPECT_LE(cost.cpu, 50ms * ow::testing::kCostSlowdown);
    // Expansion would break this limit by far: the 64 repeated ranges alone come to 2^26 numbers
    // of 8 bytes, or 512 MiB, against 20 MiB allowed.
    EXPECT_LE(cost.peak_rss_growth, 20u << 20);
    RecordCost(text.substr(0, 12), cost);
  }
}

TEST(UintToStringListTest, Table) {
  struct Case {
    std::vector<uint64_t> list;
    std::string want;
  };
  // A repeated number must not turn into a range ("4", not "4-4"), and 0 and 2 stay apart because
  // 1 is missing.
  const std::vector<Case> cases = {
      {{}, ""},
      {{5}, "5"},
      {{3, 1, 2, 7}, "1-3,7"},
      {{4, 4}, "4"},
      {{1, 2, 2, 3, 9, 10}, "1-3,9-10"},
      {{0, 2}, "0,2"},
      {{9, 8, 0, 1, 11}, "0-1,8-9,11"},
  };
  for (const Case& c : cases) EXPECT_EQ(UintToStringList(c.list), c.want);
}

TEST(CpuListTest, RoundTrip) {
  // Only lists already in the formatter's own shape survive unchanged: ascending, without repeats,
  // runs joined. "7,0-1" would come back as "0-1,7".
  for (std::string text : {"0", "0-3,7", "0-1,4-5,8-63", "2,4,6"}) {
    auto list = ParseUintList(text);
    ASSERT_TRUE(list);
    EXPECT_EQ(UintToStringList(*list), text);
  }
}

// --- File readers ----------------------------------------------------------

TEST(ReadFileTest, TrimsAndParses) {
  SysfsFixture fx(TopologySpec{});
  fx.WriteFile("/a", "  0-3\n\n");
  fx.WriteFile("/n", "42\n");
  fx.WriteFile("/h", "8000000\n");
  fx.WriteFile("/H", "FFff\n");
  fx.WriteFile("/bad", "0x10\n");

  EXPECT_EQ(ReadFileString(fx.Path("/a")).value(), "0-3");
  EXPECT_EQ(ReadFileUint(fx.Path("/n")).value(), 42u);
  EXPECT_EQ(HexReadFileUint(fx.Path("/h")).value(), 0x8000000u);
  EXPECT_EQ(HexReadFileUint(fx.Path("/H")).value(), 0xffffu);
  // The same digits as in the hexadecimal check above, now read as decimal, which shows that the
  // caller chooses the base and the content does not.
  EXPECT_EQ(ReadFileUint(fx.Path("/h")).value(), 8000000u);

  auto bad = HexReadFileUint(fx.Path("/bad"));
  ASSERT_FALSE(bad);
  // A parse error quotes the text but not the file, unlike the read errors below.
  EXPECT_EQ(bad.error().Text(), "strconv.ParseUint: parsing \"0x10\": invalid syntax");

  const std::string missing = fx.Path("/missing");
  // The path occurs twice: once in the prefix that ReadFileString adds and once in the file
  // system's own message. The two numeric readers pass this text on unchanged.
  const std::string want =
      "while reading " + missing + ": open " + missing + ": no such file or directory";
  auto s = ReadFileString(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), want);
  auto u = ReadFileUint(missing);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), want);
  auto h = HexReadFileUint(missing);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), want);
}

// --- Discovery on fixture trees --------------------------------------------

Result<nodeResource> Discover(const SysfsFixture& fx) { return getNodeResourceBelow(fx.Root()); }

TEST(DiscoveryTest, TwoSocketsTwoNodesEachTwoThreads) {
  // 8 cores of 2 threads: CPU c (0-7) and c+8 are siblings, NUMA node c/2, socket c/4.
  SysfsFixture fx(RegularTopology({0, 1}, 2, 2, 2, 4));
  // The expected values follow from c % 8, the first CPU of each sibling pair. CPU 13, for
  // example, belongs with CPU 5, hence NUMA node 2 and socket 1.
  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  const api::NodeResource& rec = node->Message();

  ASSERT_EQ(rec.cores_size(), 16);
  for (uint32_t c = 0; c < 16; ++c) {
    SCOPED_TRACE(c);
    const api::Core& core = rec.cores(static_cast<int>(c));
    EXPECT_EQ(core.id(), c);
    EXPECT_EQ(core.numa_node(), (c % 8) / 2);
    EXPECT_EQ(core.socket_package(), (c % 8) / 4);
    EXPECT_FALSE(core.allocated());
    if (c < 8) {
      EXPECT_THAT(Vec(core.hardware_threads()), ElementsAre(c + 8));
      EXPECT_TRUE(node->IsUsable(c));
    } else {
      EXPECT_THAT(Vec(core.hardware_threads()), IsEmpty());
      EXPECT_FALSE(node->IsUsable(c));
    }
    // Compares addresses: FindCore must return the core inside the message, not a copy.
    EXPECT_EQ(node->FindCore(c), &core);
  }
  // 16 is the first number past the end of the index.
  EXPECT_EQ(node->FindCore(16), nullptr);
  EXPECT_EQ(rec.free_cores(), 8u);
  EXPECT_EQ(node->getUsableCores(), 8u);
  EXPECT_TRUE(rec.threads());
  EXPECT_EQ(rec.memory_total_bytes(), 16 * kBlock);
  EXPECT_EQ(rec.memory_free_bytes(), 16 * kBlock);
  // The divisor is all 16 CPUs, although just 8 of them are usable.
  EXPECT_EQ(rec.memory_bytes_by_core(), 16 * kBlock / 16);

  ASSERT_EQ(rec.numa_nodes_size(), 4);
  for (uint32_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const api::NumaNode& numa = rec.numa_nodes(static_cast<int>(n));
    // Node 1, for instance, holds CPUs 2 and 3 and their siblings 10 and 11, in the order of its
    // cpulist.
    EXPECT_THAT(Vec(numa.cores()), ElementsAre(2 * n, 2 * n + 1, 2 * n + 8, 2 * n + 9));
    EXPECT_EQ(numa.free_cores(), 2u);
    EXPECT_EQ(numa.memory_total_bytes(), 4 * kBlock);
    EXPECT_EQ(numa.memory_free_bytes(), 4 * kBlock);
    EXPECT_EQ(numa.memory_bytes_by_core(), kBlock);
  }
  ASSERT_EQ(rec.sockets_size(), 2);
  EXPECT_THAT(Vec(rec.sockets(0).cores()), ElementsAre(0, 1, 2, 3, 8, 9, 10, 11));
  EXPECT_THAT(Vec(rec.sockets(1).cores()), ElementsAre(4, 5, 6, 7, 12, 13, 14, 15));
  EXPECT_EQ(rec.sockets(0).free_cores(), 4u);
  EXPECT_EQ(rec.sockets(1).free_cores(), 4u);
  EXPECT_THAT(Vec(rec.sockets(0).numa_nodes()), ElementsAre(0, 1));
  EXPECT_THAT(Vec(rec.sockets(1).numa_nodes()), ElementsAre(2, 3));

  EXPECT_THAT(node->getSocketsFromNode(0), ElementsAre(0));
  EXPECT_THAT(node->getSocketsFromNode(3), ElementsAre(1));
  // The nodes are numbered 0 to 3, so 4 is unknown and yields no sockets.
  EXPECT_THAT(node->getSocketsFromNode(4), IsEmpty());

  api::CpuResource total = node->getCPUResource(false);
  // Counts usable cores, so the 8 sibling threads are left out.
  EXPECT_EQ(total.cores(), 8u);
  EXPECT_EQ(total.sockets(), 2u);
  EXPECT_TRUE(total.threads());
  EXPECT_EQ(total.affinity(), api::CPU_AFFINITY_UNSPECIFIED);
  // Nothing has been allocated yet, so the free figures equal the totals.
  api::CpuResource free = node->getCPUResource(true);
  EXPECT_EQ(free.cores(), 8u);
  EXPECT_EQ(free.sockets(), 2u);
  EXPECT_EQ(node->getMemResource(false).bytes(), 16 * kBlock);
  EXPECT_EQ(node->getMemResource(true).bytes(), 16 * kBlock);
  EXPECT_FALSE(node->getMemResource(true).by_core());
}

TEST(DiscoveryTest, SiblingsFourApartOnOneNode) {
  // One package with one NUMA node, four cores of two threads and eight memory blocks; CPU c and
  // CPU c + 4 are siblings.
  SysfsFixture fx(RegularTopology({0}, 1, 4, 2, 8));
  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  const api::NodeResource& rec = node->Message();
  ASSERT_EQ(rec.cores_size(), 8);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_THAT(Vec(rec.cores(static_cast<int>(c)).hardware_threads()), ElementsAre(c + 4));
  }
  EXPECT_EQ(rec.free_cores(), 4u);
  EXPECT_TRUE(rec.threads());
  EXPECT_EQ(rec.memory_bytes_by_core(), 8 * kBlock / 8);
  // One NUMA node: every CPU, memory of the node.
  ASSERT_EQ(rec.numa_nodes_size(), 1);
  // With a single NUMA node the CPUs come from the online list, siblings included.
  EXPECT_THAT(Vec(rec.numa_nodes(0).cores()), ElementsAreArray(Range(0, 7)));
  EXPECT_EQ(rec.numa_nodes(0).free_cores(), 4u);
  EXPECT_EQ(rec.numa_nodes(0).memory_total_bytes(), 8 * kBlock);
  EXPECT_EQ(rec.numa_nodes(0).memory_bytes_by_core(), kBlock);
}

TEST(DiscoveryTest, ThreeNumaNodes) {
  TopologySpec spec;
  // Each entry gives the CPU number, package id, NUMA node and sibling list; an empty sibling list
  // stands for a CPU without siblings. The nodes get 2, 2 and 4 CPUs.
  spec.cpus = {{0, 0, 0, {}}, {1, 0, 0, {}}, {2, 1, 1, {}}, {3, 1, 1, {}},
               {4, 2, 2, {}}, {5, 2, 2, {}}, {6, 2, 2, {}}, {7, 2, 2, {}}};
  spec.numa_nodes = 3;
  // An entry is the block's NUMA node, with false marking it offline. Online, the nodes have 2, 2
  // and 4 blocks, so each of them also comes to one block per CPU.
  spec.blocks = {{0}, {0}, {1}, {1}, {2}, {2}, {2}, {2}, {2, false}};
  SysfsFixture fx(spec);
  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  const api::NodeResource& rec = node->Message();
  EXPECT_FALSE(rec.threads());
  EXPECT_EQ(rec.free_cores(), 8u);
  // The offline block counts nowhere.
  EXPECT_EQ(rec.memory_total_bytes(), 8 * kBlock);
  EXPECT_EQ(rec.memory_bytes_by_core(), kBlock);
  ASSERT_EQ(rec.numa_nodes_size(), 3);
  EXPECT_THAT(Vec(rec.numa_nodes(2).cores()), ElementsAre(4, 5, 6, 7));
  EXPECT_EQ(rec.numa_nodes(0).memory_total_bytes(), 2 * kBlock);
  EXPECT_EQ(rec.numa_nodes(1).memory_total_bytes(), 2 * kBlock);
  EXPECT_EQ(rec.numa_nodes(2).memory_total_bytes(), 4 * kBlock);
  EXPECT_EQ(rec.numa_nodes(2).memory_bytes_by_core(), kBlock);
  ASSERT_EQ(rec.sockets_size(), 3);
  // In this layout node numbers and socket numbers coincide.
  for (int s = 0; s < 3; ++s) EXPECT_THAT(Vec(rec.sockets(s).numa_nodes()), ElementsAre(s));
  EXPECT_THAT(node->getSocketsFromNode(2), ElementsAre(2));
}

TEST(DiscoveryTest, OneSocketSplitIntoTwoNodes) {
  // One package is divided into two NUMA nodes of four CPUs each, so a socket has to list more
  // than one node.
  SysfsFixture fx(RegularTopology({0}, 2, 4, 1, 4));
  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  const api::NodeResource& rec = node->Message();
  ASSERT_EQ(rec.sockets_size(), 1);
  EXPECT_THAT(Vec(rec.sockets(0).cores()), ElementsAreArray(Range(0, 7)));
  EXPECT_THAT(Vec(rec.sockets(0).numa_nodes()), ElementsAre(0, 1));
  EXPECT_EQ(rec.sockets(0).free_cores(), 8u);
  // Both nodes must lead back to the same socket, since each has CPUs on it.
  EXPECT_THAT(node->getSocketsFromNode(0), ElementsAre(0));
  EXPECT_THAT(node->getSocketsFromNode(1), ElementsAre(0));
  EXPECT_THAT(Vec(rec.numa_nodes(1).cores()), ElementsAre(4, 5, 6, 7));
  EXPECT_EQ(rec.cores(5).numa_node(), 1u);
  EXPECT_EQ(node->getCPUResource(false).sockets(), 1u);
}

TEST(DiscoveryTest, NoNodeDirectoryIsOneNumaNode) {
  // Two packages of two CPUs, with three memory blocks apiece, which makes the six blocks expected
  // below.
  TopologySpec spec = RegularTopology({0, 1}, 1, 2, 1, 3);
  spec.numa_nodes = 0;  // no "node" directory at all
  SysfsFixture fx(spec);
  EXPECT_EQ(NumaNodesCountBelow(fx.Root()).value(), 1u);
  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  const api::NodeResource& rec = node->Message();
  ASSERT_EQ(rec.numa_nodes_size(), 1);
  EXPECT_THAT(Vec(rec.numa_nodes(0).cores()), ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(rec.numa_nodes(0).memory_total_bytes(), 6 * kBlock);
  // No node directory assigns these cores, so they keep the default node 0, and both sockets list
  // it.
  for (const api::Core& core : rec.cores()) EXPECT_EQ(core.numa_node(), 0u);
  EXPECT_THAT(Vec(rec.sockets(0).numa_nodes()), ElementsAre(0));
  EXPECT_THAT(Vec(rec.sockets(1).numa_nodes()), ElementsAre(0));
}

TEST(DiscoveryTest, NodeDirectoryWithoutNodesIsOneNumaNode) {
  TopologySpec spec = RegularTopology({0}, 1, 2, 1, 1);
  spec.numa_nodes = 0;
  SysfsFixture fx(spec);
  // The directory now exists but holds just these two files. Neither name begins with "node", so
  // the count stays at zero and is raised to one.
  fx.WriteFile("/sys/devices/system/node/online", "0\n");
  fx.WriteFile("/sys/devices/system/node/has_cpu", "0\n");
  EXPECT_EQ(NumaNodesCountBelow(fx.Root()).value(), 1u);
  EXPECT_TRUE(Discover(fx));
}

TEST(DiscoveryTest, PackageIdsBecomeDenseSocketNumbers) {
  TopologySpec spec;
  // Package ids in order of appearance: 3, 0, 3, 7.
  spec.cpus = {{0, 3, 0, {}}, {1, 0, 0, {}}, {2, 3, 0, {}}, {3, 7, 0, {}}};
  spec.blocks = {{0}};
  SysfsFixture fx(spec);
  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  const api::NodeResource& rec = node->Message();
  // Numbers follow first appearance, not size: package 3 is seen first and becomes socket 0,
  // package 0 becomes socket 1, and package 7 becomes socket 2.
  EXPECT_EQ(rec.cores(0).socket_package(), 0u);
  EXPECT_EQ(rec.cores(1).socket_package(), 1u);
  EXPECT_EQ(rec.cores(2).socket_package(), 0u);
  EXPECT_EQ(rec.cores(3).socket_package(), 2u);
  ASSERT_EQ(rec.sockets_size(), 3);
  EXPECT_THAT(Vec(rec.sockets(0).cores()), ElementsAre(0, 2));
  EXPECT_EQ(node->getCPUResource(false).sockets(), 3u);
}

TEST(DiscoveryTest, GapInNodeNumbersFailsOnMissingCpulist) {
  TopologySpec spec = RegularTopology({0, 1, 2}, 1, 1, 1, 1);
  SysfsFixture fx(spec);
  // Nodes 0 and 2 remain, so the count is two and discovery asks for node0 and node1. The read of
  // node1 fails before node2 could matter.
  fx.Remove("/sys/devices/system/node/node1");
  const std::string path = fx.Path("/sys/devices/system/node/node1/cpulist");
  auto node = Discover(fx);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Text(),
            "while reading " + path + ": open " + path + ": no such file or directory");
}

TEST(DiscoveryTest, MemoryOnlyNumaNodeIsKept) {
  TopologySpec spec;
  spec.cpus = {{0, 0, 0, {}}, {1, 0, 0, {}}, {2, 0, 0, {}}, {3, 0, 0, {}}};
  spec.numa_nodes = 2;
  // Node 0 has two blocks and all the CPUs; node 1 has three blocks and none.
  spec.blocks = {{0}, {0}, {1}, {1}, {1}};
  SysfsFixture fx(spec);
  // Checks the fixture first: the rest of the test means something only if this file exists and is
  // empty.
  EXPECT_EQ(ReadFileString(fx.Path("/sys/devices/system/node/node1/cpulist")).value(), "");
  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  const api::NodeResource& rec = node->Message();
  EXPECT_EQ(rec.memory_total_bytes(), 5 * kBlock);
  ASSERT_EQ(rec.numa_nodes_size(), 2);
  EXPECT_THAT(Vec(rec.numa_nodes(1).cores()), IsEmpty());
  EXPECT_EQ(rec.numa_nodes(1).free_cores(), 0u);
  EXPECT_EQ(rec.numa_nodes(1).memory_total_bytes(), 3 * kBlock);
  // Zero by rule, as there is no CPU to divide the three blocks among.
  EXPECT_EQ(rec.numa_nodes(1).memory_bytes_by_core(), 0u);
  // Sockets learn their NUMA nodes from their cores, so a node without CPUs appears under no
  // socket.
  EXPECT_THAT(Vec(rec.sockets(0).numa_nodes()), ElementsAre(0));
  // The online CPU list itself must not be empty.
  fx.WriteFile("/sys/devices/system/cpu/online", "\n");
  auto empty = Discover(fx);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "strconv.ParseUint: parsing \"\": invalid syntax");
}

TEST(DiscoveryTest, BlockSizeUnreadableUsesKernelTotal) {
  TopologySpec spec = RegularTopology({0}, 2, 1, 1, 2);
  // Takes the block size away from the tree, which sends discovery to sysinfo.
  spec.block_size = std::nullopt;
  SysfsFixture fx(spec);
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  // The fallback describes the machine running the test, not the fixture, so the expected value
  // has to be computed here the same way.
  const uint64_t ram = static_cast<uint64_t>(info.totalram) * info.mem_unit;

  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(node->Message().memory_total_bytes(), ram);
  // The tree has two CPUs, one in each NUMA node.
  EXPECT_EQ(node->Message().memory_bytes_by_core(), ram / 2);
  // Each NUMA node: the kernel figure times its own online blocks.
  EXPECT_EQ(node->Message().numa_nodes(0).memory_total_bytes(), 2 * ram);
  EXPECT_EQ(node->Message().numa_nodes(1).memory_total_bytes(), 2 * ram);

  // Unparsable is the same as unreadable.
  fx.WriteFile("/sys/devices/system/memory/block_size_bytes", "zz\n");
  auto again = Discover(fx);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Message().memory_total_bytes(), ram);
}

TEST(DiscoveryTest, MemoryBlockCount) {
  TopologySpec spec = RegularTopology({0}, 1, 1, 1, 0);
  // These become memory0 to memory3, with memory1 offline, so three blocks count.
  spec.blocks = {{0}, {0, false}, {0}, {0}};
  SysfsFixture fx(spec);
  const std::string dir = fx.Path("/sys/devices/system/memory");
  EXPECT_EQ(GetMemoryBlockCount(dir).value(), 3u);
  EXPECT_EQ(GetMemoryBlockSizeBelow(fx.Root()).value(), kBlock);
  // Entries that start like a block but are not "memory<digits>" are passed over.
  fx.WriteFile("/sys/devices/system/memory/memory_notes/state", "online\n");
  EXPECT_EQ(GetMemoryBlockCount(dir).value(), 3u);
  // A directory that does not exist matches nothing and counts as zero blocks, not as an error.
  EXPECT_EQ(GetMemoryBlockCount(fx.Path("/nowhere")).value(), 0u);
  // An unreadable state is an error, not a skipped block.
  fx.Remove("/sys/devices/system/memory/memory2/state");
  const std::string state = dir + "/memory2/state";
  auto count = GetMemoryBlockCount(dir);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(),
            "while reading " + state + ": open " + state + ": no such file or directory");
  // The block size is still readable, so there is no fallback, and discovery must report the same
  // error as the direct count.
  auto node = Discover(fx);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Text(), count.error().Text());
}

TEST(DiscoveryTest, GetCoresReadsNodeDirectoriesThroughLinks) {
  // Eight cores of two threads, so node 1 has CPUs 2 and 3 and their siblings 10 and 11.
  SysfsFixture fx(RegularTopology({0, 1}, 2, 2, 2, 1));
  // GetCores works with an empty root; a path inside the fixture therefore does not look like the
  // CPU directory, and its "cpulist" is read.
  auto cores = GetCores(fx.Path("/sys/devices/system/node/node1"));
  ASSERT_TRUE(cores) << cores.error().Text();
  ASSERT_EQ(cores->size(), 4u);
  EXPECT_EQ((*cores)[0].core.id(), 2u);
  EXPECT_TRUE((*cores)[0].usable);
  EXPECT_THAT(Vec((*cores)[0].core.hardware_threads()), ElementsAre(10u));
  // Results keep the order of the list, so the third entry is CPU 10, the second thread of CPU 2.
  EXPECT_EQ((*cores)[2].core.id(), 10u);
  EXPECT_FALSE((*cores)[2].usable);
  EXPECT_EQ((*cores)[3].core.socket_package(), 0u);
}

TEST(DiscoveryTest, UsableMarkFollowsFirstSibling) {
  TopologySpec spec;
  // CPU 1 lists CPU 0 first: not usable. CPU 2's list starts with itself.
  spec.cpus = {{0, 0, 0, {0, 1}}, {1, 0, 0, {0, 1}}, {2, 0, 0, {2, 3}}, {3, 0, 0, {2, 3}}};
  spec.blocks = {{0}};
  SysfsFixture fx(spec);
  // Spells the pair with a comma; it must be understood just like the range "2-3".
  fx.WriteFile("/sys/devices/system/cpu/cpu3/topology/thread_siblings_list", "2,3\n");
  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_TRUE(node->IsUsable(0));
  EXPECT_FALSE(node->IsUsable(1));
  EXPECT_TRUE(node->IsUsable(2));
  EXPECT_FALSE(node->IsUsable(3));
  EXPECT_THAT(Vec(node->Message().cores(2).hardware_threads()), ElementsAre(3));
  // CPUs 0 and 2, one from each pair.
  EXPECT_EQ(node->Message().free_cores(), 2u);
}

TEST(DiscoveryTest, OfflineCpuLeavesGapInNumbers) {
  TopologySpec spec;
  // CPU 2 is left out, as if taken off line.
  spec.cpus = {{0, 0, 0, {}}, {1, 0, 0, {}}, {3, 0, 1, {}}, {4, 0, 1, {}}};
  spec.numa_nodes = 2;
  spec.blocks = {{0}, {1}};
  SysfsFixture fx(spec);
  EXPECT_EQ(ReadFileString(fx.Path("/sys/devices/system/cpu/online")).value(), "0-1,3-4");
  auto node = Discover(fx);
  ASSERT_TRUE(node) << node.error().Text();
  // CPU 2 lies inside the index, below the highest online number, so this exercises the -1 entry
  // and not the bounds check.
  EXPECT_EQ(node->FindCore(2), nullptr);
  ASSERT_NE(node->FindCore(3), nullptr);
  // CPU 3 is stored third, at position 2. A lookup that confused number with position would return
  // CPU 4 here.
  EXPECT_EQ(node->FindCore(3)->id(), 3u);
  EXPECT_EQ(node->FindCore(3)->numa_node(), 1u);
  EXPECT_EQ(node->Message().free_cores(), 4u);
}

TEST(DiscoveryTest, MalformedTopologyFails) {
  SysfsFixture fx(RegularTopology({0}, 1, 2, 1, 1));
  // Breaks CPU 1 alone: CPU 0 is read without trouble first, and the error must still end
  // discovery.
  fx.WriteFile("/sys/devices/system/cpu/cpu1/topology/thread_siblings_list", "3-1\n");
  auto node = Discover(fx);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Text(), "bad range: 3 must be less than or equal to 1");

  // Restores a valid sibling list, so that the next failure can only come from the package id.
  fx.WriteFile("/sys/devices/system/cpu/cpu1/topology/thread_siblings_list", "1\n");
  fx.Remove("/sys/devices/system/cpu/cpu1/topology/physical_package_id");
  const std::string path = fx.Path("/sys/devices/system/cpu/cpu1/topology/physical_package_id");
  node = Discover(fx);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Text(),
            "while reading " + path + ": open " + path + ": no such file or directory");

  // The id is read as an unsigned number, so a negative one stops discovery and is not turned into
  // a socket.
  fx.WriteFile("/sys/devices/system/cpu/cpu1/topology/physical_package_id", "-1\n");
  node = Discover(fx);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Text(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
}

// --- Discovery on this machine ---------------------------------------------

uint64_t MemTotalFromProc() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  // Takes name, number and unit together. Some lines of the file have no unit and would upset this
  // pattern, but MemTotal stands at the top, before them.
  while (in >> key >> kb >> unit) {
    // The file's "kB" means 1024 bytes.
    if (key == "MemTotal:") return kb * 1024;
  }
  return 0;
}

uint32_t NumaDirsFromSys() {
  uint32_t count = 0;
  DIR* dir = ::opendir("/sys/devices/system/node");
  // Zero also stands for a missing directory; the caller then expects one NUMA node.
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // The size test is needed because a bare "node" has no character after position 4 and would
    // pass the digits test. Unlike discovery's partial match, this one takes the whole name.
    if (name.size() > 4 && name.starts_with("node") &&
        name.find_first_not_of("0123456789", 4) == std::string::npos) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

TEST(HostDiscoveryTest, AgreesWithSysAndProc) {
  auto node = getNodeResource();
  ASSERT_TRUE(node) << node.error().Text();
  const api::NodeResource& rec = node->Message();

  // The C library's count of online CPUs, obtained without the code under test.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(online, 0);
  EXPECT_EQ(rec.cores_size(), online);

  // Usable cores: distinct (physical id, core id) pairs of /proc/cpuinfo, where it says.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> physical_cores;
  std::set<std::string> packages;
  std::string line, package, core_id;
  while (std::getline(cpuinfo, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Keys are padded with tabs before the colon. For "core id\t\t: 3" this keeps "core id", and
    // the next line skips the colon and the space to keep "3".
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    // Within a CPU's entry the physical id comes before the core id, so the package remembered
    // here is the right one when the core id arrives.
    if (key == "physical id") package = value, packages.insert(value);
    if (key == "core id") {
      core_id = value;
      // Core ids repeat from one package to the next, so only the pair identifies a core; sibling
      // threads share it and collapse in the set.
      physical_cores.insert({package, core_id});
    }
  }
  // Not every architecture prints these fields. Without them there is nothing to compare with and
  // the checks are skipped.
  if (!physical_cores.empty()) {
    EXPECT_EQ(node->getUsableCores(), physical_cores.size());
    // Fewer physical cores than online CPUs means that some CPUs are sibling threads.
    EXPECT_EQ(rec.threads(), physical_cores.size() != static_cast<std::size_t>(online));
    EXPECT_EQ(static_cast<std::size_t>(rec.sockets_size()), packages.size());
  }
  EXPECT_EQ(rec.free_cores(), node->getUsableCores());

  const uint32_t numa_dirs = NumaDirsFromSys();
  EXPECT_EQ(static_cast<uint32_t>(rec.numa_nodes_size()), numa_dirs == 0 ? 1 : numa_dirs);
  int numa_cpus = 0;
  for (const api::NumaNode& numa : rec.numa_nodes()) numa_cpus += numa.cores_size();
  // Each online CPU has to appear in exactly one NUMA node, so the sizes add up to the online
  // count.
  EXPECT_EQ(numa_cpus, online);

  // Memory blocks cover all of RAM; the kernel's own figure leaves out what it reserved.
  const uint64_t mem_total = MemTotalFromProc();
  ASSERT_GT(mem_total, 0u);
  EXPECT_GE(rec.memory_total_bytes(), mem_total);
  // Leaves room for the kernel's reserved memory, up to a quarter of the total.
  EXPECT_LE(rec.memory_total_bytes() - mem_total, rec.memory_total_bytes() / 4);
  EXPECT_EQ(rec.memory_free_bytes(), rec.memory_total_bytes());
  EXPECT_EQ(rec.memory_bytes_by_core(), rec.memory_total_bytes() / static_cast<uint64_t>(online));
  // A single node is given the total directly, so the sum tells something only when several nodes
  // counted their own blocks.
  if (rec.numa_nodes_size() > 1) {
    uint64_t sum = 0;
    for (const api::NumaNode& numa : rec.numa_nodes()) sum += numa.memory_total_bytes();
    EXPECT_EQ(sum, rec.memory_total_bytes());
  }
}

}  // namespace
}  // namespace ow::resource
