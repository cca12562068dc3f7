#include "router/pool/free_memory.hpp"

#include <cstddef>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel::router::pool {

namespace {

// Below this the walk over the arenas is not worth it.
constexpr std::size_t worth_releasing = 4u << 20;

} // namespace

void release_free_memory() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  if (info.fordblks + info.fsmblks >= worth_releasing)
    malloc_trim(0);
#endif
}

} // namespace ostrel::router::pool
