/*
 * Tests small library helpers one at a time: microsecond timestamp formatting, version 4 UUIDs
 * made on several threads, saturating arithmetic, ASCII lowering, the runs_here executor check,
 * and the WholeWrites completion condition. The last is watched through NotingSocket, a wrapper
 * that records what each write call was offered and what it took.
 */
#include "lib/ascii.hpp"
#include "lib/asio/runs_here.hpp"
#include "lib/asio/whole_writes.hpp"
#include "lib/clock.hpp"
#include "lib/saturating.hpp"
#include "lib/uuid.hpp"

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace ostrel::lib {
namespace {

TEST(Clock, SixFractionalDigitsTruncated) {
  using namespace std::chrono;
  const auto base = sys_days(year(2026) / 12 / 14) + hours(17) + minutes(26) + seconds(21);
  // 51,300,999 ns is 51,300 µs plus 999 ns; the leftover nanoseconds are dropped, so the fraction
  // is 051300, not 051301.
  EXPECT_EQ(format_rfc3339_micros(base + nanoseconds(51'300'999)), "2026-12-14T17:26:21.051300Z");
  EXPECT_EQ(format_rfc3339_micros(base), "2026-12-14T17:26:21.000000Z");
  // One microsecond before the epoch must print the previous second with fraction 999999, so a
  // negative offset is split downward, not toward zero.
  EXPECT_EQ(format_rfc3339_micros(sys_days(year(1970) / 1 / 1) - microseconds(1)),
            "1969-12-31T23:59:59.999999Z");
}

TEST(Uuid, RandomVersion4AcrossThreads) {
  // Lowercase hex in 8-4-4-4-12 groups, version digit 4 and variant digit 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Each thread fills only its own vector, so no locking is needed; the vectors are read only
  // after every join.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& out : made)
    threads.emplace_back([&out] {
      for (int i = 0; i < 250; ++i)
        out.push_back(new_uuid_v4());
    });
  for (auto& t : threads)
    t.join();
  std::set<std::string> unique;
  for (const auto& out : made)
    for (const auto& id : out) {
      EXPECT_TRUE(std::regex_match(id, v4)) << id;
      unique.insert(id);
    }
  // 4 threads times 250 ids; 1000 distinct values means no id repeated within or across threads.
  EXPECT_EQ(unique.size(), 1000u);
}

TEST(Saturating, StopsAtTheBounds) {
  constexpr auto max = ~std::uint64_t{0};
  // max - 1 + 5 would wrap around to 3; the helper stops at max instead.
  EXPECT_EQ(saturating_add<std::uint64_t>(max - 1, 5), max);
  EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
  // 2 - 3 would wrap around to max; the helper stops at 0.
  EXPECT_EQ(saturating_sub<std::uint64_t>(2, 3), 0u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(5, 3), 2u);
  std::uint32_t counter = ~std::uint32_t{0};
  // The in-place forms change the variable through a reference and leave it at the bound.
  saturating_increment(counter);
  EXPECT_EQ(counter, ~std::uint32_t{0});
  std::uint64_t zero = 0;
  saturating_decrement(zero);
  EXPECT_EQ(zero, 0u);
}

// Only 'A' to 'Z' change: the bytes next to them, digits, and bytes above 0x7f stay.
TEST(Ascii, LowersTheLettersOnly) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"@AZ[`az{", "@az[`az{"},
      {"X-0_9~", "x-0_9~"},
      {"\xc3\x84\xc0\xda\xff", "\xc3\x84\xc0\xda\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowered(c.text), c.lower) << c.text;
    // The target starts longer than every case, so assign_lowered must replace the whole contents,
    // not only overwrite a prefix.
    std::string kept = "room that is reused";
    assign_lowered(kept, c.text);
    EXPECT_EQ(kept, c.lower) << c.text;
    EXPECT_TRUE(lowered_equals(c.text, c.lower)) << c.text;
  }
  // A prefix is not equal, even though every shared byte matches.
  EXPECT_FALSE(lowered_equals("Info", "inf"));
  EXPECT_FALSE(lowered_equals("info", "INFO")); // the second side is taken as lower already
  // '[' and '{' differ by 0x20 like a case pair, but only letters are lowered, so they stay
  // unequal.
  EXPECT_FALSE(lowered_equals("[nfo", "{nfo"));
}

// An executor inside an any_io_executor is recognised as a strand or a plain io_context
// executor; one that tracks work is not, and gives false even on its own thread.
TEST(RunsHere, TheStrandOrThreadThatRunsNow) {
  namespace asio = boost::asio;
  asio::io_context io;
  const auto strand = asio::make_strand(io);
  // All three wrap executors of the same io_context: a plain one, a strand, and one that prefers
  // tracked outstanding work.
  const std::array<asio::any_io_executor, 3> executors = {
      io.get_executor(), strand,
      asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked)};
  const auto seen = [&] {
    return std::array<bool, 4>{runs_here(executors[0]), runs_here(executors[1]),
                               runs_here(executors[2]), runs_here(io.get_executor())};
  };
  // No handler runs on this thread, so every check gives false.
  EXPECT_EQ(seen(), (std::array<bool, 4>{false, false, false, false})) << "outside run()";
  std::array<bool, 4> on_thread{};
  std::array<bool, 4> in_strand{};
  asio::post(io, [&] { on_thread = seen(); });
  asio::post(strand, [&] { in_strand = seen(); });
  // poll runs the two ready handlers and returns; run() would block on the work that executors[2]
  // tracks.
  io.poll(); // the tracked executor keeps run() from returning
  // A plain handler runs on the context's thread but outside the strand.
  EXPECT_EQ(on_thread, (std::array<bool, 4>{true, false, false, true}));
  // Inside the strand, both the strand and the plain executors report true.
  EXPECT_EQ(in_strand, (std::array<bool, 4>{true, true, false, true}));
}

// A socket that notes, for each of its write calls, the bytes offered and the bytes taken.
struct NotingSocket {
  boost::asio::ip::tcp::socket& socket;
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
    const std::size_t taken = socket.write_some(buffers, error);
    // Notes the bytes offered and the bytes the real socket took in this one call.
    calls.emplace_back(boost::asio::buffer_size(buffers), taken);
    return taken;
  }
};

TEST(WholeWrites, EachCallIsOfferedAllThatIsLeft) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket sender(io);
  sender.connect(listener.local_endpoint());
  tcp::socket receiver = listener.accept();
  const std::string body(1u << 20, 'x');
  // Drains the receiver on its own thread so the blocking writes on this thread can go on.
  std::thread reader([&receiver, size = body.size()] {
    std::vector<char> sink(64u << 10);
    for (std::size_t got = 0; got < size;)
      got += receiver.read_some(asio::buffer(sink));
  });
  NotingSocket noting{sender, {}};
  boost::system::error_code error;
  // WholeWrites is the completion condition, and asio::write keeps calling write_some until all is
  // sent or an error occurs.
  const std::size_t written = asio::write(noting, asio::buffer(body), WholeWrites{}, error);
  reader.join();
  EXPECT_FALSE(error);
  EXPECT_EQ(written, body.size());
  std::size_t left = body.size();
  for (const auto& [offered, taken] : noting.calls) {
    // Each call must be offered everything not yet taken: if the first call takes part of the 1
    // MiB, the second is offered 1 MiB minus that part.
    EXPECT_EQ(offered, left);
    left -= taken;
  }
}
} // namespace
} // namespace ostrel::lib
