// The placement of one lease on the node: its cores, NUMA nodes, sockets and
// the bytes it takes from each NUMA node. Made by nodeResource::newAllocation,
// applied with nodeResource::Allocate and given back with nodeResource::Release
// (see topology.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ow::resource {

class nodeResource;

struct allocation {
  // Cores the lease gets (usable cores; their sibling threads come along when
  // `threads` is set).
  uint32_t cpus = 0;
  // Sockets asked for; always 0 for the unspecified and core affinities.
  uint32_t sockets = 0;
  // Cores wanted on each socket when cores and sockets were both asked for, else 0.
  uint32_t coresBySocket = 0;
  // The sibling hardware threads of each core belong to the lease too.
  bool threads = false;
  // CPU numbers of the chosen usable cores, in the order they were picked.
  std::vector<uint32_t> cores;
  // Chosen NUMA node numbers, ascending.
  std::vector<uint32_t> nodeList;
  // Chosen socket numbers, ascending.
  std::vector<uint32_t> socketList;
  // Bytes the lease gets in total; always the sum of nodeMem.
  uint64_t memory = 0;
  // Bytes taken from each NUMA node, at the positions of nodeList.
  std::vector<uint64_t> nodeMem;

  // The cpuset CPU list: the cores, with their sibling threads when `threads`
  // is set, sorted and written with ranges ("0-1,4-5").
  std::string getCpusString(const nodeResource& node) const;
  // The cpuset memory-node list: nodeList written with ranges.
  std::string getNumaString() const;

  bool operator==(const allocation&) const = default;
};

}  // namespace ow::resource
