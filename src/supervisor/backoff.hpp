#pragma once
// Restart and reconnect delays: an exponential Backoff, random jitter around a delay, and a
// pause that the shutdown flag ends early.

#include "lib/async/watch.hpp"
#include "lib/duration.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace ostrel::supervisor {

class Backoff {
public:
  Backoff(lib::Duration min, lib::Duration max) : min_(min), max_(max), current_(min) {}

  // The delay to use now; the next one is twice as long (saturating), at most `max`.
  lib::Duration next_delay();
  void reset() { current_ = min_; }

private:
  lib::Duration min_;
  lib::Duration max_;
  lib::Duration current_;
};

// A uniform fraction in [0, 1).
using UniformSource = std::function<double()>;
// The per-thread generator.
double thread_uniform();

// The delay times a factor drawn uniformly from [1 - jitter, 1 + jitter); with jitter 0 the
// delay is returned unchanged and nothing is drawn. Capped at the largest duration.
lib::Duration jittered(lib::Duration delay, double jitter,
                       const UniformSource& uniform = thread_uniform);

// Waits for the delay or a change of the shutdown flag, whichever comes first. True when the
// caller must stop: the flag reads true, or its senders are gone. A change made before the
// call and not yet seen counts at once. Await it from a coroutine that runs on a strand.
boost::asio::awaitable<bool> sleep_or_shutdown(lib::Duration delay,
                                               lib::WatchReceiver<bool>& shutdown);

} // namespace ostrel::supervisor
