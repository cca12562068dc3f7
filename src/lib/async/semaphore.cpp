#include "lib/async/semaphore.hpp"

#include "lib/error.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace ostrel::lib {

Permit::Permit(std::shared_ptr<Semaphore> semaphore) : semaphore_(std::move(semaphore)) {}

Permit::Permit(Permit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Permit old(std::move(*this));
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

Permit::~Permit() {
  if (semaphore_)
    semaphore_->give_back();
}

Semaphore::Semaphore(Token, std::uint64_t permits) : capacity_(permits), available_(permits) {}

std::shared_ptr<Semaphore> Semaphore::create(std::uint64_t permits) {
  if (permits > max_permits)
    throw Error("semaphore permits exceed the maximum");
  return std::make_shared<Semaphore>(Token{}, permits);
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0)
    return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

boost::asio::awaitable<Permit> Semaphore::acquire() {
  auto self = shared_from_this();
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (detail::is_cancelled(cancellation))
    detail::throw_aborted();
  // Outside a race a free permit is taken at once; inside one the wait must suspend first.
  if (!detail::is_cancellable(cancellation)) {
    if (auto permit = try_acquire())
      co_return std::move(*permit);
  }
  // Bound to a local first (ARCHITECTURE.md, "g++ 12 and co_await").
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                        void(boost::system::error_code, Permit)>(
      [self](auto handler) {
        detail::park_or_complete<Permit>(
            std::move(handler), self, self->mutex_, self->waits_,
            [&] { return self->available_ > 0; },
            [&] {
              --self->available_;
              return std::make_tuple(Permit(self));
            });
      },
      boost::asio::use_awaitable);
  Permit permit = co_await std::move(op);
  // Lost a race after the permit was handed over: destroying it passes it to the next waiter.
  if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state))
    detail::throw_aborted();
  co_return permit;
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::give_back() {
  std::unique_lock lock(mutex_);
  auto* next = waits_.take_front();
  if (!next) {
    ++available_;
    return;
  }
  lock.unlock();
  // Handed over directly, so a later try_acquire cannot overtake the queue. If the completion
  // is dropped unrun, the Permit inside it comes back here.
  next->complete({}, Permit(shared_from_this()));
}

} // namespace ostrel::lib
