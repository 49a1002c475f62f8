/*
 * Builds small machines from fixture trees, discovers each one and checks how leases are placed on
 * it and booked. Two tables drive most of the work: one follows a request through newAllocation,
 * Allocate and Release, the other expects a refusal with a given text and code. In both, a copy of
 * the node record taken beforehand shows whether a call changed more than it should. Single tests
 * cover the search limit, leases that follow one another, and hand-made allocations that Allocate
 * and Release must refuse. The expected figures derive from the topology helpers, so changing a
 * helper affects the rows that use it.
 */
#include "internal/pkg/resource/allocation.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/pkg/resource/topology.h"
#include "tests/support/sysfs_fixture.h"

namespace ow::resource {
namespace {

namespace api = orbweave::api::v1;
using fixture::RegularTopology;
using fixture::SysfsFixture;
using fixture::TopologySpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// Memory unit of the topologies: each entry in `blocks` adds this much to a node, so four entries
// make 512 MiB and eight make 1 GiB.
constexpr uint64_t kBlock = 128 * kMiB;

// --- Fixture topologies ----------------------------------------------------

// 2 sockets x 2 NUMA nodes x 2 cores x 2 threads. CPU c (0-7) is on node c/2
// and socket c/4, its sibling is c+8; 512 MiB per node.
TopologySpec TwoSocketsTwoNodesSmt() { return RegularTopology({0, 1}, 2, 2, 2, 4); }

// One node, 4 cores of 2 threads (CPU i and i+4), 1 GiB.
TopologySpec OneNodeSmt() { return RegularTopology({0}, 1, 4, 2, 8); }

// One node, 8 cores, 64 GiB.
TopologySpec OneNodeBig() { return RegularTopology({0}, 1, 8, 1, 512); }

// Three sockets of one NUMA node each: node 0 CPUs 0-1 with 256 MiB, node 1
// CPUs 2-3 with 256 MiB, node 2 CPUs 4-7 with 512 MiB.
TopologySpec ThreeNodes() {
  // Three cores and 384 MiB fit on nodes 0 and 1 together or on node 2 alone. Which of the two is
  // chosen shows whether a search minimizes.
  TopologySpec spec;
  // The figures of an entry are CPU number, socket and NUMA node, so CPU 4 is on socket 2 and node
  // 2.
  spec.cpus = {{0, 0, 0, {}}, {1, 0, 0, {}}, {2, 1, 1, {}}, {3, 1, 1, {}},
               {4, 2, 2, {}}, {5, 2, 2, {}}, {6, 2, 2, {}}, {7, 2, 2, {}}};
  spec.numa_nodes = 3;
  spec.blocks = {{0}, {0}, {1}, {1}, {2}, {2}, {2}, {2}};
  return spec;
}

// One socket split into two NUMA nodes of 4 cores and 512 MiB.
TopologySpec OneSocketTwoNodes() { return RegularTopology({0}, 2, 4, 1, 4); }

// Node 0 with CPUs 0-3 and 512 MiB; node 1 with memory only (384 MiB).
TopologySpec MemoryOnlyNode() {
  TopologySpec spec;
  // No CPU names node 1, which still gets three memory blocks below. The machine total therefore
  // includes memory that no placement can reach.
  spec.cpus = {{0, 0, 0, {}}, {1, 0, 0, {}}, {2, 0, 0, {}}, {3, 0, 0, {}}};
  spec.numa_nodes = 2;
  spec.blocks = {{0}, {0}, {0}, {0}, {1}, {1}, {1}};
  return spec;
}

// No "node" directory: two sockets of two cores with two threads (CPU c and
// c+4 are siblings; CPUs 0-1 and 4-5 on socket 0), 1 GiB.
TopologySpec NoNodeDirectory() {
  // The eight blocks of the regular layout still make up the 1 GiB; dropping the nodes afterwards
  // leaves CPUs and memory as they were.
  TopologySpec spec = RegularTopology({0, 1}, 1, 2, 2, 4);
  spec.numa_nodes = 0;
  return spec;
}

// Two sockets of one node and two cores each; the nodes' memory in blocks.
TopologySpec UnevenMemory(uint32_t blocks0, uint32_t blocks1) {
  // Asks for no memory in the regular layout, so that the loops alone decide it: UnevenMemory(5,
  // 4) gives 640 MiB and 512 MiB.
  TopologySpec spec = RegularTopology({0, 1}, 1, 2, 1, 0);
  for (uint32_t b = 0; b < blocks0; ++b) spec.blocks.push_back({0});
  for (uint32_t b = 0; b < blocks1; ++b) spec.blocks.push_back({1});
  return spec;
}

// Socket 0 holds CPUs 0-1 of node 1 and CPU 2 of node 0; socket 1 holds CPUs
// 3-5 of node 0. Picking for node 0 drains socket 0 before node 1 gets there.
TopologySpec CrossedSockets() {
  TopologySpec spec;
  // The socket and node figures disagree on purpose: CPUs 0 and 1 sit on socket 0 but node 1. Code
  // that picked a socket's first CPUs for node 0 would take the two that node 1 needs.
  spec.cpus = {{0, 0, 1, {}}, {1, 0, 1, {}}, {2, 0, 0, {}},
               {3, 1, 0, {}}, {4, 1, 0, {}}, {5, 1, 0, {}}};
  spec.numa_nodes = 2;
  spec.blocks = {{0}, {0}, {1}, {1}};
  return spec;
}

// One socket split into two NUMA nodes: node 0 has CPUs 0-1 and `blocks0`
// memory blocks, node 1 has CPUs 2 to 1 + `cpus1` and `blocks1` blocks.
TopologySpec SplitSocket(uint32_t cpus1, uint32_t blocks0, uint32_t blocks1) {
  TopologySpec spec;
  spec.cpus = {{0, 0, 0, {}}, {1, 0, 0, {}}};
  // Numbering goes on after node 0's two CPUs: cpus1 = 4 adds CPUs 2 to 5, all on socket 0.
  for (uint32_t c = 0; c < cpus1; ++c) spec.cpus.push_back({2 + c, 0, 1, {}});
  spec.numa_nodes = 2;
  for (uint32_t b = 0; b < blocks0; ++b) spec.blocks.push_back({0});
  for (uint32_t b = 0; b < blocks1; ++b) spec.blocks.push_back({1});
  return spec;
}

// The fixture tree lives only until this function returns, so tests work on what discovery has
// read, not on the files. The check is an EXPECT because the ASSERT macros need a function
// returning void.
nodeResource MustDiscover(const TopologySpec& spec) {
  SysfsFixture fx(spec);
  auto node = getNodeResourceBelow(fx.Root());
  EXPECT_TRUE(node) << node.error().Text();
  return std::move(node).value();
}

// Takes the affinity as an int, so that rows can send numbers outside the enum, such as 7 or -1.
// With sockets left at 0, `cores` is the total; otherwise it is the count per socket.
api::CpuResource Cpu(int affinity, uint32_t cores, uint32_t sockets = 0, bool threads = false) {
  api::CpuResource cpu;
  cpu.set_affinity(static_cast<api::CpuAffinity>(affinity));
  cpu.set_cores(cores);
  cpu.set_sockets(sockets);
  cpu.set_threads(threads);
  return cpu;
}

// With by_core set, the bytes are meant per core and newAllocation multiplies them by the total
// core count.
api::MemResource Mem(uint64_t bytes, bool by_core = false) {
  api::MemResource mem;
  mem.set_bytes(bytes);
  mem.set_by_core(by_core);
  return mem;
}

// Returns an empty string for equal records, so comparing the result with "" prints the differing
// fields when a test fails. The report string has to be registered before Compare, which fills it.
std::string Diff(const api::NodeResource& a, const api::NodeResource& b) {
  std::string report;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&report);
  return d.Compare(a, b) ? "" : report;
}

// Plain ints to match the parameter of Cpu, which also accepts numbers that are no enum value.
constexpr int kUnspecified = api::CPU_AFFINITY_UNSPECIFIED;
constexpr int kNuma = api::CPU_AFFINITY_NUMA;
constexpr int kSocket = api::CPU_AFFINITY_SOCKET;
constexpr int kCore = api::CPU_AFFINITY_CORE;

// --- Placements ------------------------------------------------------------

struct PlacementCase {
  // Also becomes the end of the generated test name, so it must be unique in the table and made of
  // letters and digits.
  std::string name;
  // Held as a function, so a machine is built when its test runs, and rows can wrap a helper with
  // arguments in a lambda.
  std::function<TopologySpec()> topology;
  api::CpuResource cpu;
  api::MemResource mem;
  // Preferred NUMA node numbers; empty means no preference.
  std::vector<uint8_t> pref;
  // The expected allocation.
  std::vector<uint32_t> cores;
  // NUMA node numbers in ascending order; node_mem below has one figure for each, at the same
  // position.
  std::vector<uint32_t> nodes;
  std::vector<uint32_t> sockets;
  std::vector<uint64_t> node_mem;
  // The total after any multiplication by cores: 256 MiB per core for 4 cores is expected here as
  // 1 GiB.
  uint64_t memory;
  // The text includes sibling threads when the request asks for them, while `cores` above never
  // does: cores 0 and 1 may read "0-1,4-5".
  std::string cpus_text;
  std::string mems_text;
  // After Allocate: free memory of every NUMA node, and the report's free figures.
  std::vector<uint64_t> numa_free_after;
  // Counts cores, not threads: a lease of 2 cores lowers its node by 2 whether or not siblings
  // come along.
  std::vector<uint32_t> numa_free_cores_after;
  uint32_t free_cores_after;
  // Sockets still reported as free, which takes more than a free core. In
  // SplitSocketSocketAffinity one core is left but one of the socket's nodes has no memory, so the
  // expected figure is 0.
  uint32_t free_sockets_after;
};

// Prints the row's name in failure messages, where GoogleTest would otherwise dump the bytes of
// the struct. It is found by argument lookup, so it has to stay in the namespace of the type.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

// Takes one row through the life of a lease: place it, book it, compare the counters, give it
// back. The ASSERT steps guard what follows, since the later figures mean nothing if the placement
// or the booking failed.
TEST_P(PlacementTest, PlacesAppliesAndReleases) {
  const PlacementCase& c = GetParam();
  nodeResource node = MustDiscover(c.topology());
  // A copy, not a reference, because the record changes below and is compared with this state at
  // the end.
  const api::NodeResource before = node.Message();

  auto a = node.newAllocation(&c.cpu, &c.mem, c.pref);
  ASSERT_TRUE(a) << a.error().Text();
  // Placing must not book anything; this would show a write that happened before Allocate.
  EXPECT_EQ(Diff(before, node.Message()), "") << "newAllocation changed the record";
  // Compares in pick order, so it also pins the round-robin over sockets: NoNodeDirectory expects
  // 0, 2, 1 and not 0, 1, 2.
  EXPECT_EQ(a->cores, c.cores);
  EXPECT_EQ(a->nodeList, c.nodes);
  EXPECT_EQ(a->socketList, c.sockets);
  EXPECT_EQ(a->nodeMem, c.node_mem);
  EXPECT_EQ(a->memory, c.memory);
  // For a request per socket this is the product: 2 cores on 2 sockets must yield 4 CPU numbers.
  EXPECT_EQ(a->cpus, c.cores.size());
  EXPECT_EQ(a->threads, c.cpu.threads());
  EXPECT_EQ(a->getCpusString(node), c.cpus_text);
  EXPECT_EQ(a->getNumaString(), c.mems_text);
  uint64_t sum = 0;
  for (uint64_t b : a->nodeMem) sum += b;
  // The rounding remainder must land on some node. For 10 bytes and 3 cores the shares make up 9,
  // and this sum shows whether the last byte was placed.
  EXPECT_EQ(sum, a->memory);

  ASSERT_TRUE(node.Allocate(&*a));
  // Taken by reference after Allocate, so the loops below read the booked state, while `before`
  // keeps the old one.
  const api::NodeResource& rec = node.Message();
  std::vector<uint64_t> numa_free;
  std::vector<uint32_t> numa_free_cores;
  uint64_t numa_sum = 0;
  for (const api::NumaNode& n : rec.numa_nodes()) {
    numa_free.push_back(n.memory_free_bytes());
    numa_free_cores.push_back(n.free_cores());
    numa_sum += n.memory_free_bytes();
  }
  EXPECT_EQ(numa_free, c.numa_free_after);
  EXPECT_EQ(numa_free_cores, c.numa_free_cores_after);
  // NUMA figures and machine total are stored separately and updated in different statements, so
  // their agreement has to be checked.
  EXPECT_EQ(numa_sum, rec.memory_free_bytes());
  EXPECT_EQ(rec.memory_free_bytes(), before.memory_free_bytes() - c.memory);
  EXPECT_EQ(rec.free_cores(), c.free_cores_after);
  uint32_t socket_free = 0;
  for (const api::Socket& s : rec.sockets()) socket_free += s.free_cores();
  // The same kind of check for cores: the socket counters and the machine counter must have
  // dropped by the same number.
  EXPECT_EQ(socket_free, rec.free_cores());
  for (uint32_t core : c.cores) {
    EXPECT_TRUE(node.FindCore(core)->allocated()) << core;
    for (uint32_t t : node.FindCore(core)->hardware_threads()) {
      // Siblings must be flagged when the request asks for threads and stay unflagged when it does
      // not, so both outcomes are compared.
      EXPECT_EQ(node.FindCore(t)->allocated(), c.cpu.threads()) << t;
    }
  }
  api::CpuResource free = node.getCPUResource(true);
  EXPECT_EQ(free.cores(), c.free_cores_after);
  EXPECT_EQ(free.sockets(), c.free_sockets_after);
  // The argument selects free or total figures: true must reflect the lease, false must still
  // report the machine as it was discovered.
  EXPECT_EQ(node.getMemResource(true).bytes(), before.memory_free_bytes() - c.memory);
  EXPECT_EQ(node.getMemResource(false).bytes(), before.memory_total_bytes());
  // Nothing was leased at discovery, so the free count from then equals the total expected here.
  EXPECT_EQ(node.getCPUResource(false).cores(), before.free_cores());

  // Giving the lease back must restore the whole record, including sibling flags and each node's
  // memory, which is why the complete messages are compared.
  ASSERT_TRUE(node.Release(&*a));
  EXPECT_EQ(Diff(before, node.Message()), "") << "Release did not restore the record";
}

// The table is a static inside a function, so it is built on first use, when the suite below is
// instantiated, and does not depend on the order in which globals are initialized.
const std::vector<PlacementCase>& PlacementCases() {
  // Rows follow the field order of PlacementCase. To derive one, divide the memory by the cores
  // and deal the shares out node by node. TwoNodesEvenShares wants 768 MiB for 3 cores, so 256 MiB
  // each: node 0 gets a core, node 1 gets one, then node 0 again. That leaves node 0 with 2 cores
  // and 512 MiB and node 1 with 1 core and 256 MiB, and the figures after booking are what remains
  // of 2 cores and 512 MiB per node.
  static const std::vector<PlacementCase> cases = {
      {"OneNodeFourCoresSixteenGiB",
       OneNodeBig,
       Cpu(kUnspecified, 4),
       Mem(16 * kGiB),
       {},
       {0, 1, 2, 3},
       {0},
       {0},
       {16 * kGiB},
       16 * kGiB,
       "0-3",
       "0",
       {48 * kGiB},
       {4},
       4,
       1},
      // The rounding rest (10 - 3*3) still comes from the node.
      {"RoundingRestPlaced",
       OneNodeSmt,
       Cpu(kUnspecified, 3),
       Mem(10),
       {},
       {0, 1, 2},
       {0},
       {0},
       {10},
       10,
       "0-2",
       "0",
       {8 * kBlock - 10},
       {1},
       1,
       1},
      {"SiblingsInCpuset",
       OneNodeSmt,
       Cpu(kCore, 2, 0, true),
       Mem(64 * kMiB),
       {},
       {0, 1},
       {0},
       {0},
       {64 * kMiB},
       64 * kMiB,
       "0-1,4-5",
       "0",
       {8 * kBlock - 64 * kMiB},
       {2},
       2,
       1},
      {"FirstFittingNodeWins",
       TwoSocketsTwoNodesSmt,
       Cpu(kUnspecified, 2),
       Mem(256 * kMiB),
       {},
       {0, 1},
       {0},
       {0},
       {256 * kMiB},
       256 * kMiB,
       "0-1",
       "0",
       {256 * kMiB, 512 * kMiB, 512 * kMiB, 512 * kMiB},
       {0, 2, 2, 2},
       6,
       2},
      {"FirstFittingNodeWithThreads",
       TwoSocketsTwoNodesSmt,
       Cpu(kUnspecified, 2, 0, true),
       Mem(256 * kMiB),
       {},
       {0, 1},
       {0},
       {0},
       {256 * kMiB},
       256 * kMiB,
       "0-1,8-9",
       "0",
       {256 * kMiB, 512 * kMiB, 512 * kMiB, 512 * kMiB},
       {0, 2, 2, 2},
       6,
       2},
      // 1 GiB over 3 cores: shares of 357913941 bytes. Node 0's second share is
      // cut to what it has left; the rest of the request comes from node 1.
      {"TwoNodesWithRest",
       TwoSocketsTwoNodesSmt,
       Cpu(kUnspecified, 3),
       Mem(kGiB),
       {},
       {0, 1, 2},
       {0, 1},
       {0},
       {512 * kMiB, 512 * kMiB},
       kGiB,
       "0-2",
       "0-1",
       {0, 0, 512 * kMiB, 512 * kMiB},
       {0, 1, 2, 2},
       5,
       1},
      // 768 MiB over 3 cores on node pairs of 512 MiB: 256 MiB shares, no rest.
      {"TwoNodesEvenShares",
       TwoSocketsTwoNodesSmt,
       Cpu(kUnspecified, 3),
       Mem(768 * kMiB),
       {},
       {0, 1, 2},
       {0, 1},
       {0},
       {512 * kMiB, 256 * kMiB},
       768 * kMiB,
       "0-2",
       "0-1",
       {0, 256 * kMiB, 512 * kMiB, 512 * kMiB},
       {0, 1, 2, 2},
       5,
       1},
      // A rest that the positions after the last one served cannot give comes
      // from the earlier ones: 1 GiB + 2 bytes over 4 cores, node 1 served last.
      {"RestFromEarlierPosition",
       [] { return UnevenMemory(5, 4); },
       Cpu(kUnspecified, 4),
       Mem(kGiB + 2),
       {},
       {0, 1, 2, 3},
       {0, 1},
       {0, 1},
       {512 * kMiB + 2, 512 * kMiB},
       kGiB + 2,
       "0-3",
       "0-1",
       {kBlock - 2, 0},
       {0, 0},
       0,
       0},
      {"MemoryByCore",
       TwoSocketsTwoNodesSmt,
       Cpu(kUnspecified, 4),
       Mem(256 * kMiB, true),
       {},
       {0, 1, 2, 3},
       {0, 1},
       {0},
       {512 * kMiB, 512 * kMiB},
       kGiB,
       "0-3",
       "0-1",
       {0, 0, 512 * kMiB, 512 * kMiB},
       {0, 0, 2, 2},
       4,
       1},
      // NUMA affinity over two sockets: nodes 0 and 2, one per socket.
      {"NumaAffinityTwoSockets",
       TwoSocketsTwoNodesSmt,
       Cpu(kNuma, 2, 2),
       Mem(kGiB),
       {},
       {0, 1, 4, 5},
       {0, 2},
       {0, 1},
       {512 * kMiB, 512 * kMiB},
       kGiB,
       "0-1,4-5",
       "0,2",
       {0, 512 * kMiB, 0, 512 * kMiB},
       {0, 2, 0, 2},
       4,
       0},
      // Socket affinity, 2 cores on each of 2 sockets: every node of both, a
      // budget of 2 each; the rounds give each node one core, its own first CPU.
      {"SocketAffinityTwoByTwo",
       TwoSocketsTwoNodesSmt,
       Cpu(kSocket, 2, 2),
       Mem(kGiB),
       {},
       {0, 2, 4, 6},
       {0, 1, 2, 3},
       {0, 1},
       {256 * kMiB, 256 * kMiB, 256 * kMiB, 256 * kMiB},
       kGiB,
       "0,2,4,6",
       "0-3",
       {256 * kMiB, 256 * kMiB, 256 * kMiB, 256 * kMiB},
       {1, 1, 1, 1},
       4,
       2},
      {"SocketAffinityOneSocket",
       TwoSocketsTwoNodesSmt,
       Cpu(kSocket, 3, 1),
       Mem(768 * kMiB),
       {},
       {0, 1, 2},
       {0, 1},
       {0},
       {512 * kMiB, 256 * kMiB},
       768 * kMiB,
       "0-2",
       "0-1",
       {0, 256 * kMiB, 512 * kMiB, 512 * kMiB},
       {0, 1, 2, 2},
       5,
       1},
      // Minimising: {0,1} is found first, {2} replaces it with fewer nodes.
      {"NumaAffinityMinimises",
       ThreeNodes,
       Cpu(kNuma, 3),
       Mem(384 * kMiB),
       {},
       {4, 5, 6},
       {2},
       {2},
       {384 * kMiB},
       384 * kMiB,
       "4-6",
       "2",
       {256 * kMiB, 256 * kMiB, 128 * kMiB},
       {2, 2, 1},
       5,
       3},
      {"UnspecifiedKeepsFirstMask",
       ThreeNodes,
       Cpu(kUnspecified, 3),
       Mem(384 * kMiB),
       {},
       {0, 1, 2},
       {0, 1},
       {0, 1},
       {256 * kMiB, 128 * kMiB},
       384 * kMiB,
       "0-2",
       "0-1",
       {0, 128 * kMiB, 512 * kMiB},
       {0, 1, 4},
       5,
       2},
      {"PreferenceFollowed",
       ThreeNodes,
       Cpu(kNuma, 3),
       Mem(384 * kMiB),
       {2},
       {4, 5, 6},
       {2},
       {2},
       {384 * kMiB},
       384 * kMiB,
       "4-6",
       "2",
       {256 * kMiB, 256 * kMiB, 128 * kMiB},
       {2, 2, 1},
       5,
       3},
      // Node 1 cannot hold it: the search runs again without preference and
      // without minimising, so {0,1} wins over {2}.
      {"PreferenceRetriedWithout",
       ThreeNodes,
       Cpu(kNuma, 3),
       Mem(384 * kMiB),
       {1, 1},
       {0, 1, 2},
       {0, 1},
       {0, 1},
       {256 * kMiB, 128 * kMiB},
       384 * kMiB,
       "0-2",
       "0-1",
       {0, 128 * kMiB, 512 * kMiB},
       {0, 1, 4},
       5,
       2},
      {"SocketAffinityPreference",
       ThreeNodes,
       Cpu(kSocket, 2, 1),
       Mem(128 * kMiB),
       {1},
       {2, 3},
       {1},
       {1},
       {128 * kMiB},
       128 * kMiB,
       "2-3",
       "1",
       {256 * kMiB, 128 * kMiB, 512 * kMiB},
       {2, 0, 4},
       6,
       2},
      // Each node's cores come from its own CPUs of the shared socket.
      {"SplitSocket",
       OneSocketTwoNodes,
       Cpu(kUnspecified, 6),
       Mem(768 * kMiB),
       {},
       {0, 1, 2, 4, 5, 6},
       {0, 1},
       {0},
       {384 * kMiB, 384 * kMiB},
       768 * kMiB,
       "0-2,4-6",
       "0-1",
       {128 * kMiB, 128 * kMiB},
       {1, 1},
       2,
       1},
      // Node 0 lacks the memory: node 1 is chosen, and so are its cores, not
      // the socket's first ones.
      {"SplitSocketNumaAffinity",
       [] { return SplitSocket(2, 1, 16); },
       Cpu(kNuma, 2),
       Mem(kGiB),
       {},
       {2, 3},
       {1},
       {0},
       {kGiB},
       kGiB,
       "2-3",
       "1",
       {kBlock, kGiB},
       {2, 0},
       2,
       1},
      // Socket affinity asks 5 cores of the socket; node 0 can give only its
      // two, node 1 gives the other three.
      {"SplitSocketSocketAffinity",
       [] { return SplitSocket(4, 2, 4); },
       Cpu(kSocket, 5, 1),
       Mem(640 * kMiB),
       {},
       {0, 1, 2, 3, 4},
       {0, 1},
       {0},
       {256 * kMiB, 384 * kMiB},
       640 * kMiB,
       "0-4",
       "0-1",
       {0, kBlock},
       {0, 1},
       1,
       0},
      // Socket 0 holds CPUs of both nodes; node 0 takes its one CPU there and
      // its three on socket 1, leaving node 1 its own two.
      {"CrossedSockets",
       CrossedSockets,
       Cpu(kUnspecified, 6),
       Mem(512 * kMiB),
       {},
       {2, 3, 4, 5, 0, 1},
       {0, 1},
       {0, 1},
       {256 * kMiB, 256 * kMiB},
       512 * kMiB,
       "0-5",
       "0-1",
       {0, 0},
       {0, 0},
       0,
       0},
      {"MemoryOnlyNodeLeftOut",
       MemoryOnlyNode,
       Cpu(kNuma, 2),
       Mem(256 * kMiB),
       {},
       {0, 1},
       {0},
       {0},
       {256 * kMiB},
       256 * kMiB,
       "0-1",
       "0",
       {256 * kMiB, 3 * kBlock},
       {2, 0},
       2,
       1},
      {"MemoryOnlyPreferenceRetried",
       MemoryOnlyNode,
       Cpu(kNuma, 2),
       Mem(256 * kMiB),
       {1},
       {0, 1},
       {0},
       {0},
       {256 * kMiB},
       256 * kMiB,
       "0-1",
       "0",
       {256 * kMiB, 3 * kBlock},
       {2, 0},
       2,
       1},
      // Node 0 has no more than one core's share: one core and all its memory;
      // the rest of the request comes from node 1.
      {"LowMemoryNodeFirst",
       [] { return UnevenMemory(1, 7); },
       Cpu(kUnspecified, 2),
       Mem(kGiB),
       {},
       {0, 2},
       {0, 1},
       {0, 1},
       {128 * kMiB, 896 * kMiB},
       kGiB,
       "0,2",
       "0-1",
       {0, 0},
       {1, 1},
       2,
       0},
      {"LowMemoryNodeLast",
       [] { return UnevenMemory(7, 1); },
       Cpu(kUnspecified, 2),
       Mem(kGiB),
       {},
       {0, 2},
       {0, 1},
       {0, 1},
       {896 * kMiB, 128 * kMiB},
       kGiB,
       "0,2",
       "0-1",
       {0, 0},
       {1, 1},
       2,
       0},
      // Without a node directory the machine is one NUMA node; the cores come
      // round-robin from both sockets, and the rounding rest (100 MiB is not
      // a multiple of 3) still comes from the node.
      {"NoNodeDirectory",
       NoNodeDirectory,
       Cpu(kUnspecified, 3),
       Mem(100 * kMiB),
       {},
       {0, 2, 1},
       {0},
       {0, 1},
       {100 * kMiB},
       100 * kMiB,
       "0-2",
       "0",
       {924 * kMiB},
       {1},
       1,
       1},
      {"NoNodeDirectoryThreads",
       NoNodeDirectory,
       Cpu(kNuma, 2, 0, true),
       Mem(64 * kMiB),
       {},
       {0, 2},
       {0},
       {0, 1},
       {64 * kMiB},
       64 * kMiB,
       "0,2,4,6",
       "0",
       {960 * kMiB},
       {2},
       2,
       2},
  };
  return cases;
}

// The lambda names each test after its row, so a failure reads as a case name instead of an index.
INSTANTIATE_TEST_SUITE_P(Fixtures, PlacementTest, ::testing::ValuesIn(PlacementCases()),
                         [](const auto& info) { return info.param.name; });

// --- Refusals --------------------------------------------------------------

struct RefusalCase {
  // Used as the test name, under the same rules as in PlacementCase.
  std::string name;
  std::function<TopologySpec()> topology;
  // An empty optional makes the test pass a null pointer, which is how the rows for a missing
  // resource are written.
  std::optional<api::CpuResource> cpu;
  std::optional<api::MemResource> mem;
  std::vector<uint8_t> pref;
  // The full message, compared exactly, so a changed wording or a changed order of checks shows up
  // here.
  std::string want;
  // Empty where the error must carry no code; the rows for overflowing products and unknown
  // affinities expect one.
  std::optional<int> code;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Expects newAllocation to fail with the exact text and code of the row. The record is compared as
// well, so a request that fails late, after a search has already found nodes, is held to the same
// rule.
TEST_P(RefusalTest, RefusesAndChangesNothing) {
  const RefusalCase& c = GetParam();
  nodeResource node = MustDiscover(c.topology());
  const api::NodeResource before = node.Message();
  auto a = node.newAllocation(c.cpu ? &*c.cpu : nullptr, c.mem ? &*c.mem : nullptr, c.pref);
  // If the request is placed after all, the message shows on which CPUs.
  ASSERT_FALSE(a) << "placed on " << a->getCpusString(node);
  EXPECT_EQ(a.error().Text(), c.want);
  // Compares optionals, so an unexpected code fails the test just as a missing one does.
  EXPECT_EQ(a.error().Code(), c.code);
  EXPECT_EQ(Diff(before, node.Message()), "");
}

const std::vector<RefusalCase>& RefusalCases() {
  // Overflow rows are built so that a wrapped product would look harmless. 2147483649 cores times
  // 2 sockets is 2^32 + 2 and would wrap to 2 cores; 2^63 + 1 bytes for each of 2 cores would wrap
  // to 2 bytes. Other rows miss a limit narrowly: TooMuchMemoryByCore asks 4 times 256 MiB plus a
  // byte, 4 bytes more than the 1 GiB present, and TooManyCoresBySocket wants 3 times 3, or 9, of
  // 8 cores.
  static const std::vector<RefusalCase> cases = {
      {"NoCpu", OneNodeSmt, std::nullopt, Mem(1), {}, "no CPU resource provided", std::nullopt},
      {"NoMemory",
       OneNodeSmt,
       Cpu(kUnspecified, 1),
       std::nullopt,
       {},
       "no memory resource provided",
       std::nullopt},
      {"TooMuchMemory",
       OneNodeSmt,
       Cpu(kUnspecified, 1),
       Mem(8 * kBlock + 1),
       {},
       "node doesn't have enough free memory for the request",
       std::nullopt},
      {"TooMuchMemoryByCore",
       OneNodeSmt,
       Cpu(kUnspecified, 4),
       Mem(2 * kBlock + 1, true),
       {},
       "node doesn't have enough free memory for the request",
       std::nullopt},
      {"TooManyCores",
       OneNodeSmt,
       Cpu(kUnspecified, 5),
       Mem(1),
       {},
       "node doesn't have enough CPU core for the request",
       std::nullopt},
      {"TooManyCoresBySocket",
       TwoSocketsTwoNodesSmt,
       Cpu(kSocket, 3, 3),
       Mem(1),
       {},
       "node doesn't have enough CPU core for the request",
       std::nullopt},
      {"NoCores",
       OneNodeSmt,
       Cpu(kUnspecified, 0),
       Mem(1),
       {},
       "bad request: no CPU core requested",
       std::nullopt},
      {"NoBytes",
       OneNodeSmt,
       Cpu(kUnspecified, 1),
       Mem(0),
       {},
       "bad request: no memory requested",
       std::nullopt},
      {"UnknownAffinity",
       OneNodeSmt,
       Cpu(7, 1),
       Mem(1),
       {},
       "bad request: unknown CPU affinity 7",
       3},
      {"NegativeAffinity",
       OneNodeSmt,
       Cpu(-1, 1),
       Mem(1),
       {},
       "bad request: unknown CPU affinity -1",
       3},
      {"NotEnoughSockets",
       TwoSocketsTwoNodesSmt,
       Cpu(kNuma, 1, 3),
       Mem(1),
       {},
       "not enough socket resource to satisfy the request",
       std::nullopt},
      {"NotEnoughSocketsSocketSearch",
       TwoSocketsTwoNodesSmt,
       Cpu(kSocket, 1, 3),
       Mem(1),
       {},
       "not enough socket resource to satisfy the request",
       std::nullopt},
      // The node has the memory, but part of it is on a node without CPUs.
      {"MemoryOnMemoryOnlyNode",
       MemoryOnlyNode,
       Cpu(kUnspecified, 1),
       Mem(512 * kMiB + 1),
       {},
       "not enough memory resource to satisfy the request",
       std::nullopt},
      // Node 0 has no more than one core's share and gets one core; with every
      // node served and a core still missing, the request fails.
      {"LowMemoryNodeStopsRounds",
       [] { return UnevenMemory(1, 7); },
       Cpu(kUnspecified, 3),
       Mem(768 * kMiB),
       {},
       "CPU allocation couldn't be satisfied",
       std::nullopt},
      // Products that do not fit their counts are refused, not wrapped.
      {"CoresTimesSocketsOverflow",
       OneNodeSmt,
       Cpu(kUnspecified, 2147483649u, 2),
       Mem(1),
       {},
       "bad request: too many CPU cores requested: 2147483649 cores times 2 sockets",
       3},
      {"CoresTimesSocketsWrapsToZero",
       TwoSocketsTwoNodesSmt,
       Cpu(kUnspecified, 65536, 65536),
       Mem(1),
       {},
       "bad request: too many CPU cores requested: 65536 cores times 65536 sockets",
       3},
      {"BytesByCoreOverflow",
       OneNodeSmt,
       Cpu(kUnspecified, 2),
       Mem((uint64_t{1} << 63) + 1, true),
       {},
       "bad request: too much memory requested: 9223372036854775809 bytes per core times 2 "
       "cores",
       3},
      {"BytesByCoreOverflowWithSockets",
       TwoSocketsTwoNodesSmt,
       Cpu(kSocket, 2, 2),
       Mem(uint64_t{1} << 62, true),
       {},
       "bad request: too much memory requested: 4611686018427387904 bytes per core times 4 "
       "cores",
       3},
      {"NoNodeDirectoryNotEnoughSockets",
       NoNodeDirectory,
       Cpu(kSocket, 1, 3),
       Mem(1),
       {},
       "not enough socket resource to satisfy the request",
       std::nullopt},
      {"NoNodeDirectoryTooMuchMemory",
       NoNodeDirectory,
       Cpu(kNuma, 1),
       Mem(kGiB + 1),
       {},
       "node doesn't have enough free memory for the request",
       std::nullopt},
      {"TooManyNumaNodes",
       [] { return RegularTopology({0}, 17, 1, 1, 1); },
       Cpu(kUnspecified, 1),
       Mem(1),
       {},
       "too many NUMA nodes for placement: 17 (at most 16)",
       std::nullopt},
      {"TooManySockets",
       [] {
         // Seventeen sockets are one more than the search accepts. The request itself is tiny and
         // uses socket affinity, so it passes the capacity checks and reaches the limit of the
         // socket search.
         std::vector<uint64_t> packages;
         for (uint64_t p = 0; p < 17; ++p) packages.push_back(p);
         return RegularTopology(packages, 1, 1, 1, 1);
       },
       Cpu(kSocket, 1, 1),
       Mem(1),
       {},
       "too many sockets for placement: 17 (at most 16)",
       std::nullopt},
  };
  return cases;
}

// Instantiated under the same prefix as the placements; the suite name keeps the two sets of tests
// apart.
INSTANTIATE_TEST_SUITE_P(Fixtures, RefusalTest, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& info) { return info.param.name; });

// --- Search details ----------------------------------------------------------

TEST(AllocationTest, SixteenNodesAreSearched) {
  // Sixteen nodes with one core and one block each sit exactly on the limit, which must still be
  // accepted; the table above has the row with 17.
  nodeResource node = MustDiscover(RegularTopology({0}, 16, 1, 1, 1));
  // Two cores need two nodes here. Many pairs fit and have the same size, so even a minimizing
  // search must keep the first one, {0,1}.
  const api::CpuResource cpu = Cpu(kNuma, 2);
  const api::MemResource mem = Mem(kBlock);
  auto a = node.newAllocation(&cpu, &mem, {});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_THAT(a->nodeList, ElementsAre(0, 1));
  EXPECT_THAT(a->cores, ElementsAre(0, 1));
}

// Checks the request figures kept in the allocation, which the placement table does not compare:
// the socket count and the cores per socket.
TEST(AllocationTest, SocketAffinityBudgetPerListedSocket) {
  nodeResource node = MustDiscover(TwoSocketsTwoNodesSmt());
  const api::CpuResource cpu = Cpu(kSocket, 2, 2);
  const api::MemResource mem = Mem(kGiB);
  auto a = node.newAllocation(&cpu, &mem, {});
  ASSERT_TRUE(a);
  // 2 cores on each of 2 sockets make a total of 4.
  EXPECT_EQ(a->cpus, 4u);
  EXPECT_EQ(a->sockets, 2u);
  EXPECT_EQ(a->coresBySocket, 2u);
  // The unspecified and core affinities clear the socket figures.
  for (int affinity : {kUnspecified, kCore}) {
    // The same request as above apart from the affinity. The product still sets the total, so 4
    // cores are expected although the socket figures are cleared.
    const api::CpuResource plain = Cpu(affinity, 2, 2);
    auto b = node.newAllocation(&plain, &mem, {});
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->cpus, 4u);
    EXPECT_EQ(b->sockets, 0u);
    EXPECT_EQ(b->coresBySocket, 0u);
  }
}

