// The node's CPU and memory topology, learnt once from sysfs at start-up, and
// the occupancy bookkeeping that placement keeps in it.
//
// The node record holds exactly the API's NodeResource and is handed out as
// that message; besides, each core carries a usable mark (the first CPU of its
// sibling group, or a CPU without siblings) that is never sent. Only usable
// cores are counted as free and allocated; their sibling threads follow them.
//
// Nothing here locks: the resource manager calls every operation of the node
// record under its own lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/resource/allocation.h"
#include "lib/base/error.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::resource {

// "/sys/devices/system/cpu", "/sys/devices/system/node", "/sys/devices/system/memory".
std::string SystemCPUPath();
std::string SystemNumaPath();
std::string SystemMemoryPath();

// The search over subsets of NUMA nodes (or of sockets) tries 2^n subsets; it
// refuses to run over more members than this.
inline constexpr uint32_t kMaxPlacementSearchMembers = 16;

// One CPU as discovery sees it: its API record and its usable mark.
struct DiscoveredCore {
  orbweave::api::v1::Core core;
  bool usable = false;
};

class nodeResource {
 public:
  // The record as the API's message (what the resource report sends).
  const orbweave::api::v1::NodeResource& Message() const { return node_; }

  // The core of a CPU number, or nullptr for a CPU that is not online.
  const orbweave::api::v1::Core* FindCore(uint32_t cpu) const;
  // Whether the CPU may be allocated (false for unknown CPUs).
  bool IsUsable(uint32_t cpu) const;

  // Number of cores with the usable mark.
  uint32_t getUsableCores() const;
  // Total (free false) or free CPU figures of the node: cores, sockets and
  // whether the node has sibling threads. The free figure leaves out sockets
  // without free cores and sockets holding a CPU of a NUMA node without free
  // memory.
  orbweave::api::v1::CpuResource getCPUResource(bool free) const;
  // Total or free memory of the node.
  orbweave::api::v1::MemResource getMemResource(bool free) const;
  // The socket numbers, ascending and without repeats, that hold CPUs of the
  // NUMA node.
  std::vector<uint32_t> getSocketsFromNode(uint32_t node) const;

  // Turns a lease's CPU and memory request into a placement; an absent part is
  // nullptr. A request whose core or byte count overflows is refused with
  // InvalidArgument. nodePref lists the NUMA nodes (low 8 bits) of the devices picked
  // for the lease, possibly empty. Changes nothing in the record.
  Result<allocation> newAllocation(const orbweave::api::v1::CpuResource* cpu,
                                   const orbweave::api::v1::MemResource* mem,
                                   std::span<const uint8_t> nodePref) const;
  // The exhaustive searches over subsets of NUMA nodes and of sockets.
  Result<allocation> allocateWithNumaAffinity(allocation a, bool minimize,
                                              std::span<const uint8_t> nodePref) const;
  Result<allocation> allocateWithSocketAffinity(allocation a, bool minimize,
                                                std::span<const uint8_t> nodePref) const;
  // Distributes cores and memory over a.nodeList and picks each node's cores
  // from its own CPUs on the sockets of a.socketList. Fails rather than give
  // fewer cores or bytes than asked.
  Result<allocation> allocateCores(allocation a, bool socketAffinity) const;

  // Takes the allocation's cores and memory out of the record, or puts them
  // back. Both check the whole allocation first: a refused call changes nothing.
  Result<> Allocate(const allocation* a);
  Result<> Release(const allocation* a);

  friend Result<nodeResource> getNodeResourceBelow(std::string_view root);

 private:
  nodeResource() = default;

  orbweave::api::v1::NodeResource node_;
  std::vector<bool> usable_;       // by position in node_.cores()
  std::vector<int32_t> position_;  // CPU number -> position in node_.cores(), -1 if offline
};

// Discovers the node from sysfs. Fails (and the agent does not start) on an
// unreadable or malformed topology file.
Result<nodeResource> getNodeResource();

// Discovery below `root`, a directory laid out like the host's "/" (tests
// build sysfs trees there). getNodeResource() is getNodeResourceBelow("").
Result<nodeResource> getNodeResourceBelow(std::string_view root);

// The cores listed in dir: dir is SystemCPUPath() (its "online" list) or a
// NUMA node directory (its "cpulist"; an empty list gives no cores). Each core
// comes with its sibling threads and the kernel's package id as
// socket_package.
Result<std::vector<DiscoveredCore>> GetCores(std::string_view dir);
// The number of NUMA node directories (at least 1).
Result<uint32_t> NumaNodesCountBelow(std::string_view root);
// The memory block size of "block_size_bytes".
Result<uint64_t> GetMemoryBlockSizeBelow(std::string_view root);
// The number of online memory blocks ("memoryN" entries) in dir.
Result<uint64_t> GetMemoryBlockCount(std::string_view dir);
// The kernel's total RAM in bytes (sysinfo).
Result<uint64_t> GetTotalMemorySize();

// Discovery never sees more CPUs than this; it keeps an index from CPU number
// to core, so a wild number in a topology file must not size that index.
inline constexpr uint64_t kMaxCPUNumber = uint64_t{1} << 20;

// CPU lists: "0-3,7" <-> 0, 1, 2, 3, 7. Parsing keeps the written order and
// repeats; it refuses a number of kMaxCPUNumber or more and a list of more
// than kMaxCPUNumber entries before building anything. Formatting sorts and
// writes runs as ranges ("" for an empty list).
Result<std::vector<uint64_t>> ParseUintList(std::string_view text);
std::string UintToStringList(std::vector<uint64_t> list);

// Whole file content with surrounding white space removed; as an unsigned
// decimal or (bare) hexadecimal number.
Result<std::string> ReadFileString(std::string_view path);
Result<uint64_t> ReadFileUint(std::string_view path);
Result<uint64_t> HexReadFileUint(std::string_view path);

}  // namespace ow::resource
