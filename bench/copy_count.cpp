// Counts the bytes a process copies with memcpy/memmove and its allocation calls, for
// measuring what a request costs by hand: preload it, then around N requests
//   kill -USR2 PID   (zero the counters)   ...   kill -USR1 PID   (print them to stderr)
// Build: g++ -O2 -shared -fPIC -o copy_count.so bench/copy_count.cpp -ldl
// Copies of at least kLarge bytes are counted apart: those are body bytes, not headers.

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

constexpr std::size_t kLarge = 4096;

struct Counters {
  std::atomic<unsigned long long> copied{0};
  std::atomic<unsigned long long> copied_large{0};
  std::atomic<unsigned long long> copies_large{0};
  std::atomic<unsigned long long> allocations{0};
  std::atomic<unsigned long long> allocated{0};
};
Counters counters;

using CopyFn = void* (*)(void*, const void*, std::size_t);
using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);

// Resolved lazily; dlsym may allocate, so calloc serves itself from a static area until then.
CopyFn real_memcpy = nullptr;
CopyFn real_memmove = nullptr;
MallocFn real_malloc = nullptr;
CallocFn real_calloc = nullptr;
ReallocFn real_realloc = nullptr;
void (*real_free)(void*) = nullptr;
bool resolving = false; // set only by the constructor, before any thread
alignas(16) char early[4096];
std::size_t early_used = 0;

void* early_zeroed(std::size_t count, std::size_t size) {
  const std::size_t n = (count * size + 15) & ~std::size_t{15};
  if (early_used + n > sizeof early)
    return nullptr;
  void* p = early + early_used;
  early_used += n;
  std::memset(p, 0, n);
  return p;
}

void resolve() {
  if (real_malloc || resolving)
    return;
  resolving = true;
  real_memcpy = reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "memcpy"));
  real_memmove = reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "memmove"));
  real_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  real_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  real_free = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "free"));
  real_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  resolving = false;
}

void count_copy(std::size_t n) {
  counters.copied.fetch_add(n, std::memory_order_relaxed);
  if (n >= kLarge) {
    counters.copied_large.fetch_add(n, std::memory_order_relaxed);
    counters.copies_large.fetch_add(1, std::memory_order_relaxed);
  }
}

void count_allocation(std::size_t n) {
  counters.allocations.fetch_add(1, std::memory_order_relaxed);
  counters.allocated.fetch_add(n, std::memory_order_relaxed);
}

void* plain_copy(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (d < s) {
    for (std::size_t i = 0; i < n; ++i)
      d[i] = s[i];
  } else {
    for (std::size_t i = n; i > 0; --i)
      d[i - 1] = s[i - 1];
  }
  return to;
}

void on_print(int) {
  char line[256];
  const int n = std::snprintf(
      line, sizeof line,
      "copy_count copied=%llu copied_large=%llu copies_large=%llu allocations=%llu "
      "allocated=%llu\n",
      counters.copied.load(), counters.copied_large.load(), counters.copies_large.load(),
      counters.allocations.load(), counters.allocated.load());
  if (n > 0)
    (void)!write(2, line, static_cast<std::size_t>(n));
}

void on_reset(int) {
  counters.copied = 0;
  counters.copied_large = 0;
  counters.copies_large = 0;
  counters.allocations = 0;
  counters.allocated = 0;
}

__attribute__((constructor)) void install() {
  resolve();
  std::signal(SIGUSR1, on_print);
  std::signal(SIGUSR2, on_reset);
}

} // namespace

extern "C" {

void* memcpy(void* to, const void* from, std::size_t n) {
  resolve();
  count_copy(n);
  return real_memcpy ? real_memcpy(to, from, n) : plain_copy(to, from, n);
}

void* memmove(void* to, const void* from, std::size_t n) {
  resolve();
  count_copy(n);
  return real_memmove ? real_memmove(to, from, n) : plain_copy(to, from, n);
}

void* __memcpy_chk(void* to, const void* from, std::size_t n, std::size_t) {
  return memcpy(to, from, n);
}

void* __memmove_chk(void* to, const void* from, std::size_t n, std::size_t) {
  return memmove(to, from, n);
}

void* malloc(std::size_t n) {
  resolve();
  if (!real_malloc)
    return early_zeroed(1, n);
  count_allocation(n);
  return real_malloc(n);
}

void* calloc(std::size_t count, std::size_t size) {
  if (!real_calloc) {
    return early_zeroed(count, size); // dlsym's own, before the real calloc is known
  }
  count_allocation(count * size);
  return real_calloc(count, size);
}

void* realloc(void* p, std::size_t n) {
  resolve();
  count_allocation(n);
  return real_realloc(p, n);
}

void free(void* p) {
  if (p == nullptr ||
      (p >= static_cast<void*>(early) && p < static_cast<void*>(early + sizeof early)))
    return;
  resolve();
  real_free(p);
}
}
