#include "proc_stats.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace ostrel::bench {
namespace {

// utime + stime in clock ticks, all threads of the process.
std::uint64_t cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold blanks; the fields after it are plain.
  const auto close = line.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      utime = std::stoull(field);
    else if (i == 15)
      stime = std::stoull(field);
  }
  return utime + stime;
}

} // namespace

std::uint64_t rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoull(line.substr(6));
  }
  return 0;
}

double cpu_percent(int pid, std::chrono::duration<double> window) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t before = cpu_ticks(pid);
  std::this_thread::sleep_for(window);
  const std::uint64_t after = cpu_ticks(pid);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (elapsed.count() <= 0 || ticks_per_second <= 0)
    return 0;
  return 100.0 * static_cast<double>(after - before) / ticks_per_second / elapsed.count();
}

} // namespace ostrel::bench
