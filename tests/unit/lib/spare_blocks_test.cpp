#include "lib/spare_blocks.hpp"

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
    SpareList early(10, 1); // given back while the lists live, to the same class
  });
  worker.join();
}

TEST(SpareBlocks, AGivenBlockServesTheNextTakeOfItsClass) {
  void* first = SpareBlocks::take(100);
  SpareBlocks::give(first, 100);
  void* second = SpareBlocks::take(200);
  EXPECT_EQ(second, first) << "both sizes are in the smallest class";
  SpareBlocks::give(second, 200);
  void* larger = SpareBlocks::take(SpareBlocks::kSmallest + 1);
  EXPECT_NE(larger, first);
  SpareBlocks::give(larger, SpareBlocks::kSmallest + 1);
}

} // namespace
} // namespace ostrel::lib
