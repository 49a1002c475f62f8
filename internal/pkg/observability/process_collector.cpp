/*
 * Reports CPU time, memory, start time, open descriptors and limits of the running process as
 * Prometheus families. Each Collect reads /proc and the system limits anew and keeps nothing
 * between calls. Helpers return nullopt for what they cannot read or parse, and Add then leaves
 * that family out, so one failing source does not suppress the others.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include "internal/pkg/observability/collectors.h"
#include "lib/base/fs.h"

namespace ow::observability {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// The whole text must be a number that fits: "", "-1", "12x" and an overflowing value all give
// nullopt.
std::optional<unsigned long long> ParseUint(std::string_view s) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at runs of spaces and newlines without producing empty fields: " S 1\n" gives "S" and
// "1". The views point into `s`, whose text must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The boot time from /proc/stat's "btime" line, in Unix seconds.
std::optional<unsigned long long> BootTime() {
  const auto stat = ReadFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::string_view rest(*stat);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    if (line.starts_with("btime ")) return ParseUint(line.substr(6));
    // A last line without a newline ends the search. Without this check eol + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return std::nullopt;
}

// Counts directory entries, one for each descriptor, including the one opendir holds during the
// count.
std::optional<double> OpenFDs() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  return n;
}

// The soft limit is the one in force; an unlimited resource shows up as a very large number.
std::optional<double> SoftLimit(int resource) {
  rlimit lim{};
  if (::getrlimit(resource, &lim) != 0) return std::nullopt;
  return static_cast<double>(lim.rlim_cur);
}

void Add(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type,
         std::optional<double> value) {
  // An unknown value leaves the family out, so a reader cannot mistake it for a real 0.
  if (!value) return;
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = *value;
  } else {
    m.gauge.value = *value;
  }
  f.metric.push_back(std::move(m));
  out.push_back(std::move(f));
}

// Has no members, so Gather calls, which hold only a shared lock, may run Collect at the same
// time.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::optional<double> cpu, vsize, rss, start;
    if (const auto stat = ReadFile("/proc/self/stat")) {
      // The command name may hold spaces and parentheses: fields start after the last ")".
      const size_t paren = stat->rfind(')');
      if (paren != std::string::npos) {
        const auto f = Fields(std::string_view(*stat).substr(paren + 1));
        // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
        if (f.size() > 21) {
          // An index is the field number minus 3: 14 becomes 11, 22 becomes 19 and 24 becomes 21,
          // which is why more than 21 fields are required.
          const auto utime = ParseUint(f[11]), stime = ParseUint(f[12]);
          const auto started = ParseUint(f[19]), vs = ParseUint(f[20]), rs = ParseUint(f[21]);
          const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
          // CPU times are in clock ticks: 150 + 50 ticks at 100 per second give 2 seconds.
          if (utime && stime) cpu = static_cast<double>(*utime + *stime) / hz;
          if (vs) vsize = static_cast<double>(*vs);
          // rss is counted in pages: 1000 pages of 4096 bytes give 4096000.
          if (rs) rss = static_cast<double>(*rs) * static_cast<double>(::sysconf(_SC_PAGESIZE));
          if (started) {
            if (const auto boot = BootTime()) {
              // The start is in ticks since boot: boot time 1700000000 and 5000 ticks at 100 per
              // second give 1700000050.
              start = static_cast<double>(*boot) + static_cast<double>(*started) / hz;
            }
          }
        }
      }
    }
    std::vector<MetricFamily> out;
    Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, cpu);
    Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        vsize);
    Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        rss);
    Add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::Gauge, start);
    // This and the two limits do not depend on /proc/self/stat, so they are reported even when it
    // cannot be read.
    Add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, OpenFDs());
    Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        SoftLimit(RLIMIT_NOFILE));
    Add(out, "process_virtual_memory_max_bytes",
        "Maximum amount of virtual memory available in bytes.", MetricType::Gauge,
        SoftLimit(RLIMIT_AS));
    return out;
  }
};

}  // namespace

std::shared_ptr<prometheus::Collectable> NewProcessCollector() {
  return std::make_shared<ProcessCollector>();
}

}  // namespace ow::observability
