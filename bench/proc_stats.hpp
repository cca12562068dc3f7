#pragma once
// What the adapter reads about another process from /proc.

#include <chrono>
#include <cstdint>

namespace ostrel::bench {

// VmRSS of the process in KiB; 0 when it cannot be read.
std::uint64_t rss_kib(int pid);
// CPU (user + system) that the process used over `window`, in percent of one core.
double cpu_percent(int pid, std::chrono::duration<double> window);

} // namespace ostrel::bench
