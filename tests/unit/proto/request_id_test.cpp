#include "proto/request_id.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace ostrel::proto {
namespace {

// Inline and heap-held ids, either side of the inline room, through every way of passing one.
TEST(RequestId, CopiesMovesAndAssignmentsKeepTheText) {
  for (const std::size_t size : {0, 1, 36, 40, 41, 200}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'r');
    const RequestId original(text);
    RequestId copy(original);
    RequestId moved(std::move(copy));
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty());
    RequestId assigned("other id that is longer than the inline room of an id");
    assigned = moved;
    EXPECT_EQ(assigned, original);
    RequestId taken("short");
    taken = std::move(assigned);
    EXPECT_EQ(taken.view(), text);
    taken = taken;
    taken.assign(std::string(300 - size, 'x'));
    EXPECT_EQ(taken.size(), 300 - size);
    EXPECT_EQ(original, text);
  }
}

} // namespace
} // namespace ostrel::proto
