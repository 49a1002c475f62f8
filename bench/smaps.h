// What a process has resident, read from /proc/<pid>/smaps: in all, anonymous, per mapped path,
// and how many shared objects it maps.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace ow::bench {

struct Memory {
  long rss = 0, anonymous = 0, shared_objects = 0;  // kB, kB, count
  std::map<std::string, long> per_file;             // resident kB by mapped path
};

inline Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::set<std::string> objects;
  std::string line, name;
  while (std::getline(smaps, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      const long kib = std::stol(line.substr(4));
      m.rss += kib;
      m.per_file[name] += kib;
    } else if (line.rfind("Anonymous:", 0) == 0) {
      m.anonymous += std::stol(line.substr(10));
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode   path"
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anonymous]";
      if (name.find(".so") != std::string::npos) objects.insert(name);
    }
  }
  m.shared_objects = static_cast<long>(objects.size());
  return m;
}

}  // namespace ow::bench
