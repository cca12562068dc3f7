// The coroutine rule of ARCHITECTURE.md ("g++ 12 and co_await"), measured. The safe forms
// run here; with -DOSTREL_COROUTINE_RULE_UNSAFE=ON the unsafe ones are built too, and fail
// under g++ 12.2 (double destruction, seen by the counter and by ASan as a double free).
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace ostrel::lib {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Results are bound to locals before any EXPECT: the macros build class temporaries.
// Counts constructions and destructions; a destroyed object reads as value -1.
struct Counted {
  static inline int constructed = 0;
  static inline int destroyed = 0;
  int value;
  explicit Counted(int v) : value(v) { ++constructed; }
  Counted(const Counted& other) : value(other.value) { ++constructed; }
  ~Counted() {
    ++destroyed;
    value = -1;
  }
};

class CoroutineRule : public ::testing::Test {
protected:
  void SetUp() override { Counted::constructed = Counted::destroyed = 0; }
  // Runs `body` to its end and checks that every Counted built was destroyed exactly once.
  template <class F> void run(F body) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    EXPECT_FALSE(failure);
    EXPECT_EQ(Counted::constructed, Counted::destroyed);
  }
};

// Suspends once for real, so the frame outlives the expression that started it.
asio::awaitable<int> value_of(Counted counted) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return counted.value;
}

asio::awaitable<std::size_t> length_of(const std::string& text) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return text.size();
}

// An operation started by a lambda that captures `owner` and completes with its value.
template <class Init> auto initiate(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, int)>(
      std::move(init), asio::use_awaitable);
}

TEST_F(CoroutineRule, CapturingLambdaIsBoundToALocalFirst) {
  run([]() -> asio::awaitable<void> {
    auto owner = std::make_shared<Counted>(3);
    auto op = initiate([owner](auto handler) {
      const auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), v = owner->value]() mutable {
        std::move(handler)({}, v);
      });
    });
    const int got = co_await std::move(op);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(owner.use_count(), 1);
  });
}

TEST_F(CoroutineRule, ConditionalIsResolvedBeforeTheAwait) {
  run([]() -> asio::awaitable<void> {
    for (int round = 0; round < 2; ++round) {
      const bool left = round == 0;
      Counted chosen = left ? Counted(1) : Counted(2);
      const int got = co_await value_of(chosen);
      EXPECT_EQ(got, left ? 1 : 2);
    }
  });
}

TEST_F(CoroutineRule, PlainTemporariesInsideCoAwaitAreFine) {
  run([]() -> asio::awaitable<void> {
    const int value = co_await value_of(Counted(4));
    EXPECT_EQ(value, 4);
    const std::size_t length = co_await length_of(std::string(40, 'x'));
    EXPECT_EQ(length, 40u);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto first = co_await (value_of(Counted(5)) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index() == 0 ? std::get<0>(first) : 0, 5);
  });
}

#ifdef OSTREL_COROUTINE_RULE_UNSAFE
// g++ 12.2: the captured shared_ptr is released twice: ASan reports a heap-use-after-free
// on its control block at the use_count() below.
TEST_F(CoroutineRule, UnsafeCapturingLambdaInsideCoAwait) {
  run([]() -> asio::awaitable<void> {
    auto owner = std::make_shared<Counted>(3);
    int got = co_await initiate([owner](auto handler) {
      const auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), v = owner->value]() mutable {
        std::move(handler)({}, v);
      });
    });
    EXPECT_EQ(got, 3);
    EXPECT_EQ(owner.use_count(), 1);
  });
}

// g++ 12.2: the chosen temporary is destroyed twice (destroyed == constructed + 1); with a
// std::string in its place ASan reports a bad free.
TEST_F(CoroutineRule, UnsafeConditionalInsideCoAwait) {
  run([]() -> asio::awaitable<void> {
    const bool left = Counted::constructed == 0;
    const int got = co_await value_of(left ? Counted(1) : Counted(2));
    EXPECT_EQ(got, 1);
  });
}
#endif

} // namespace
} // namespace ostrel::lib
