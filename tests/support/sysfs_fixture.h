// Test support: builds a sysfs tree in the layout of the host's
// "/sys/devices/system" (cpu, node and memory directories, with the symbolic
// links the kernel makes between them) below a fresh temporary directory, and
// removes it again. Discovery reads it through getNodeResourceBelow(Root()).
// Header-only, for tests and benchmarks; it throws on failure.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ow::resource::fixture {

struct CpuSpec {
  uint32_t id = 0;
  uint64_t package = 0;  // the kernel's physical package id
  uint32_t node = 0;     // NUMA node
  // The whole sibling group, the CPU itself included; empty means the CPU alone.
  std::vector<uint32_t> siblings;
};

struct MemoryBlockSpec {
  uint32_t node = 0;
  bool online = true;
};

struct TopologySpec {
  std::vector<CpuSpec> cpus;
  // Directories node0 .. node<n-1>; 0 leaves out the "node" directory altogether.
  uint32_t numa_nodes = 1;
  std::vector<MemoryBlockSpec> blocks;
  // Bytes per memory block; nullopt leaves out "block_size_bytes".
  std::optional<uint64_t> block_size = uint64_t{128} << 20;
};

// The kernel's CPU list form: sorted, runs as ranges ("0-3,8").
inline std::string FixtureCpuList(std::vector<uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(ids[i]);
    if (j > i) out += '-' + std::to_string(ids[j]);
    i = j + 1;
  }
  return out;
}

class SysfsFixture {
 public:
  explicit SysfsFixture(const TopologySpec& spec) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sysfs-fixture-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    Build(spec);
  }
  ~SysfsFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SysfsFixture(const SysfsFixture&) = delete;
  SysfsFixture& operator=(const SysfsFixture&) = delete;

  const std::string& Root() const { return root_; }
  // The path of `rel` ("/sys/devices/system/cpu/online") inside the tree.
  std::string Path(std::string_view rel) const { return root_ + std::string(rel); }

  void WriteFile(std::string_view rel, std::string_view content) const {
    const std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
  }
  void Remove(std::string_view rel) const { std::filesystem::remove_all(Path(rel)); }

 private:
  void Symlink(const std::string& target, std::string_view rel) const {
    std::filesystem::create_directory_symlink(target, Path(rel));
  }

  void Build(const TopologySpec& spec) {
    const std::string sys = "/sys/devices/system";
    std::vector<uint32_t> ids;
    for (const CpuSpec& c : spec.cpus) ids.push_back(c.id);
    const std::string online = FixtureCpuList(ids) + "\n";
    WriteFile(sys + "/cpu/online", online);
    WriteFile(sys + "/cpu/possible", online);
    WriteFile(sys + "/cpu/present", online);
    WriteFile(sys + "/cpu/kernel_max", "8191\n");
    for (const CpuSpec& c : spec.cpus) {
      const std::string dir = sys + "/cpu/cpu" + std::to_string(c.id);
      std::vector<uint32_t> siblings =
          c.siblings.empty() ? std::vector<uint32_t>{c.id} : c.siblings;
      WriteFile(dir + "/online", "1\n");
      WriteFile(dir + "/topology/thread_siblings_list", FixtureCpuList(siblings) + "\n");
      WriteFile(dir + "/topology/physical_package_id", std::to_string(c.package) + "\n");
      WriteFile(dir + "/topology/core_id", std::to_string(c.id) + "\n");
      if (spec.numa_nodes > 0) {
        Symlink("../../node/node" + std::to_string(c.node), dir + "/node" + std::to_string(c.node));
      }
    }

    if (spec.block_size) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%llx\n", static_cast<unsigned long long>(*spec.block_size));
      WriteFile(sys + "/memory/block_size_bytes", hex);
    }
    WriteFile(sys + "/memory/auto_online_blocks", "online\n");
    for (std::size_t b = 0; b < spec.blocks.size(); ++b) {
      const std::string dir = sys + "/memory/memory" + std::to_string(b);
      WriteFile(dir + "/state", spec.blocks[b].online ? "online\n" : "offline\n");
      WriteFile(dir + "/phys_index", std::to_string(b) + "\n");
      if (spec.numa_nodes > 0) {
        const std::string node = "node" + std::to_string(spec.blocks[b].node);
        Symlink("../../node/" + node, dir + "/" + node);
      }
    }

    if (spec.numa_nodes == 0) return;
    std::vector<uint32_t> nodes;
    for (uint32_t n = 0; n < spec.numa_nodes; ++n) nodes.push_back(n);
    WriteFile(sys + "/node/online", FixtureCpuList(nodes) + "\n");
    WriteFile(sys + "/node/possible", FixtureCpuList(nodes) + "\n");
    for (uint32_t n = 0; n < spec.numa_nodes; ++n) {
      const std::string dir = sys + "/node/node" + std::to_string(n);
      std::vector<uint32_t> node_cpus;
      for (const CpuSpec& c : spec.cpus) {
        if (c.node == n) node_cpus.push_back(c.id);
      }
      WriteFile(dir + "/cpulist", FixtureCpuList(node_cpus) + "\n");
      for (uint32_t c : node_cpus) {
        Symlink("../../cpu/cpu" + std::to_string(c), dir + "/cpu" + std::to_string(c));
      }
      for (std::size_t b = 0; b < spec.blocks.size(); ++b) {
        if (spec.blocks[b].node != n) continue;
        Symlink("../../memory/memory" + std::to_string(b), dir + "/memory" + std::to_string(b));
      }
    }
  }

  std::string root_;
};

// A machine of `sockets` packages (kernel ids given), `nodes_per_socket` NUMA
// nodes each, `cores_per_node` cores per node and `threads` hardware threads
// per core, numbered the way x86 kernels do: first every core's first thread,
// then every core's second thread, and so on. Each NUMA node gets
// `blocks_per_node` online memory blocks.
inline TopologySpec RegularTopology(std::vector<uint64_t> packages, uint32_t nodes_per_socket,
                                    uint32_t cores_per_node, uint32_t threads,
                                    uint32_t blocks_per_node) {
  TopologySpec spec;
  const auto sockets = static_cast<uint32_t>(packages.size());
  const uint32_t cores = sockets * nodes_per_socket * cores_per_node;
  for (uint32_t t = 0; t < threads; ++t) {
    for (uint32_t core = 0; core < cores; ++core) {
      CpuSpec c;
      c.id = t * cores + core;
      c.node = core / cores_per_node;
      c.package = packages[c.node / nodes_per_socket];
      if (threads > 1) {
        for (uint32_t u = 0; u < threads; ++u) c.siblings.push_back(u * cores + core);
      }
      spec.cpus.push_back(c);
    }
  }
  spec.numa_nodes = sockets * nodes_per_socket;
  for (uint32_t n = 0; n < spec.numa_nodes; ++n) {
    for (uint32_t b = 0; b < blocks_per_node; ++b) spec.blocks.push_back({n, true});
  }
  return spec;
}

}  // namespace ow::resource::fixture
