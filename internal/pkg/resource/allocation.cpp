/*
 * Places a CPU and memory request on one machine and books the result. newAllocation checks and
 * sizes the request without changing the node record, then starts a search over NUMA nodes or over
 * sockets. The search scores subsets held as bit masks and passes the best one to allocateCores,
 * which splits the memory and picks CPU numbers. Allocate and Release are the methods that write
 * to the record; both check their input before the first write, so a refused call leaves the
 * record as it was. Allocate checks the figures again, because the record may have changed since
 * the placement was computed.
 */
#include "internal/pkg/resource/allocation.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/pkg/resource/topology.h"

namespace ow::resource {

namespace api = orbweave::api::v1;

namespace {

// Goes with the refusals for overflowing products and for an unknown affinity; the other failures
// raised here carry no code.
constexpr int kCodeInvalidArgument = 3;

// The values rank subsets as well as flag them, because BestSubset compares their sums as numbers.
// A request without a socket count can reach 3 at most, one with a count 7, so the highest
// reachable sum is also the one that covers the whole request. New values must keep that property.
constexpr uint32_t kFitMemory = 1;
constexpr uint32_t kFitCPU = 2;
constexpr uint32_t kFitSockets = 4;

// A set of small numbers (sockets, NUMA nodes) of known bound.
class NumberSet {
 public:
  // Holds 64 numbers per word, rounded up: a bound of 65 takes two words, a bound of 0 none.
  explicit NumberSet(std::size_t bound) : words_((bound + 63) / 64, 0) {}

  void Clear() { std::fill(words_.begin(), words_.end(), 0); }
  // Has no range check, so the caller keeps n below the bound. The 64-bit one matters: shifting a
  // plain int by 32 or more is undefined.
  void Add(uint32_t n) { words_[n / 64] |= uint64_t{1} << (n % 64); }
  // Numbers past the last word are simply not in the set, unlike in Add, where they would index
  // out of range.
  bool Has(uint32_t n) const {
    return n / 64 < words_.size() && (words_[n / 64] >> (n % 64) & 1) != 0;
  }
  // Both sets must have been made with the same bound, because the other one's words are read at
  // this one's indexes.
  void AddAll(const NumberSet& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
  }
  uint32_t Count() const {
    uint32_t count = 0;
    for (uint64_t w : words_) count += static_cast<uint32_t>(std::popcount(w));
    return count;
  }
  std::vector<uint32_t> Members() const {
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      // Clearing the lowest set bit on each turn yields the members in ascending order. Bit 3 of
      // the second word, for example, is number 67.
      for (uint64_t w = words_[i]; w != 0; w &= w - 1) {
        out.push_back(static_cast<uint32_t>(i * 64 + std::countr_zero(w)));
      }
    }
    return out;
  }

