#pragma once
// Settings of the server lifecycle task.

#include "lib/duration.hpp"

#include <cstdint>

namespace ostrel::supervisor {

struct ServerLifecycleConfig {
  lib::Duration health_interval{2, 0};    // period of the health probes; non-zero
  lib::Duration startup_grace{30, 0};     // failed probes this soon after a start do not count
  lib::Duration stable_reset{60, 0};      // healthy this long: the restart delay starts over
  lib::Duration termination_grace{5, 0};  // SIGTERM to SIGKILL, in a restart for failed health
  lib::Duration restart_min_delay{1, 0};  // non-zero
  lib::Duration restart_max_delay{30, 0}; // non-zero, not below the minimum
  double restart_jitter = 0.2;            // 0 to 0.5
  std::uint32_t failure_threshold = 3;    // non-zero

  // Throws lib::Error with the first failing check's text.
  void validate() const;
};

} // namespace ostrel::supervisor
