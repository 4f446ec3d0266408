/*
 * Reads figures of the current process from /proc/self/status and getrusage.
 */
#include "support/process_stats.h"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace talvex::test {

long proc_status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix(key);
  // Matches by prefix, so the key should carry its colon; strtol skips the spaces and stops before
  // the unit, so "VmRSS:   1234 kB" gives 1234.
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0)
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

}  // namespace talvex::test
