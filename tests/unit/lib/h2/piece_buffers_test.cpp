// Spares that one thread takes and another gives back (a body read on the client's thread and
// written on the slot's) come back to the taker instead of being freed there and allocated
// again here.

#include "lib/h2/piece_buffers.hpp"
#include "lib/spare_blocks.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace ostrel::h2 {
namespace {

// A buffer or a raw block, whichever the kind of spare hands out.
struct Taken {
  std::string buffer;
  void* block = nullptr;
  const void* address() const { return block != nullptr ? block : buffer.data(); }
};

struct Kind {
  const char* name;
  std::size_t per_round; // what one thread's own list holds, or more
  Taken (*take)();
  void (*give)(Taken&&);
};

constexpr std::size_t kBlockBytes = 200;

const Kind kinds[] = {
    {"piece buffers", PIECE_SPARES_PER_THREAD,
     [] { return Taken{piece_buffer(PIECE_BUFFER_BYTES)}; },
     [](Taken&& taken) { spare_piece_buffer(std::move(taken.buffer)); }},
    {"small buffers", SMALL_SPARES_PER_THREAD, [] { return Taken{small_buffer(1000)}; },
     [](Taken&& taken) { spare_piece_buffer(std::move(taken.buffer)); }},
    {"spare blocks", lib::SpareBlocks::kPerClass,
     [] {
       return Taken{{}, lib::SpareBlocks::take(kBlockBytes)};
     },
     [](Taken&& taken) { lib::SpareBlocks::give(taken.block, kBlockBytes); }},
};

// Under AddressSanitizer a freed block is not handed out again soon, so a taker that
// allocates anew gets addresses it has not seen.
TEST(PieceBuffers, WhatAnotherThreadGivesBackServesTheThreadThatTookIt) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    asio::thread_pool taker(1);
    asio::thread_pool giver(1);
    std::set<const void*> seen;
    for (int round = 0; round < 6; ++round) {
      auto taken = asio::post(taker, asio::use_future([&kind] {
                                std::vector<Taken> all;
                                for (std::size_t n = 0; n < kind.per_round; ++n)
                                  all.push_back(kind.take());
                                return all;
                              }))
                       .get();
      // Two rounds warm the giver's list and the exchange.
      if (round >= 2) {
        for (const Taken& one : taken)
          EXPECT_TRUE(seen.count(one.address())) << "round " << round << ": a new allocation";
      }
      for (const Taken& one : taken)
        seen.insert(one.address());
      asio::post(giver, asio::use_future([&kind, &taken] {
                   for (Taken& one : taken)
                     kind.give(std::move(one));
                 }))
          .get();
    }
    taker.join();
    giver.join();
  }
}

} // namespace
} // namespace ostrel::h2
