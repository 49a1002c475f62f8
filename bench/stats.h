// The figures printed beside a ratio: median, minimum and maximum of each side's runs, so that
// a ratio of two medians can be judged by how far the runs spread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace ow::bench {

struct Stats {
  double median = 0;  // the upper median for an even count, as the ratios have always used
  double min = 0;
  double max = 0;
  std::size_t count = 0;
};

inline Stats Summarize(std::vector<double> runs) {
  Stats s;
  if (runs.empty()) return s;
  std::sort(runs.begin(), runs.end());
  s.median = runs[runs.size() / 2];
  s.min = runs.front();
  s.max = runs.back();
  s.count = runs.size();
  return s;
}

// "median 1.23, min 1.10, max 2.00 ms"; a single run reads "1.23 ms (one run)".
inline std::string Describe(const Stats& s, const char* unit, int precision = 2) {
  char buf[160];
  if (s.count == 1) {
    std::snprintf(buf, sizeof buf, "%.*f %s (one run)", precision, s.median, unit);
  } else {
    std::snprintf(buf, sizeof buf, "median %.*f, min %.*f, max %.*f %s", precision, s.median,
                  precision, s.min, precision, s.max, unit);
  }
  return buf;
}

// The line printed under a ratio: "    <name>: <Describe(a)>; <name>: <Describe(b)>".
inline void PrintSides(const char* a_name, const Stats& a, const char* b_name, const Stats& b,
                       const char* unit, int precision = 2) {
  std::printf("    %s: %s; %s: %s\n", a_name, Describe(a, unit, precision).c_str(), b_name,
              Describe(b, unit, precision).c_str());
}

}  // namespace ow::bench
