#include "lib/h2/piece_buffers.hpp"
#include "lib/http/inbound_pieces.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrel::http {
namespace {

// Takes every small spare this thread keeps, so that what comes back can be seen.
std::vector<std::string> take_small_spares() {
  std::vector<std::string> taken;
  for (;;) {
    std::string spare = h2::small_buffer(0);
    if (spare.capacity() < h2::SMALL_BUFFER_MIN)
      return taken;
    taken.push_back(std::move(spare));
  }
}

// A stream that waits for hours between messages (a data slot) must not keep the small
// buffer its last bytes landed in.
TEST(InboundPieces, ADrainedSmallBufferGoesBackToTheThread) {
  struct Case {
    const char* name;
    std::function<void(InboundPieces&)> drain;
  };
  const Case cases[] = {
      {"consumed, as a sink takes it", [](InboundPieces& p) { p.consume(p.front().size()); }},
      {"read in two parts",
       [](InboundPieces& p) {
         EXPECT_EQ(p.take(3), "hel");
         EXPECT_EQ(p.take(64), "lo");
       }},
      {"dropped", [](InboundPieces& p) { p.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = take_small_spares();
    {
      InboundPieces pieces;
      pieces.append("hello", 1u << 20);
      c.drain(pieces);
      EXPECT_TRUE(pieces.empty());
      std::string back = h2::small_buffer(0);
      EXPECT_GE(back.capacity(), h2::SMALL_BUFFER_MIN);
      h2::spare_piece_buffer(std::move(back));
    }
    for (auto& spare : held)
      h2::spare_piece_buffer(std::move(spare));
  }
}

} // namespace
} // namespace ostrel::http