// Books one lease and places the same request again, which shows that the search reads the updated
// record and that leases can be returned in any order.
TEST(AllocationTest, SecondLeaseAvoidsAllocatedCores) {
  nodeResource node = MustDiscover(TwoSocketsTwoNodesSmt());
  const api::NodeResource before = node.Message();
  const api::CpuResource cpu = Cpu(kUnspecified, 2, 0, true);
  const api::MemResource mem = Mem(256 * kMiB);
  auto first = node.newAllocation(&cpu, &mem, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(node.Allocate(&*first));
  // Node 0 has no free core now: node 1 is the first to fit.
  auto second = node.newAllocation(&cpu, &mem, {});
  // Node 0 still has 256 MiB but no free core, so it falls short. Nodes 0 and 1 together would fit
  // too, yet node 1 alone has the lower mask and is found first.
  ASSERT_TRUE(second);
  EXPECT_THAT(second->nodeList, ElementsAre(1));
  EXPECT_THAT(second->cores, ElementsAre(2, 3));
  // Siblings are 8 apart on this machine, so cores 2 and 3 bring CPUs 10 and 11.
  EXPECT_EQ(second->getCpusString(node), "2-3,10-11");
  ASSERT_TRUE(node.Allocate(&*second));
  // Two leases of 2 cores leave 4 of 8; the four sibling threads do not count.
  EXPECT_EQ(node.Message().free_cores(), 4u);
  EXPECT_EQ(node.getCPUResource(true).sockets(), 1u);  // socket 0 is full
  // Four nodes of 512 MiB make 2 GiB, and the two leases took 256 MiB each.
  EXPECT_EQ(node.Message().memory_free_bytes(), 2 * kGiB - 512 * kMiB);

  // Released in the other order, the record is as discovered.
  ASSERT_TRUE(node.Release(&*first));
  // Each release adds back just its own cores and bytes, so the order does not matter.
  ASSERT_TRUE(node.Release(&*second));
  EXPECT_EQ(Diff(before, node.Message()), "");
}

TEST(AllocationTest, FreeSocketsLeaveOutNodesWithoutMemory) {
  nodeResource node = MustDiscover(TwoSocketsTwoNodesSmt());
  // All of node 3's memory, one core: socket 1 still has free cores but no
  // longer counts as free.
  const api::CpuResource cpu = Cpu(kNuma, 1);
  const api::MemResource mem = Mem(512 * kMiB);
  // The preference steers the lease to node 3; without it node 0 would be the first to fit. The
  // one core's share equals the node's whole memory, so the node gives one core and all it has.
  auto a = node.newAllocation(&cpu, &mem, std::vector<uint8_t>{3});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_THAT(a->nodeList, ElementsAre(3));
  EXPECT_THAT(a->nodeMem, ElementsAre(512 * kMiB));
  ASSERT_TRUE(node.Allocate(&*a));
  api::CpuResource free = node.getCPUResource(true);
  // One of 8 cores is gone.
  EXPECT_EQ(free.cores(), 7u);
  // Socket 1 has 3 free cores and node 2 still has its memory, yet node 3 has none left, so just
  // socket 0 is counted.
  EXPECT_EQ(free.sockets(), 1u);
  EXPECT_TRUE(free.threads());
  EXPECT_EQ(node.Message().sockets(1).free_cores(), 3u);
  // The totals ignore leases, so both sockets are still reported.
  EXPECT_EQ(node.getCPUResource(false).sockets(), 2u);
}

// Tells a machine that is too small from one that is too full: 2 cores are within the 4 it has,
// but only 1 is free after the first lease.
TEST(AllocationTest, FreeCoresRunOut) {
  nodeResource node = MustDiscover(OneNodeSmt());
  const api::CpuResource three = Cpu(kUnspecified, 3);
  const api::MemResource mem = Mem(kMiB);
  auto a = node.newAllocation(&three, &mem, {});
  ASSERT_TRUE(a);
  ASSERT_TRUE(node.Allocate(&*a));
  const api::CpuResource two = Cpu(kUnspecified, 2);
  auto b = node.newAllocation(&two, &mem, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "node doesn't have enough free CPU core for the request");
  const api::CpuResource one = Cpu(kUnspecified, 1);
  auto c = node.newAllocation(&one, &mem, {});
  ASSERT_TRUE(c);
  // CPUs 0 to 2 are taken, so the last free core is CPU 3, and a request of exactly that size
  // still succeeds.
  EXPECT_THAT(c->cores, ElementsAre(3));
}

// --- Allocate and Release ----------------------------------------------------

TEST(AllocateTest, RefusedCallsChangeNothing) {
  nodeResource node = MustDiscover(OneNodeSmt());
  const api::NodeResource before = node.Message();

  EXPECT_EQ(node.Allocate(nullptr).error().Text(), "no allocation instance provided");
  EXPECT_EQ(node.Release(nullptr).error().Text(), "no allocation instance provided");

  // Filled in by hand, because Allocate and Release read just the fields and need no search before
  // them. CPU 1 is held without its sibling.
  allocation held;
  held.cpus = 1;
  held.cores = {1};
  held.nodeList = {0};
  held.socketList = {0};
  held.memory = 100;
  held.nodeMem = {100};
  ASSERT_TRUE(node.Allocate(&held));
  // Baseline for the rows below: the record with one lease in it, as opposed to `before`, which
  // has none.
  const api::NodeResource with_held = node.Message();

  struct Case {
    std::string name;
    allocation a;
    bool release;
    std::string want;
  };
  // Sets `threads`, so that a row applied by mistake would also mark siblings and show up in the
  // comparison.
  auto make = [](std::vector<uint32_t> cores, uint64_t memory) {
    allocation a;
    // The count has to be read before the vector is moved from on the next line.
    a.cpus = static_cast<uint32_t>(cores.size());
    a.cores = std::move(cores);
    a.threads = true;
    a.nodeList = {0};
    a.socketList = {0};
    a.memory = memory;
    a.nodeMem = {memory};
    return a;
  };
  // In most rows the first core is acceptable and the second is not. Code that wrote while still
  // checking would leave the first one changed, which the comparison with with_held reveals. The
  // memory row asks for the full 1 GiB, of which the held lease already has 100 bytes.
  const std::vector<Case> cases = {
      {"SecondCoreAllocated", make({0, 1}, 10), false, "core ID 1 was already allocated"},
      {"UnknownCore", make({0, 99}, 10), false, "unknown core ID 99"},
      {"UnknownCoreRelease", make({1, 99}, 10), true, "unknown core ID 99"},
      {"CoreTwice", make({2, 2}, 10), false, "core ID 2 was already allocated"},
      {"SecondCoreFree", make({1, 0}, 10), true, "core ID 0 was already released"},
      {"TooMuchMemory", make({0}, 8 * kBlock), false,
       "node doesn't have enough free memory for the request"},
  };
  // The rows share one node, so each relies on the refusals before it having changed nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.release ? node.Release(&c.a) : node.Allocate(&c.a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(Diff(with_held, node.Message()), "");
  }
  // CPU 0 came first in several refused bookings and must still be free.
  EXPECT_FALSE(node.FindCore(0)->allocated());

  ASSERT_TRUE(node.Release(&held));
  EXPECT_EQ(Diff(before, node.Message()), "");
  // A second release of the same lease must fail; accepting it would push the free counts above
  // what the machine has.
  auto twice = node.Release(&held);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "core ID 1 was already released");
  EXPECT_EQ(Diff(before, node.Message()), "");
}