 private:
  std::vector<uint64_t> words_;
};

// Preferences are single bytes, so just the low byte of the node number is compared: entry 2
// matches node 2 and also node 258.
bool MatchesPreference(uint32_t node, std::span<const uint8_t> nodePref) {
  const auto low = static_cast<uint8_t>(node & 0xff);
  return std::find(nodePref.begin(), nodePref.end(), low) != nodePref.end();
}

bool Contains(const google::protobuf::RepeatedField<uint32_t>& list, uint32_t n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

// Names the first resource that is short, in the order memory, CPU, sockets. Call it only when
// Fits has said no, because the socket message is also what remains when nothing else is missing.
Error FitnessError(uint32_t fitness) {
  if ((fitness & kFitMemory) == 0)
    return Error("not enough memory resource to satisfy the request");
  if ((fitness & kFitCPU) == 0) return Error("not enough CPU resource to satisfy the request");
  return Error("not enough socket resource to satisfy the request");
}

// The socket bit counts only when sockets were asked for; Fitness leaves it unset for a count of
// 0, so demanding it then would refuse every request.
bool Fits(uint32_t fitness, const allocation& a) {
  return (fitness & kFitMemory) != 0 && (fitness & kFitCPU) != 0 &&
         (a.sockets == 0 || (fitness & kFitSockets) != 0);
}

// Which of memory, CPUs and sockets a candidate subset covers for `a`.
uint32_t Fitness(const allocation& a, uint64_t free_mem, uint32_t free_cores,
                 uint32_t socket_count) {
  // The comparisons let an exact fit pass: 512 MiB asked of 512 MiB free is covered.
  uint32_t fitness = 0;
  if (a.memory <= free_mem) fitness |= kFitMemory;
  if (a.cpus <= free_cores) fitness |= kFitCPU;
  if (a.sockets > 0 && socket_count >= a.sockets) fitness |= kFitSockets;
  return fitness;
}

// The best subset seen by a search: the fittest, and among the subsets that
// cover memory and CPUs, the smallest one when minimizing.
template <class Nodes, class Sockets>
struct BestSubset {
  uint32_t fitness = 0;
  Nodes nodes;
  Sockets sockets;
  // Size of the stored subset. The starting value is never compared with a full fit, because the
  // first improvement overwrites it.
  uint32_t min_size;

  void Consider(uint32_t candidate_fitness, uint32_t size, const Nodes& candidate_nodes,
                const Sockets& candidate_sockets, bool minimizing) {
    // The strict comparison keeps the subset found first on a tie. Masks are tried in ascending
    // order, so {0,1}, mask 3, beats {2}, mask 4. When minimizing, the second branch lets {2}
    // replace {0,1}, since it covers the request with one member instead of two.
    if (candidate_fitness > fitness) {
      fitness = candidate_fitness;
    } else if (!(minimizing && candidate_fitness >= (kFitMemory | kFitCPU) && size < min_size)) {
      return;
    }
    nodes = candidate_nodes;
    sockets = candidate_sockets;
    min_size = size;
  }
};

}  // namespace

// The numbers are gathered in pick order, each core followed by its siblings, for example 0,4,1,5
// for "0-1,4-5". A core that the node does not know is still listed, but without siblings.
std::string allocation::getCpusString(const nodeResource& node) const {
  std::vector<uint64_t> cpus;
  cpus.reserve(cores.size());
  for (uint32_t c : cores) {
    cpus.push_back(c);
    if (!threads) continue;
    if (const api::Core* core = node.FindCore(c); core != nullptr) {
      for (uint32_t t : core->hardware_threads()) cpus.push_back(t);
    }
  }
  return UintToStringList(std::move(cpus));
}

std::string allocation::getNumaString() const {
  return UintToStringList(std::vector<uint64_t>(nodeList.begin(), nodeList.end()));
}

// The order of the checks decides which message the caller sees when several apply. Nothing is
// reserved here: until Allocate succeeds, a second call may return the same cores.
Result<allocation> nodeResource::newAllocation(const api::CpuResource* cpu,
                                               const api::MemResource* mem,
                                               std::span<const uint8_t> nodePref) const {
  if (cpu == nullptr) return Fail("no CPU resource provided");
  if (mem == nullptr) return Fail("no memory resource provided");

  // A product that does not fit its 32- or 64-bit count would wrap into a
  // small request that fits: refuse it instead.
  uint32_t product = 0;
  // 65536 cores times 65536 sockets would wrap to exactly 0, which the branch below reads as a
  // request without a socket count.
  if (__builtin_mul_overflow(cpu->cores(), cpu->sockets(), &product)) {
    return Fail(Error("bad request: too many CPU cores requested: " + std::to_string(cpu->cores()) +
                      " cores times " + std::to_string(cpu->sockets()) + " sockets")
                    .WithCode(kCodeInvalidArgument));
  }
  // A zero product means that cores or sockets is 0, and the core count then stands as the total.
  // 2 cores on 2 sockets give ncpus 4 and cores_by_socket 2; 2 cores with no socket count give 2
  // and 0.
  uint32_t ncpus = cpu->cores();
  uint32_t cores_by_socket = 0;
  if (product != 0) {
    ncpus = product;
    cores_by_socket = cpu->cores();
  }
  uint64_t mem_amount = mem->bytes();
  // Per-core memory is multiplied by the total core count, so this has to follow the product
  // above: 256 MiB per core for 2 cores on 2 sockets is 1 GiB.
  if (mem->by_core() && __builtin_mul_overflow(mem->bytes(), uint64_t{ncpus}, &mem_amount)) {
    return Fail(Error("bad request: too much memory requested: " + std::to_string(mem->bytes()) +
                      " bytes per core times " + std::to_string(ncpus) + " cores")
                    .WithCode(kCodeInvalidArgument));
  }

  if (node_.memory_free_bytes() < mem_amount) {
    return Fail("node doesn't have enough free memory for the request");
  }
  // Wanting more cores than the machine has is told apart from wanting more than are free at the
  // moment, so the total is compared first.
  if (getUsableCores() < ncpus) return Fail("node doesn't have enough CPU core for the request");
  if (node_.free_cores() < ncpus) {
    return Fail("node doesn't have enough free CPU core for the request");
  }
  // The rest relies on both figures being above zero: allocateCores divides by the core count, and
  // the searches need the empty subset to fall short.
  if (ncpus == 0) return Fail("bad request: no CPU core requested");
  if (mem_amount == 0) return Fail("bad request: no memory requested");

  allocation a;
  a.cpus = ncpus;
  a.sockets = cpu->sockets();
  a.coresBySocket = cores_by_socket;
  a.threads = cpu->threads();
  a.memory = mem_amount;

  // The message field can hold a number outside the declared enum values, so the switch works on
  // an int and its default case can be reached.
  const int affinity = static_cast<int>(cpu->affinity());
  switch (affinity) {
    case api::CPU_AFFINITY_UNSPECIFIED:
    case api::CPU_AFFINITY_CORE:
      // Drops the socket figures but keeps the total: 2 cores on 2 sockets become 4 cores wherever
      // they fit, and a socket with one free core is eligible.
      a.sockets = 0;
      a.coresBySocket = 0;
      return allocateWithNumaAffinity(std::move(a), false, nodePref);
    case api::CPU_AFFINITY_NUMA:
      return allocateWithNumaAffinity(std::move(a), true, nodePref);
    case api::CPU_AFFINITY_SOCKET:
      return allocateWithSocketAffinity(std::move(a), true, nodePref);
    default:
      // An unplaced lease would hold no cores, and its containers would run on
      // every CPU: refuse it.
      return Fail(Error("bad request: unknown CPU affinity " + std::to_string(affinity))
                      .WithCode(kCodeInvalidArgument));
  }
}

// Scores the subsets of NUMA nodes that have CPUs and places on the best one. The lists in `a` are
// filled only after a fit, so the retry without preference starts from the same request.
Result<allocation> nodeResource::allocateWithNumaAffinity(allocation a, bool minimize,
                                                          std::span<const uint8_t> nodePref) const {
  // NUMA nodes without CPUs (memory only) take no part in placement.
  std::vector<uint32_t> members;
  for (int n = 0; n < node_.numa_nodes_size(); ++n) {
    if (node_.numa_nodes(n).cores_size() > 0) members.push_back(static_cast<uint32_t>(n));
  }
  const auto m = static_cast<uint32_t>(members.size());
  // Each further member doubles the work below: 16 members make 65536 subsets. The cap also keeps
  // the shifts within 32 bits.
  if (m > kMaxPlacementSearchMembers) {
    return Fail("too many NUMA nodes for placement: " + std::to_string(m) + " (at most " +
                std::to_string(kMaxPlacementSearchMembers) + ")");
  }
  // A preference or a socket count turns minimizing off; the first subset in mask order that
  // covers the request is then kept.
  const bool minimizing = minimize && nodePref.empty() && a.sockets == 0;
  const std::size_t n_sockets = static_cast<std::size_t>(node_.sockets_size());

  // What each member brings to a subset; nothing for a node the preference
  // leaves out.
  std::vector<bool> skip(m);
  std::vector<NumberSet> member_sockets(m, NumberSet(n_sockets));
  for (uint32_t j = 0; j < m; ++j) {
    const uint32_t n = members[j];
    skip[j] = !nodePref.empty() && !MatchesPreference(n, nodePref);
    for (std::size_t s = 0; s < n_sockets; ++s) {
      const api::Socket& socket = node_.sockets(static_cast<int>(s));
      // With 2 cores wanted per socket, a socket with 1 free core is no help. When no per-socket
      // figure is set, the first test still drops full sockets.
      if (socket.free_cores() == 0 || socket.free_cores() < a.coresBySocket) continue;
      if (Contains(socket.numa_nodes(), n)) member_sockets[j].Add(static_cast<uint32_t>(s));
    }
  }

  // Nodes as bits over members.
  BestSubset<uint32_t, NumberSet> best{0, 0, NumberSet(n_sockets), m};
  NumberSet sockets(n_sockets);
  const uint32_t iterations = uint32_t{1} << m;
  // Mask 0, the empty subset, scores 0 because cores and bytes are both above zero. If no member
  // exists it is the only one tried, and the search ends in the memory message.
  for (uint32_t i = 0; i < iterations; ++i) {
    sockets.Clear();
    uint32_t nodes = 0;
    uint64_t free_mem = 0;
    uint32_t free_cores = 0;
    for (uint32_t j = 0; j < m; ++j) {
      // Skipped nodes add nothing and stay out of `nodes`, so several masks can describe the same
      // subset. With three members and preference {2}, masks 4 to 7 all reduce to node 2, and the
      // first is kept.
      if ((i >> j & 1) == 0 || skip[j]) continue;
      const api::NumaNode& numa = node_.numa_nodes(static_cast<int>(members[j]));
      sockets.AddAll(member_sockets[j]);
      free_mem += numa.memory_free_bytes();
      free_cores += numa.free_cores();
      nodes |= uint32_t{1} << j;
    }
    const uint32_t fitness =
        Fitness(a, free_mem, free_cores, static_cast<uint32_t>(sockets.Count()));
    // The size is counted from the nodes really used, not from the mask, which may include skipped
    // ones.
    best.Consider(fitness, static_cast<uint32_t>(std::popcount(nodes)), nodes, sockets, minimizing);
  }

  if (Fits(best.fitness, a)) {
    a.nodeList.clear();
    // Turns positions in `members` back into NUMA node numbers; with members {0,2}, bit 1 means
    // node 2. Walking upwards keeps nodeList ascending.
    for (uint32_t j = 0; j < m; ++j) {
      if ((best.nodes >> j & 1) != 0) a.nodeList.push_back(members[j]);
    }
    a.socketList = best.sockets.Members();
    return allocateCores(std::move(a), false);
  }
  // The preference is a wish: if it cannot be met, the search runs once more without it. The empty
  // preference ends the recursion, and a final error describes that second run.
  if (!nodePref.empty()) return allocateWithNumaAffinity(std::move(a), false, {});
  return Fail(FitnessError(best.fitness));
}

// Works like the NUMA search, but the bits stand for sockets and the NUMA nodes follow from them.
// Cores are summed over sockets and memory over the nodes these sockets reach, and minimizing
// counts sockets.
Result<allocation> nodeResource::allocateWithSocketAffinity(
    allocation a, bool minimize, std::span<const uint8_t> nodePref) const {
  const auto n_sockets = static_cast<uint32_t>(node_.sockets_size());
  if (n_sockets > kMaxPlacementSearchMembers) {
    return Fail("too many sockets for placement: " + std::to_string(n_sockets) + " (at most " +
                std::to_string(kMaxPlacementSearchMembers) + ")");
  }
  const bool minimizing = minimize && nodePref.empty() && a.sockets == 0;
  const std::size_t n_nodes = static_cast<std::size_t>(node_.numa_nodes_size());

  // Sockets as bits.
  BestSubset<NumberSet, uint32_t> best{0, NumberSet(n_nodes), 0, n_sockets};
  NumberSet nodes(n_nodes);
  const uint32_t iterations = uint32_t{1} << n_sockets;
  for (uint32_t i = 0; i < iterations; ++i) {
    nodes.Clear();
    uint32_t sockets = 0;
    uint64_t free_mem = 0;
    uint32_t free_cores = 0;
    uint32_t free_sockets = 0;
    for (uint32_t s = 0; s < n_sockets; ++s) {
      if ((i >> s & 1) == 0) continue;
      const api::Socket& socket = node_.sockets(static_cast<int>(s));
      if (socket.free_cores() == 0 || socket.free_cores() < a.coresBySocket) continue;
      for (uint32_t d : socket.numa_nodes()) {
        // A node shared by two chosen sockets must count its memory once. The bound check comes
        // first because d indexes both the set and the node list.
        if (d >= n_nodes || nodes.Has(d)) continue;
        const api::NumaNode& numa = node_.numa_nodes(static_cast<int>(d));
        // A node without a free core cannot host one, so neither it nor its memory joins the
        // subset.
        if (numa.free_cores() == 0) continue;
        if (!nodePref.empty() && !MatchesPreference(d, nodePref)) continue;
        free_mem += numa.memory_free_bytes();
        nodes.Add(d);
      }
      free_cores += socket.free_cores();
      ++free_sockets;
      sockets |= uint32_t{1} << s;
    }
    best.Consider(Fitness(a, free_mem, free_cores, free_sockets), free_sockets, nodes, sockets,
                  minimizing);
  }

  if (Fits(best.fitness, a)) {
    a.nodeList = best.nodes.Members();
    a.socketList.clear();
    for (uint32_t s = 0; s < n_sockets; ++s) {
      if ((best.sockets >> s & 1) != 0) a.socketList.push_back(s);
    }
    return allocateCores(std::move(a), true);
  }
  if (!nodePref.empty()) return allocateWithSocketAffinity(std::move(a), false, {});
  return Fail(FitnessError(best.fitness));
}

// Fixes the CPU numbers and the bytes per node for the lists a search has chosen. It works on
// local budgets and leaves the record alone, and it returns either the full core count and all the
// memory or a failure.
Result<allocation> nodeResource::allocateCores(allocation a, bool socketAffinity) const {
  const std::size_t l = a.nodeList.size();
  // One position p indexes nodeList, nodeMem, both budgets and node_cpu_alloc, so these stay the
  // same length.
  a.nodeMem.assign(l, 0);
  a.cores.clear();
  if (a.cpus == 0) return Fail("CPU allocation couldn't be satisfied");
  // Rounds down: 10 bytes for 3 cores give shares of 3, and the spill step below places the last
  // byte.
  const uint64_t memory_bytes_by_core = a.memory / a.cpus;

  auto in_socket_list = [&a](uint32_t s) {
    return std::find(a.socketList.begin(), a.socketList.end(), s) != a.socketList.end();
  };

  // Budgets: the free memory and cores of every listed node.
  std::vector<uint64_t> node_free_mem(l);
  std::vector<int64_t> node_free_cores(l);
  for (std::size_t p = 0; p < l; ++p) {
    if (a.nodeList[p] >= static_cast<uint32_t>(node_.numa_nodes_size())) {
      return Fail("unknown NUMA node " + std::to_string(a.nodeList[p]));
    }
    const api::NumaNode& numa = node_.numa_nodes(static_cast<int>(a.nodeList[p]));
    node_free_mem[p] = numa.memory_free_bytes();
    int64_t budget = numa.free_cores();
    const std::vector<uint32_t> node_sockets = getSocketsFromNode(a.nodeList[p]);
    // With 5 cores wanted on one listed socket, a node with 2 free cores gets a budget of 2, and
    // its neighbour on that socket has to supply the other 3.
    if (socketAffinity && a.sockets > 0) {
      const auto listed = std::count_if(node_sockets.begin(), node_sockets.end(), in_socket_list);
      // Cores come from the node's own CPUs, so it gives no more than it has free.
      budget = std::min(budget, static_cast<int64_t>(a.coresBySocket) * listed);
    } else {
      for (uint32_t s : node_sockets) {
        // A socket's free cores may lie on other nodes, so this can subtract more than the node
        // has. That is why the budget is signed and raised to 0 afterwards.
        if (!in_socket_list(s)) budget -= node_.sockets(static_cast<int>(s)).free_cores();
      }
      budget = std::max<int64_t>(budget, 0);
    }
    node_free_cores[p] = budget;
  }

  // Core rounds: one core per position and visit, each with its share of
  // memory, until the request is met.
  std::vector<int64_t> node_cpu_alloc(l, 0);
  uint32_t allocated_cpus = 0;
  // Position that got the final core; the spill step starts right after it.
  std::size_t last = 0;
  bool done = false;
  auto every_position_has_core = [&node_cpu_alloc] {
    return std::all_of(node_cpu_alloc.begin(), node_cpu_alloc.end(),
                       [](int64_t n) { return n > 0; });
  };
  while (!done) {
    bool progress = false;
    for (std::size_t p = 0; p < l && !done; ++p) {
      if (node_cpu_alloc[p] >= node_free_cores[p]) continue;
      const uint64_t numa_free =
          node_.numa_nodes(static_cast<int>(a.nodeList[p])).memory_free_bytes();
      // Compares the node's whole free memory, not what this lease has left of it, so a position
      // takes the same branch in each round.
      if (numa_free > memory_bytes_by_core) {
        ++node_cpu_alloc[p];
        ++allocated_cpus;
        progress = true;
        // 1 GiB for 3 cores means shares of 357913941 bytes. A node with 512 MiB gives one full
        // share and then just the 178956971 bytes it has left.
        const uint64_t take = std::min(memory_bytes_by_core, node_free_mem[p]);
        node_free_mem[p] -= take;
        a.nodeMem[p] += take;
        if (allocated_cpus == a.cpus) {
          last = p;
          done = true;
        }
        continue;
      }
      // A node with at most one core's share of memory gets one core and all
      // its memory.
      if (node_cpu_alloc[p] == 0) {
        node_cpu_alloc[p] = 1;
        ++allocated_cpus;
        progress = true;
        a.nodeMem[p] += node_free_mem[p];
        node_free_mem[p] = 0;
      }
      // Reached when a node with little memory is visited. Once each position has a core, the
      // rounds end here: either the count is met or the request fails.
      if (every_position_has_core()) {
        if (allocated_cpus < a.cpus) return Fail("CPU allocation couldn't be satisfied");
        last = p;
        done = true;
      } else if (allocated_cpus == a.cpus) {
        last = p;
        done = true;
      }
    }
    // A round that serves nobody means that the budgets are used up; without this test the loop
    // would not end.
    if (!done && !progress) return Fail("CPU allocation couldn't be satisfied");
  }

  // Memory spill: the rest of the request (the rounding remainder, or what
  // the per-core shares left uncovered) comes from the positions after the
  // last one served, then from the others, so that the NUMA nodes always give
  // exactly the lease's memory.
  uint64_t consumed = 0;
  // No core took more than one share, so the sum cannot exceed the request.
  for (uint64_t b : a.nodeMem) consumed += b;
  if (consumed < a.memory) {
    uint64_t remaining = a.memory - consumed;
    // Starts behind the last position and reaches that position itself at k = l: with two nodes
    // and last = 1, node 0 is asked first. An empty list has already failed above, so the modulo
    // is defined.
    for (std::size_t k = 1; k <= l && remaining > 0; ++k) {
      const std::size_t p = (last + k) % l;
      const uint64_t take = std::min(node_free_mem[p], remaining);
      node_free_mem[p] -= take;
      a.nodeMem[p] += take;
      remaining -= take;
    }
    if (remaining > 0) return Fail("not enough memory resource to satisfy the request");
  }

  // Core picking: round-robin over the node's listed sockets, each giving
  // only the node's own CPUs, so that a lease's cores sit with its memory on a
  // socket split into several NUMA nodes.
  std::vector<bool> picked(node_.cores_size(), false);
  std::vector<std::vector<uint32_t>> candidates;
  std::vector<std::size_t> cursor;
  for (std::size_t p = 0; p < l; ++p) {
    if (node_cpu_alloc[p] <= 0) continue;
    candidates.clear();
    for (uint32_t s : a.socketList) {
      if (s >= static_cast<uint32_t>(node_.sockets_size())) continue;
      const api::Socket& socket = node_.sockets(static_cast<int>(s));
      if (!Contains(socket.numa_nodes(), a.nodeList[p])) continue;
      std::vector<uint32_t>& own = candidates.emplace_back();
      for (uint32_t c : socket.cores()) {
        const api::Core* core = FindCore(c);
        if (core != nullptr && core->numa_node() == a.nodeList[p]) own.push_back(c);
      }
    }
    cursor.assign(candidates.size(), 0);
    while (node_cpu_alloc[p] > 0 && !candidates.empty()) {
      bool any = false;
      // Takes one CPU from each socket in turn: with CPUs 0-1 on socket 0 and 2-3 on socket 1,
      // three cores come out as 0, 2, 1.
      for (std::size_t k = 0; k < candidates.size() && node_cpu_alloc[p] > 0; ++k) {
        if (cursor[k] >= candidates[k].size()) continue;
        any = true;
        // The cursor moves on even if the CPU is then skipped, so a candidate is looked at once
        // and the loop ends.
        const uint32_t c = candidates[k][cursor[k]++];
        const int32_t pos = position_[c];
        if (node_.cores(pos).allocated() || !usable_[pos] || picked[pos]) continue;
        picked[pos] = true;
        a.cores.push_back(c);
        --node_cpu_alloc[p];
      }
      // The sockets have no candidates left while cores are still owed; the count check at the end
      // turns this into a failure.
      if (!any) break;
    }
  }
  // Never hand out fewer cores than asked for.
  if (a.cores.size() != a.cpus) return Fail("CPU allocation couldn't be satisfied");
  return a;
}

// Books a placement in two passes, first checks and then writes. The checks matter even for a
// result of newAllocation, because another lease may have taken the same cores in between.
Result<> nodeResource::Allocate(const allocation* a) {
  if (a == nullptr) return Fail("no allocation instance provided");
  std::vector<bool> seen(node_.cores_size(), false);
  for (uint32_t c : a->cores) {
    if (c >= position_.size() || position_[c] < 0) {
      return Fail("unknown core ID " + std::to_string(c));
    }
    const int32_t pos = position_[c];
    // The record cannot reveal a core listed twice, because nothing is marked during this pass;
    // `seen` does.
    if (node_.cores(pos).allocated() || seen[pos]) {
      return Fail("core ID " + std::to_string(c) + " was already allocated");
    }
    seen[pos] = true;
  }
  // The loops below read both lists at the same index.
  if (a->nodeMem.size() != a->nodeList.size()) {
    return Fail("malformed allocation: " + std::to_string(a->nodeList.size()) + " NUMA nodes but " +
                std::to_string(a->nodeMem.size()) + " memory figures");
  }
  for (std::size_t p = 0; p < a->nodeList.size(); ++p) {
    if (a->nodeList[p] >= static_cast<uint32_t>(node_.numa_nodes_size())) {
      return Fail("unknown NUMA node " + std::to_string(a->nodeList[p]));
    }
    // The figures are unsigned and would wrap when too much is subtracted, so a shortage is
    // refused before any write.
    if (node_.numa_nodes(static_cast<int>(a->nodeList[p])).memory_free_bytes() < a->nodeMem[p]) {
      return Fail("node doesn't have enough free memory for the request");
    }
  }
  if (node_.memory_free_bytes() < a->memory) {
    return Fail("node doesn't have enough free memory for the request");
  }

  for (uint32_t c : a->cores) {
    api::Core* core = node_.mutable_cores(position_[c]);
    core->set_allocated(true);
    // Siblings get the flag but leave the counters alone, because free_cores counts cores, not
    // threads: 2 cores with siblings take 2 from it.
    if (a->threads) {
      for (uint32_t t : core->hardware_threads()) {
        if (t < position_.size() && position_[t] >= 0) {
          node_.mutable_cores(position_[t])->set_allocated(true);
        }
      }
    }
    api::Socket* socket = node_.mutable_sockets(static_cast<int>(core->socket_package()));
    // The socket, NUMA node and machine counters have to move together, here and in Release, or
    // their sums drift apart.
    socket->set_free_cores(socket->free_cores() - 1);
    api::NumaNode* numa = node_.mutable_numa_nodes(static_cast<int>(core->numa_node()));
    numa->set_free_cores(numa->free_cores() - 1);
    node_.set_free_cores(node_.free_cores() - 1);
  }
  for (std::size_t p = 0; p < a->nodeList.size(); ++p) {
    api::NumaNode* numa = node_.mutable_numa_nodes(static_cast<int>(a->nodeList[p]));
    numa->set_memory_free_bytes(numa->memory_free_bytes() - a->nodeMem[p]);
  }
  // The machine total is stored separately from the NUMA figures; the two stay in step as long as
  // nodeMem adds up to memory.
  node_.set_memory_free_bytes(node_.memory_free_bytes() - a->memory);
  return {};
}

// Undoes Allocate with the signs reversed, after its own checks. Pass the allocation as it was
// booked, including `threads`: that flag decides whether the siblings are freed too.
Result<> nodeResource::Release(const allocation* a) {
  if (a == nullptr) return Fail("no allocation instance provided");
  std::vector<bool> seen(node_.cores_size(), false);
  for (uint32_t c : a->cores) {
    if (c >= position_.size() || position_[c] < 0) {
      return Fail("unknown core ID " + std::to_string(c));
    }
    const int32_t pos = position_[c];
    // A core listed twice is reported as already released, since freeing it twice would raise the
    // counters by two.
    if (!node_.cores(pos).allocated() || seen[pos]) {
      return Fail("core ID " + std::to_string(c) + " was already released");
    }
    seen[pos] = true;
  }
  if (a->nodeMem.size() != a->nodeList.size()) {
    return Fail("malformed allocation: " + std::to_string(a->nodeList.size()) + " NUMA nodes but " +
                std::to_string(a->nodeMem.size()) + " memory figures");
  }
  for (uint32_t n : a->nodeList) {
    if (n >= static_cast<uint32_t>(node_.numa_nodes_size())) {
      return Fail("unknown NUMA node " + std::to_string(n));
    }
  }

  for (uint32_t c : a->cores) {
    api::Core* core = node_.mutable_cores(position_[c]);
    core->set_allocated(false);
    if (a->threads) {
      for (uint32_t t : core->hardware_threads()) {
        if (t < position_.size() && position_[t] >= 0) {
          node_.mutable_cores(position_[t])->set_allocated(false);
        }
      }
    }
    api::Socket* socket = node_.mutable_sockets(static_cast<int>(core->socket_package()));
    socket->set_free_cores(socket->free_cores() + 1);
    api::NumaNode* numa = node_.mutable_numa_nodes(static_cast<int>(core->numa_node()));
    numa->set_free_cores(numa->free_cores() + 1);
    node_.set_free_cores(node_.free_cores() + 1);
  }
  // Returns to each node just the bytes taken from it, so leases can be released in any order.
  for (std::size_t p = 0; p < a->nodeList.size(); ++p) {
    api::NumaNode* numa = node_.mutable_numa_nodes(static_cast<int>(a->nodeList[p]));
    numa->set_memory_free_bytes(numa->memory_free_bytes() + a->nodeMem[p]);
  }
  node_.set_memory_free_bytes(node_.memory_free_bytes() + a->memory);
  return {};
}

}  // namespace ow::resource
