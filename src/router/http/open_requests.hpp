#pragma once
// Counts the router's own requests in progress (POST /execute and /health, not the gateway's
// long-lived streams), so that a stop can end the nodes' streams once none is left.

#include "lib/async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace ostrel::router::http {

class OpenRequests : public std::enable_shared_from_this<OpenRequests> {
public:
  // Held for as long as one request is in progress. A move hands the count on.
  class Entry {
  public:
    explicit Entry(std::shared_ptr<OpenRequests> owner) : owner_(std::move(owner)) {
      owner_->count_.send_modify([](std::uint64_t& n) { ++n; });
    }
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (owner_)
        owner_->count_.send_modify([](std::uint64_t& n) { --n; });
    }

  private:
    std::shared_ptr<OpenRequests> owner_;
  };

  static std::shared_ptr<OpenRequests> create() {
    return std::shared_ptr<OpenRequests>(new OpenRequests());
  }
  Entry enter() { return Entry(shared_from_this()); }

  // Completes once no request is in progress (at once when none is).
  boost::asio::awaitable<void> none() {
    auto watch = count_.subscribe();
    while (watch.borrow_and_update() != 0) {
      const bool changed = co_await watch.changed();
      if (!changed)
        co_return;
    }
  }

private:
  OpenRequests() : count_(lib::make_watch<std::uint64_t>(0).first) {}
  lib::WatchSender<std::uint64_t> count_;
};

} // namespace ostrel::router::http
