/*
 * Fills a statistics message for one container from the text files of its cgroup. ReadCgroupStats
 * settles which cgroup to read, looks up the mounts, and hands over to StatV1 when a v1 memory
 * hierarchy is mounted, otherwise to StatV2. Both rely on small parsers that turn a missing or
 * malformed file into zero or an empty list, so a kernel lacking some controller still gives a
 * partial result. An error is returned only when no cgroup directory is found, and the message is
 * then left untouched.
 */
#include "internal/pkg/container/cgroup_stats.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/fs.h"

namespace ow::container {
namespace {

namespace gen = ::orbweave::api::v1;

// Where each cgroup v1 controller's hierarchy is mounted, with the hierarchy path the mount
// shows at its root; the v2 mount under "" when there is one.
struct CgroupMount {
  std::string point;
  std::string root;
};

// One v1 mount can serve several controllers, so it is entered under each of its options:
// "rw,cpu,cpuacct" gives the keys "rw", "cpu" and "cpuacct" with the same mount. Words such as
// "rw" do no harm, as nobody looks them up. try_emplace keeps the first mount listed for a key, so
// a later mount of the same hierarchy does not replace it.
std::map<std::string, CgroupMount> CgroupMounts() {
  std::map<std::string, CgroupMount> mounts;
  for (const auto& m : ReadMountInfo()) {
    if (m.fstype == "cgroup2") {
      mounts.try_emplace("", CgroupMount{m.point, m.root});
    } else if (m.fstype == "cgroup") {
      std::stringstream opts(m.super_options);
      for (std::string o; std::getline(opts, o, ',');) {
        mounts.try_emplace(o, CgroupMount{m.point, m.root});
      }
    }
  }
  return mounts;
}

// A file that cannot be read (a controller this cgroup lacks) counts as empty.
std::string Read(const std::string& path) { return ReadFile(path).value_or(std::string()); }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Zero stands for several things here: a real zero, a file that is missing or empty, text that is
// no number or too large, and "max". A limit of 0 in the results can therefore mean that there is
// no limit. The newline at the end of the file is ignored by stoull.
uint64_t Number(const std::string& path) {
  std::string text = Read(path);
  if (text.rfind("max", 0) == 0) return 0;
  try {
    return text.empty() ? 0 : std::stoull(text);
  } catch (...) {
    return 0;
  }
}

// "key value" lines.
std::map<std::string, uint64_t> Pairs(const std::string& path) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(Read(path));
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) out[key] = value;
  return out;
}

// Numbers separated by blanks or newlines, in file order, which for the per-CPU files is the CPU
// order.
std::vector<uint64_t> Numbers(const std::string& path) {
  std::vector<uint64_t> out;
  std::istringstream in(Read(path));
  for (uint64_t v = 0; in >> v;) out.push_back(v);
  return out;
}

// CPU list text ("0-3,7").
template <class Field>
void CpuList(const std::string& text, Field* out) {
  // "0-3,7" adds 0, 1, 2, 3 and 7. A part without a dash is a range of one.
  std::stringstream ss(text);
  for (std::string part; std::getline(ss, part, ',');) {
    // An empty list is a file with just a newline, and it adds nothing.
    if (part.empty() || part == "\n") continue;
    // A part that does not parse is skipped without losing the others.
    try {
      std::size_t dash = part.find('-');
      uint32_t first = static_cast<uint32_t>(std::stoul(part.substr(0, dash)));
      uint32_t last = dash == std::string::npos
                          ? first
                          : static_cast<uint32_t>(std::stoul(part.substr(dash + 1)));
      for (uint32_t c = first; c <= last; ++c) out->Add(c);
    } catch (...) {
    }
  }
}