// Books the same two cores first without and then with their siblings. CPU i and CPU i+4 share a
// core on this machine, so CPUs 4 and 5 are the ones to watch.
TEST(AllocateTest, ThreadsMarkedOnlyWhenAsked) {
  nodeResource node = MustDiscover(OneNodeSmt());
  allocation a;
  a.cpus = 2;
  a.cores = {0, 1};
  a.nodeList = {0};
  a.socketList = {0};
  a.memory = 2;
  a.nodeMem = {2};
  ASSERT_TRUE(node.Allocate(&a));
  EXPECT_FALSE(node.FindCore(4)->allocated());
  EXPECT_EQ(a.getCpusString(node), "0-1");
  // Released before `threads` is switched on, because Release frees siblings according to the flag
  // it finds at that moment.
  ASSERT_TRUE(node.Release(&a));

  a.threads = true;
  ASSERT_TRUE(node.Allocate(&a));
  EXPECT_TRUE(node.FindCore(4)->allocated());
  EXPECT_TRUE(node.FindCore(5)->allocated());
  // CPU 6 is the sibling of CPU 2, which is not in the lease, so it must stay free.
  EXPECT_FALSE(node.FindCore(6)->allocated());
  EXPECT_EQ(a.getCpusString(node), "0-1,4-5");
  // 4 cores less 2; the flags on CPUs 4 and 5 do not lower the count.
  EXPECT_EQ(node.Message().free_cores(), 2u);
  ASSERT_TRUE(node.Release(&a));
  // The sibling's flag has to be cleared along with its core, or the CPU would look taken after
  // the lease has gone.
  EXPECT_FALSE(node.FindCore(4)->allocated());
}

// An allocation without cores or nodes yields empty lists rather than an error.
TEST(AllocationTextTest, EmptyAllocation) {
  nodeResource node = MustDiscover(OneNodeSmt());
  allocation a;
  EXPECT_EQ(a.getCpusString(node), "");
  EXPECT_EQ(a.getNumaString(), "");
  // Out of order on purpose: the text must come out sorted, with 0 and 1 joined into a range. Node
  // 3 does not exist on this machine, but getNumaString formats the list without consulting the
  // node.
  a.nodeList = {3, 0, 1};
  EXPECT_EQ(a.getNumaString(), "0-1,3");
}

}  // namespace
}  // namespace ow::resource
