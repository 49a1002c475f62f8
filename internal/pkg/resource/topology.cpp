/*
 * Builds the node's CPU and memory record from sysfs text files and answers questions about it.
 * getNodeResourceBelow drives discovery: it sizes memory, reads the online CPUs through
 * GetCoresIn, renumbers their sockets and fills position_ and usable_. NUMA nodes and sockets come
 * after that, because they find cores through those two vectors. The file readers and
 * ParseUintList sit underneath and pass errors up as Result values, so an unreadable topology file
 * ends discovery; a bad block size instead falls back to the kernel's RAM figure.
 */
#include "internal/pkg/resource/topology.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/pkg/osfs/errors.h"
#include "internal/pkg/osfs/glob.h"
#include "internal/pkg/osfs/osfs.h"
#include "lib/gocompat/gocompat.h"

namespace ow::resource {

namespace api = orbweave::api::v1;

namespace {

// Whether `word` followed by a digit occurs in `name` (the partial match of "word[0-9]+"),
// without compiling a regular expression at start-up.
bool HasNumbered(std::string_view name, std::string_view word) {
  // After a miss the search resumes one character on, so a later occurrence still counts:
  // "nodenode3" fails at 0, where 'n' follows, and matches at 4.
  for (size_t at = name.find(word); at != std::string_view::npos; at = name.find(word, at + 1)) {
    const size_t next = at + word.size();
    if (next < name.size() && name[next] >= '0' && name[next] <= '9') return true;
  }
  return false;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The counting functions test this last component alone, so a digit-bearing "node1" higher up in
// the path cannot make an entry match.
std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The result is a view into the argument and lives no longer than it does; ReadFileString copies
// it for that reason.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

Result<std::vector<DiscoveredCore>> GetCoresIn(std::string_view root, std::string_view dir) {
  // The prefix includes root, so a tree below a test directory is recognised as well as the host's
  // own.
  const bool cpu_dir = dir.starts_with(std::string(root) + SystemCPUPath());
  const std::string list_path = Join(dir, cpu_dir ? "online" : "cpulist");
  auto text = ReadFileString(list_path);
  if (!text) return Fail(text.error());
  std::vector<DiscoveredCore> cores;
  // A NUMA node may hold memory only; it lists no CPUs.
  if (!cpu_dir && text->empty()) return cores;
  // An empty "online" list does reach the parser and is refused there, so successful discovery has
  // at least one CPU.
  auto cpus = ParseUintList(*text);
  if (!cpus) return Fail(cpus.error());
  cores.reserve(cpus->size());
  for (uint64_t c : *cpus) {
    DiscoveredCore dc;
    // The narrowing loses nothing, since ParseUintList admits no number of kMaxCPUNumber (2^20) or
    // more.
    dc.core.set_id(static_cast<uint32_t>(c));
    const std::string topology = Join(dir, "cpu" + std::to_string(c) + "/topology");
    auto siblings_text = ReadFileString(Join(topology, "thread_siblings_list"));
    if (!siblings_text) return Fail(siblings_text.error());
    auto siblings = ParseUintList(*siblings_text);
    if (!siblings) return Fail(siblings.error());
    // One CPU of each sibling group gets the mark. If CPUs 0 and 8 both list "0,8", CPU 0 becomes
    // usable and records 8 as its hardware thread, while CPU 8 matches neither branch and stays
    // unusable with no threads of its own.
    if (siblings->size() == 1) {
      dc.usable = true;
    } else if (siblings->size() > 1 && (*siblings)[0] == c) {
      dc.usable = true;
      for (std::size_t i = 1; i < siblings->size(); ++i) {
        dc.core.add_hardware_threads(static_cast<uint32_t>((*siblings)[i]));
      }
    }
    auto package = ReadFileUint(Join(topology, "physical_package_id"));
    if (!package) return Fail(package.error());
    // This is still the kernel's package id; getNodeResourceBelow replaces it with a dense number.
    dc.core.set_socket_package(static_cast<uint32_t>(*package));
    cores.push_back(std::move(dc));
  }
  return cores;
}

}  // namespace

std::string SystemCPUPath() { return "/sys/devices/system/cpu"; }
std::string SystemNumaPath() { return "/sys/devices/system/node"; }
std::string SystemMemoryPath() { return "/sys/devices/system/memory"; }

Result<std::string> ReadFileString(std::string_view path) {
  auto data = osfs::FS().ReadFile(path);
  if (!data) {
    // The message is built in its own statement because the next one moves the error away.
    std::string text = "while reading " + std::string(path) + ": " + data.error().Text();
    return Fail(Error(std::move(text), std::move(data.error())));
  }
  return std::string(TrimSpace(*data));
}

Result<uint64_t> ReadFileUint(std::string_view path) {
  auto text = ReadFileString(path);
  if (!text) return Fail(text.error());
  return lib::gocompat::ParseUint(*text, 10, 64);
}

// The base is fixed at 16, so bare digits are read as hexadecimal: "8000000" gives 134217728,
// which is 128 MiB. A "0x" prefix is refused.
Result<uint64_t> HexReadFileUint(std::string_view path) {
  auto text = ReadFileString(path);
  if (!text) return Fail(text.error());
  return lib::gocompat::ParseUint(*text, 16, 64);
}

Result<std::vector<uint64_t>> ParseUintList(std::string_view text) {
  // Every range is checked and counted before any is expanded, so a wild one
  // costs nothing.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t count = 0;
  auto parse = [](std::string_view s) -> Result<uint64_t> {
    auto n = lib::gocompat::ParseUint(s, 10, 64);
    if (!n) return Fail(n.error());
    // Bounding both ends here keeps the later last - first + 1 from overflowing.
    if (*n >= kMaxCPUNumber) {
      return Fail("CPU number " + std::to_string(*n) + " is out of range (at most " +
                  std::to_string(kMaxCPUNumber - 1) + ")");
    }
    return n;
  };
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The split is at the first dash, so "1-2-3" yields "1" and "2-3", and the second half fails
    // to parse. Without a dash the whole piece is the number. An empty piece, as in "0,,2", is an
    // error too.
    auto dash = piece.find('-');
    auto first = parse(piece.substr(0, dash));
    if (!first) return Fail(first.error());
    uint64_t last = *first;
    if (dash != std::string_view::npos) {
      auto end = parse(piece.substr(dash + 1));
      if (!end) return Fail(end.error());
      if (*end < *first) {
        return Fail("bad range: " + std::to_string(*first) + " must be less than or equal to " +
                    std::to_string(*end));
      }
      last = *end;
    }
    // A range adds at most 2^20 and the sum is checked at once, so it cannot wrap. In
    // "0-1048575,7" the first piece reaches the limit exactly and the 7 exceeds it.
    count += last - *first + 1;
    if (count > kMaxCPUNumber) {
      return Fail("CPU list of more than " + std::to_string(kMaxCPUNumber) + " entries");
    }
    ranges.emplace_back(*first, last);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<uint64_t> out;
  out.reserve(count);
  for (auto [first, last] : ranges) {
    for (uint64_t n = first; n <= last; ++n) out.push_back(n);
  }
  return out;
}

// The list is taken by value so that sorting leaves the caller's order alone.
std::string UintToStringList(std::vector<uint64_t> list) {
  if (list.empty()) return {};
  std::stable_sort(list.begin(), list.end());
  std::string out;
  auto close = [&out](uint64_t first, uint64_t last) {
    if (!out.empty()) out += ',';
    out += std::to_string(first);
    if (last != first) {
      out += '-';
      out += std::to_string(last);
    }
  };
  uint64_t first = list[0];
  uint64_t last = list[0];
  for (std::size_t i = 1; i < list.size(); ++i) {
    // Equal neighbours are absorbed into the run. For 1, 2, 2, 3, 9, 10 the run grows to 1-3, the
    // 9 closes it, and the last run becomes 9-10.
    if (list[i] == last || list[i] == last + 1) {
      last = list[i];
      continue;
    }
    close(first, last);
    first = last = list[i];
  }
  // The loop closes a run when the next one begins, so the final run is still open here.
  close(first, last);
  return out;
}

Result<uint64_t> GetMemoryBlockSizeBelow(std::string_view root) {
  return HexReadFileUint(Join(std::string(root) + SystemMemoryPath(), "block_size_bytes"));
}

// Serves both the system memory directory and a NUMA node's directory. The glob also catches names
// such as "memory_notes", which the digit test drops; a block whose state cannot be read fails the
// whole count.
Result<uint64_t> GetMemoryBlockCount(std::string_view dir) {
  auto entries = osfs::GlobHost(Join(dir, "memory*"));
  if (!entries) return Fail(entries.error());
  uint64_t count = 0;
  for (const std::string& entry : *entries) {
    if (!HasNumbered(BaseName(entry), "memory")) continue;
    auto state = ReadFileString(Join(entry, "state"));
    if (!state) return Fail(state.error());
    if (*state == "online") ++count;
  }
  return count;
}

Result<uint64_t> GetTotalMemorySize() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return Fail(osfs::ErrnoError(errno));
  // totalram counts units of mem_unit bytes. The cast widens it before the multiplication, which
  // matters where unsigned long has 32 bits.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

Result<uint32_t> NumaNodesCountBelow(std::string_view root) {
  auto entries = osfs::GlobHost(Join(std::string(root) + SystemNumaPath(), "node*"));
  if (!entries) return Fail(entries.error());
  uint32_t count = 0;
  for (const std::string& entry : *entries) {
    if (HasNumbered(BaseName(entry), "node")) ++count;
  }
  // A tree without node directories is treated as a single NUMA node.
  return count == 0 ? 1 : count;
}

Result<std::vector<DiscoveredCore>> GetCores(std::string_view dir) { return GetCoresIn("", dir); }

Result<nodeResource> getNodeResource() { return getNodeResourceBelow(""); }

Result<nodeResource> getNodeResourceBelow(std::string_view root) {
  const std::string root_str(root);

  // Memory of the node.
  uint64_t block_size = 0;
  uint64_t block_count = 0;
  // The error of an unreadable or unparsable block size is dropped in favour of the kernel total.
  // Once the size is known, though, a failing block count is a real error.
  if (auto size = GetMemoryBlockSizeBelow(root); size) {
    block_size = *size;
    auto count = GetMemoryBlockCount(root_str + SystemMemoryPath());
    if (!count) return Fail(count.error());
    block_count = *count;
  } else {
    auto total = GetTotalMemorySize();
    if (!total) return Fail(total.error());
    block_size = *total;
    block_count = 1;
  }

  // The online CPUs.
  auto cores = GetCoresIn(root, root_str + SystemCPUPath());
  if (!cores) return Fail(cores.error());

  // How many NUMA nodes there are.
  auto numa_count = NumaNodesCountBelow(root);
  if (!numa_count) return Fail(numa_count.error());
  const uint32_t n_nodes = *numa_count;

  // Dense socket numbers in order of first appearance.
  std::unordered_map<uint32_t, uint32_t> dense;
  for (DiscoveredCore& dc : *cores) {
    // dense.size() is evaluated before the insertion, so a new package gets the next free number
    // and a known one keeps its own: ids 3, 0, 3, 7 become 0, 1, 0, 2.
    auto [it, inserted] =
        dense.try_emplace(dc.core.socket_package(), static_cast<uint32_t>(dense.size()));
    dc.core.set_socket_package(it->second);
  }
  const uint32_t n_sockets = static_cast<uint32_t>(dense.size());

  // The node fields. Cores are found by CPU number through position_, so
  // gaps in the online list (CPUs taken off line) are fine.
  nodeResource node;
  api::NodeResource& rec = node.node_;
  uint32_t max_cpu = 0;
  for (const DiscoveredCore& dc : *cores) max_cpu = std::max(max_cpu, dc.core.id());
  // For the online list "0-1,3-4" this ends up as 0, 1, -1, 2, 3. The size stays bounded because
  // CPU numbers are below kMaxCPUNumber.
  node.position_.assign(static_cast<std::size_t>(max_cpu) + 1, -1);
  uint32_t usable = 0;
  for (DiscoveredCore& dc : *cores) {
    int32_t& pos = node.position_[dc.core.id()];
    if (pos != -1) {
      return Fail("CPU " + std::to_string(dc.core.id()) + " is listed twice in " + root_str +
                  SystemCPUPath() + "/online");
    }
    // The position is taken before add_cores grows the list, and usable_ is extended in the same
    // step, so both vectors index rec.cores() alike.
    pos = rec.cores_size();
    node.usable_.push_back(dc.usable);
    if (dc.usable) ++usable;
    *rec.add_cores() = std::move(dc.core);
  }
  const uint64_t total = block_size * block_count;
  const uint64_t n_cpus = static_cast<uint64_t>(rec.cores_size());
  rec.set_memory_total_bytes(total);
  rec.set_memory_free_bytes(total);
  // The share is per online CPU, sibling threads included, not per usable core.
  rec.set_memory_bytes_by_core(n_cpus == 0 ? 0 : total / n_cpus);
  rec.set_threads(usable != n_cpus);
  rec.set_free_cores(usable);

  // NUMA nodes: one holding everything, or each with its CPUs and memory blocks.
  if (n_nodes == 1) {
    // No node directory is read here, and the cores keep numa_node at its default of 0.
    api::NumaNode* numa = rec.add_numa_nodes();
    for (int i = 0; i < rec.cores_size(); ++i) numa->add_cores(rec.cores(i).id());
    numa->set_free_cores(usable);
    numa->set_memory_total_bytes(total);
    numa->set_memory_free_bytes(total);
    numa->set_memory_bytes_by_core(n_cpus == 0 ? 0 : total / n_cpus);
  } else {
    // Directories are addressed as 0 to n_nodes - 1, so a gap in the kernel's numbering surfaces
    // as a failed read of the missing cpulist.
    for (uint32_t n = 0; n < n_nodes; ++n) {
      const std::string dir = root_str + SystemNumaPath() + "/node" + std::to_string(n);
      // Just the CPU numbers of this second reading are used. Its socket_package values are raw
      // package ids and must not enter the record.
      auto node_cores = GetCoresIn(root, dir);
      if (!node_cores) return Fail(node_cores.error());
      auto blocks = GetMemoryBlockCount(dir);
      if (!blocks) return Fail(blocks.error());
      api::NumaNode* numa = rec.add_numa_nodes();
      uint32_t free = 0;
      for (const DiscoveredCore& dc : *node_cores) {
        const uint32_t c = dc.core.id();
        // The bound is tested first because position_ ends at the highest online CPU.
        if (c >= node.position_.size() || node.position_[c] == -1) {
          return Fail("CPU " + std::to_string(c) + " of " + dir + "/cpulist is not online");
        }
        const int32_t pos = node.position_[c];
        numa->add_cores(c);
        // The socket loop below reads numa_node, so it has to be set by then.
        rec.mutable_cores(pos)->set_numa_node(n);
        if (node.usable_[pos]) ++free;
      }
      const uint64_t node_total = block_size * *blocks;
      numa->set_free_cores(free);
      numa->set_memory_total_bytes(node_total);
      numa->set_memory_free_bytes(node_total);
      // A node with memory but no CPUs would otherwise divide by zero.
      numa->set_memory_bytes_by_core(numa->cores_size() == 0 ? 0 : node_total / numa->cores_size());
    }
  }

  // Sockets, indexed by their dense numbers.
  for (uint32_t s = 0; s < n_sockets; ++s) rec.add_sockets();
  for (int i = 0; i < rec.cores_size(); ++i) {
    const api::Core& core = rec.cores(i);
    api::Socket* socket = rec.mutable_sockets(static_cast<int>(core.socket_package()));
    socket->add_cores(core.id());
    if (node.usable_[i]) socket->set_free_cores(socket->free_cores() + 1);
    const auto& nodes = socket->numa_nodes();
    // Many cores of a socket share a NUMA node; the search enters each node once, in order of
    // first appearance.
    if (std::find(nodes.begin(), nodes.end(), core.numa_node()) == nodes.end()) {
      socket->add_numa_nodes(core.numa_node());
    }
  }
  return node;
}

// The pointer leads into node_ itself, so it is good only while this record exists and its core
// list is not rebuilt.
const api::Core* nodeResource::FindCore(uint32_t cpu) const {
  if (cpu >= position_.size() || position_[cpu] < 0) return nullptr;
  return &node_.cores(position_[cpu]);
}

// Reports the discovery mark alone; whether the core is currently allocated plays no part.
bool nodeResource::IsUsable(uint32_t cpu) const {
  if (cpu >= position_.size() || position_[cpu] < 0) return false;
  return usable_[position_[cpu]];
}

uint32_t nodeResource::getUsableCores() const {
  return static_cast<uint32_t>(std::count(usable_.begin(), usable_.end(), true));
}

api::CpuResource nodeResource::getCPUResource(bool free) const {
  api::CpuResource cpu;
  cpu.set_threads(node_.threads());
  uint32_t sockets = static_cast<uint32_t>(node_.sockets_size());
  if (!free) {
    cpu.set_cores(getUsableCores());
    cpu.set_sockets(sockets);
    return cpu;
  }
  cpu.set_cores(node_.free_cores());
  // A flag per socket, not a running subtraction, because a socket can qualify twice. If socket 0
  // of two has no free cores and also holds CPUs of a node without free memory, it is still taken
  // off once, leaving 1.
  std::vector<bool> excluded(node_.sockets_size(), false);
  for (int s = 0; s < node_.sockets_size(); ++s) {
    if (node_.sockets(s).free_cores() == 0) excluded[s] = true;
  }
  for (const api::NumaNode& numa : node_.numa_nodes()) {
    if (numa.memory_free_bytes() != 0) continue;
    for (uint32_t c : numa.cores()) {
      if (const api::Core* core = FindCore(c); core != nullptr) {
        // One CPU on an exhausted NUMA node excludes its whole socket. socket_package serves as an
        // index here because it is dense.
        excluded[core->socket_package()] = true;
      }
    }
  }
  sockets -= static_cast<uint32_t>(std::count(excluded.begin(), excluded.end(), true));
  cpu.set_sockets(sockets);
  return cpu;
}

api::MemResource nodeResource::getMemResource(bool free) const {
  api::MemResource mem;
  mem.set_bytes(free ? node_.memory_free_bytes() : node_.memory_total_bytes());
  return mem;
}

// A NUMA node without CPUs, or an unknown number, gives an empty vector.
std::vector<uint32_t> nodeResource::getSocketsFromNode(uint32_t node) const {
  std::vector<uint32_t> out;
  for (int s = 0; s < node_.sockets_size(); ++s) {
    const auto& nodes = node_.sockets(s).numa_nodes();
    if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) {
      out.push_back(static_cast<uint32_t>(s));
    }
  }
  return out;
}

}  // namespace ow::resource