// "major:minor op value" lines of the v1 block-I/O files.
void Blkio(const std::string& path, google::protobuf::RepeatedPtrField<gen::BlkioStatEntry>* out) {
  // "8:0 Read 4096" becomes an entry with major 8, minor 0, op "Read" and value 4096.
  std::istringstream in(Read(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string dev, op;
    uint64_t value = 0;
    // Drops lines with fewer than three fields, such as the closing "Total 4096", where the value
    // cannot be read.
    if (!(f >> dev >> op >> value)) continue;
    std::size_t colon = dev.find(':');
    if (colon == std::string::npos) continue;
    auto* e = out->Add();
    try {
      e->set_major(std::stoull(dev.substr(0, colon)));
      e->set_minor(std::stoull(dev.substr(colon + 1)));
    } catch (...) {
    }
    e->set_op(op);
    e->set_value(value);
  }
}

// `prefix` is the directory plus the start of the file names, for example ".../memory.kmem", since
// the v1 memory files repeat the same four endings for each kind of memory.
void MemoryData(const std::string& prefix, gen::MemoryData* d) {
  d->set_usage(Number(prefix + ".usage_in_bytes"));
  d->set_max_usage(Number(prefix + ".max_usage_in_bytes"));
  d->set_failcnt(Number(prefix + ".failcnt"));
  d->set_limit(Number(prefix + ".limit_in_bytes"));
}

// The nanoseconds of the USER_HZ ticks of cpuacct.stat.
uint64_t TicksToNanos(uint64_t ticks) {
  // At 100 ticks per second one tick is 10000000 ns, so 250 ticks are 2.5 s. Dividing before
  // multiplying keeps large tick counts from overflowing. The rate is asked for once, and 100 is
  // assumed if the system gives none.
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return ticks * (1000000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

// The cpuset controller's files of the cgroup directory `d` (v1).
void CpusetV1(const std::string& d, gen::CpusetStats& c) {
  CpuList(Read(d + "/cpuset.cpus"), c.mutable_cpus());
  CpuList(Read(d + "/cpuset.mems"), c.mutable_mems());
  c.set_cpu_exclusive(Number(d + "/cpuset.cpu_exclusive"));
  c.set_mem_hardwall(Number(d + "/cpuset.mem_hardwall"));
  c.set_mem_exclusive(Number(d + "/cpuset.mem_exclusive"));
  c.set_memory_migrate(Number(d + "/cpuset.memory_migrate"));
  c.set_memory_spread_page(Number(d + "/cpuset.memory_spread_page"));
  c.set_memory_spread_slab(Number(d + "/cpuset.memory_spread_slab"));
  c.set_memory_pressure(Number(d + "/cpuset.memory_pressure"));
  c.set_sched_load_balance(Number(d + "/cpuset.sched_load_balance"));
  // The level can be -1, so it is parsed as a signed number here and not through Number. The field
  // stays unset when the file is missing or unreadable.
  try {
    std::string level = Read(d + "/cpuset.sched_relax_domain_level");
    if (!level.empty()) c.set_sched_relax_domain_level(std::stoll(level));
  } catch (...) {
  }
}

// Under v1 the controllers live in separate hierarchies, so each is located and read on its own.
// One that is not mounted, or lacks this cgroup, is left out of the reply.
Result<> StatV1(const std::map<std::string, CgroupMount>& mounts, const std::string& cgroup,
                gen::ContainerStatResponse& reply) {
  // Gives the container's directory under a controller, or an empty string if there is none. A
  // mount may show only part of the hierarchy, and that part must not appear twice in the path:
  // with root "/docker/abc" mounted at "/sys/fs/cgroup/memory", the cgroup "/docker/abc/web" is
  // found at "/sys/fs/cgroup/memory/web".
  auto dir = [&](const char* controller) -> std::string {
    auto it = mounts.find(controller);
    if (it == mounts.end()) return {};
    std::string rel = cgroup;
    if (it->second.root != "/" && rel.rfind(it->second.root, 0) == 0) {
      rel = rel.substr(it->second.root.size());
    }
    std::string d = it->second.point + rel;
    return Exists(d) ? d : std::string();
  };
  bool any = false;
  if (std::string d = dir("cpuacct"); !d.empty()) {
    any = true;
    auto* u = reply.mutable_cpu_stats()->mutable_cpu_usage();
    u->set_total_usage(Number(d + "/cpuacct.usage"));
    for (uint64_t v : Numbers(d + "/cpuacct.usage_percpu")) u->add_per_cpu_usage(v);
    for (uint64_t v : Numbers(d + "/cpuacct.usage_percpu_sys")) u->add_per_cpu_usage_kernel_mode(v);
    for (uint64_t v : Numbers(d + "/cpuacct.usage_percpu_user")) u->add_per_cpu_usage_user_mode(v);
    auto stat = Pairs(d + "/cpuacct.stat");
    // cpuacct.stat counts in clock ticks, whereas the usage files above are in nanoseconds
    // already.
    u->set_usage_kernel_mode(TicksToNanos(stat["system"]));
    u->set_usage_user_mode(TicksToNanos(stat["user"]));
  }
  if (std::string d = dir("cpu"); !d.empty()) {
    any = true;
    auto stat = Pairs(d + "/cpu.stat");
    auto* t = reply.mutable_cpu_stats()->mutable_throttling_data();
    t->set_periods(stat["nr_periods"]);
    t->set_throttled_periods(stat["nr_throttled"]);
    t->set_throttled_time(stat["throttled_time"]);
  }
  if (std::string d = dir("cpuset"); !d.empty()) {
    any = true;
    CpusetV1(d, *reply.mutable_cpuset_stats());
  }
  if (std::string d = dir("memory"); !d.empty()) {
    any = true;
    auto* m = reply.mutable_memory_stats();
    MemoryData(d + "/memory", m->mutable_usage());
    // These groups of files depend on how the kernel was built and booted. Checking first matters
    // because the mutable_ calls create the sub-message, and an absent one tells the reader more
    // than a row of zeros.
    if (Exists(d + "/memory.memsw.usage_in_bytes")) {
      MemoryData(d + "/memory.memsw", m->mutable_swap_usage());
    }
    if (Exists(d + "/memory.kmem.usage_in_bytes")) {
      MemoryData(d + "/memory.kmem", m->mutable_kernel_usage());
    }
    if (Exists(d + "/memory.kmem.tcp.usage_in_bytes")) {
      MemoryData(d + "/memory.kmem.tcp", m->mutable_kernel_tcp_usage());
    }
    m->set_use_hierarchy(Number(d + "/memory.use_hierarchy") == 1);
    auto stats = Pairs(d + "/memory.stat");
    for (const auto& [k, v] : stats) (*m->mutable_stats())[k] = v;
    m->set_cache(stats["cache"]);
  }
  if (std::string d = dir("pids"); !d.empty()) {
    any = true;
    reply.mutable_pids_stats()->set_current(Number(d + "/pids.current"));
    // pids.max holds "max" when unlimited, which is reported as 0.
    reply.mutable_pids_stats()->set_limit(Number(d + "/pids.max"));
  }
  if (std::string d = dir("blkio"); !d.empty()) {
    any = true;
    auto* b = reply.mutable_blkio_stats();
    // The proportional-weight files when the kernel keeps them, else the throttling ones.
    std::string p =
        Exists(d + "/blkio.io_service_bytes_recursive") ? d + "/blkio." : d + "/blkio.throttle.";
    Blkio(p + "io_service_bytes_recursive", b->mutable_io_service_bytes_recursive());
    Blkio(p + "io_serviced_recursive", b->mutable_io_serviced_recursive());
    // The remaining files have no throttling variant, so they are read under their plain names and
    // add no entries where the kernel lacks them.
    Blkio(d + "/blkio.io_queued_recursive", b->mutable_io_queued_recursive());
    Blkio(d + "/blkio.io_service_time_recursive", b->mutable_io_service_time_recursive());
    Blkio(d + "/blkio.io_wait_time_recursive", b->mutable_io_wait_time_recursive());
    Blkio(d + "/blkio.io_merged_recursive", b->mutable_io_merged_recursive());
    Blkio(d + "/blkio.time_recursive", b->mutable_io_time_recursive());
    Blkio(d + "/blkio.sectors_recursive", b->mutable_io_sectors_recursive());
  }
  if (std::string d = dir("hugetlb"); !d.empty()) {
    any = true;
    std::error_code ec;
    // The page sizes depend on the machine, so they are taken from the file names. With the error
    // code, a directory that cannot be opened gives an empty loop and no exception.
    for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
      std::string name = e.path().filename().string();
      const std::string suffix = ".usage_in_bytes";
      // The dot at the start of the suffix keeps out "hugetlb.2MB.max_usage_in_bytes", which would
      // otherwise match as well.
      if (name.rfind("hugetlb.", 0) != 0 || !name.ends_with(suffix)) continue;
      // "hugetlb.2MB.usage_in_bytes" has 26 characters; less the 8 in front and the 15 at the end,
      // the 3 of "2MB" remain.
      std::string size = name.substr(8, name.size() - 8 - suffix.size());
      auto& h = (*reply.mutable_hugetlb_stats())[size];
      h.set_usage(Number(d + "/hugetlb." + size + ".usage_in_bytes"));
      h.set_max_usage(Number(d + "/hugetlb." + size + ".max_usage_in_bytes"));
      h.set_failcnt(Number(d + "/hugetlb." + size + ".failcnt"));
    }
  }
  if (!any) return Fail("no cgroup");
  return {};
}

// Under v2 all controllers share one directory, so a single check decides whether the cgroup
// exists. Values are converted to the units and names of the v1 reply, so callers need not know
// which version was read.
Result<> StatV2(const CgroupMount& mount, const std::string& cgroup,
                gen::ContainerStatResponse& reply) {
  std::string d = mount.point + cgroup;
  if (!Exists(d)) return Fail("no cgroup");
  auto cpu = Pairs(d + "/cpu.stat");
  auto* u = reply.mutable_cpu_stats()->mutable_cpu_usage();
  // v2 counts CPU time in microseconds and the reply is in nanoseconds.
  u->set_total_usage(cpu["usage_usec"] * 1000);
  u->set_usage_user_mode(cpu["user_usec"] * 1000);
  u->set_usage_kernel_mode(cpu["system_usec"] * 1000);
  auto* t = reply.mutable_cpu_stats()->mutable_throttling_data();
  t->set_periods(cpu["nr_periods"]);
  t->set_throttled_periods(cpu["nr_throttled"]);
  t->set_throttled_time(cpu["throttled_usec"] * 1000);
  auto* m = reply.mutable_memory_stats();
  m->mutable_usage()->set_usage(Number(d + "/memory.current"));
  m->mutable_usage()->set_max_usage(Number(d + "/memory.peak"));
  m->mutable_usage()->set_limit(Number(d + "/memory.max"));
  // The "max" line counts how often usage ran into the limit, the nearest match to v1's failcnt.
  m->mutable_usage()->set_failcnt(Pairs(d + "/memory.events")["max"]);
  if (Exists(d + "/memory.swap.current")) {
    // This is swap alone, unlike the memsw files of v1, which count memory and swap together.
    m->mutable_swap_usage()->set_usage(Number(d + "/memory.swap.current"));
    m->mutable_swap_usage()->set_limit(Number(d + "/memory.swap.max"));
  }
  // v2 has no switch for this, as memory is always accounted over the whole subtree.
  m->set_use_hierarchy(true);
  auto stats = Pairs(d + "/memory.stat");
  for (const auto& [k, v] : stats) (*m->mutable_stats())[k] = v;
  // The page cache is called "file" in v2 and "cache" in v1.
  m->set_cache(stats["file"]);
  reply.mutable_pids_stats()->set_current(Number(d + "/pids.current"));
  reply.mutable_pids_stats()->set_limit(Number(d + "/pids.max"));
  // The effective lists are read because cpuset.cpus is empty in v2 when the cgroup just inherits
  // its CPUs.
  CpuList(Read(d + "/cpuset.cpus.effective"), reply.mutable_cpuset_stats()->mutable_cpus());
  CpuList(Read(d + "/cpuset.mems.effective"), reply.mutable_cpuset_stats()->mutable_mems());
  // io.stat: "major:minor rbytes=.. wbytes=.. rios=.. wios=.. ..."
  std::istringstream io(Read(d + "/io.stat"));
  auto* b = reply.mutable_blkio_stats();
  // "8:0 rbytes=4096 wbytes=0 rios=2 wios=0" gives two byte entries, Read 4096 and Write 0, and
  // two operation entries, Read 2 and Write 0, all for device 8:0.
  for (std::string line; std::getline(io, line);) {
    std::istringstream f(line);
    std::string dev;
    f >> dev;
    std::size_t colon = dev.find(':');
    if (colon == std::string::npos) continue;
    uint64_t major = 0, minor = 0;
    try {
      major = std::stoull(dev.substr(0, colon));
      minor = std::stoull(dev.substr(colon + 1));
    } catch (...) {
      // Without a valid device number the whole line is dropped, while a bad value further down
      // costs only its own pair.
      continue;
    }
    for (std::string kv; f >> kv;) {
      std::size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string key = kv.substr(0, eq);
      uint64_t value = 0;
      try {
        value = std::stoull(kv.substr(eq + 1));
      } catch (...) {
        continue;
      }
      gen::BlkioStatEntry* e = nullptr;
      if (key == "rbytes" || key == "wbytes") e = b->add_io_service_bytes_recursive();
      if (key == "rios" || key == "wios") e = b->add_io_serviced_recursive();
      // Other keys, such as the discard counters dbytes and dios, have no place in the reply.
      if (e == nullptr) continue;
      e->set_major(major);
      e->set_minor(minor);
      // Uses the op names of the v1 files, so both versions read alike.
      e->set_op(key[0] == 'r' ? "Read" : "Write");
      e->set_value(value);
    }
  }
  return {};
}

// The cgroup a container's statistics come from: its own, or for a member of a group lease
// made as the group's container ("/orbweave/<g>/<g>") the group's.
std::string StatCgroup(std::string path) {
  // "/orbweave/web/web" ends in the same name twice and becomes "/orbweave/web", while
  // "/orbweave/web/db" is returned unchanged.
  std::size_t last = path.rfind('/');
  // A slash at position 0 is the only one in the path, so there is no parent name to compare, and
  // last - 1 would wrap around.
  if (last != std::string::npos && last > 0) {
    std::size_t before = path.rfind('/', last - 1);
    if (before != std::string::npos &&
        path.substr(before + 1, last - before - 1) == path.substr(last + 1)) {
      return path.substr(0, last);
    }
  }
  return path;
}

}  // namespace

// The path is appended straight to a mount point, so it has to start with a slash. Lists in
// `stats` are added to and not cleared, so pass an empty message to get the figures of one reading
// only.
Result<> ReadCgroupStats(const std::string& cgroups_path, gen::ContainerStatResponse& stats) {
  const std::string cgroup = StatCgroup(cgroups_path);
  const auto mounts = CgroupMounts();
  // This error stands when the path is empty or no usable cgroup mount is found.
  Result<> read = Fail("no cgroup");
  if (!cgroup.empty()) {
    auto v1 = mounts.find("memory");
    auto v2 = mounts.find("");
    // v1 is tried first because a system can mount both: the v2 hierarchy is then present, but the
    // memory controller is still attached to v1.
    if (v1 != mounts.end()) {
      read = StatV1(mounts, cgroup, stats);
    } else if (v2 != mounts.end()) {
      read = StatV2(v2->second, cgroup, stats);
    }
  }
  return read;
}

}  // namespace ow::container
