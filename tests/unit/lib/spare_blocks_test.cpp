#include "lib/spare_blocks.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace ostrel::lib {
namespace {

using SpareList = std::vector<int, SpareAllocator<int>>;

// Made before the thread's spare lists, so it goes after them, as a static object does.
struct OutlivesTheLists {
  SpareList items;
};

// Under the sanitizer a block given back to lists that have gone is a use after free; it
// goes to the heap instead.
TEST(SpareBlocks, ABlockGivenBackAfterTheThreadsListsHaveGoneIsFreed) {
  std::thread worker([] {
    thread_local OutlivesTheLists late;
    late.items.assign(40, 7);
    SpareList early(36, 1); // given back while the lists live, to the same class
  });
  worker.join();
}

TEST(SpareBlocks, AGivenBlockServesTheNextTakeOfItsClass) {
  struct Case {
    std::size_t given;
    std::size_t taken;
    bool same; // both sizes in one class
  };
  // Classes of 64 bytes, then four steps per power of two up to 4 KiB.
  const Case cases[] = {
      {1, 64, true},       {64, 65, false},     {65, 80, true},     {80, 81, false},
      {100, 112, true},    {113, 128, true},    {128, 129, false},  {100, 200, false},
      {200, 224, true},    {225, 256, true},    {256, 257, false},  {257, 320, true},
      {1025, 1280, true},  {1280, 1281, false}, {2049, 2560, true}, {3585, 4096, true},
      {3584, 3585, false}, {4096, 4097, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.given << " then " << c.taken);
    void* given = SpareBlocks::take(c.given);
    SpareBlocks::give(given, c.given);
    void* taken = SpareBlocks::take(c.taken);
    EXPECT_EQ(taken == given, c.same);
    SpareBlocks::give(taken, c.taken);
  }
}

// Under the sanitizer a class whose blocks were smaller than what it serves overflows here.
TEST(SpareBlocks, ABlockHoldsEveryByteAskedFor) {
  for (std::size_t bytes = 1; bytes <= 4097; ++bytes) {
    void* block = SpareBlocks::take(bytes);
    std::memset(block, 0xa5, bytes);
    SpareBlocks::give(block, bytes);
  }
}

} // namespace
} // namespace ostrel::lib
