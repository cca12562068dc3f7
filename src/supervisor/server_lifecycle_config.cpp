/*
 * Checks the lifecycle settings in a fixed order and throws on the first one that fails, so only
 * one message is ever reported.
 */
#include "supervisor/server_lifecycle_config.hpp"

#include "lib/error.hpp"

#include <cmath>

namespace ostrel::supervisor {

void ServerLifecycleConfig::validate() const {
  if (health_interval.is_zero() || failure_threshold == 0 || restart_min_delay.is_zero() ||
      restart_max_delay.is_zero())
    throw lib::Error("health intervals, thresholds, and restart delays must be positive");
  if (restart_min_delay > restart_max_delay)
    throw lib::Error("minimum restart delay cannot exceed maximum restart delay");
  // A NaN jitter makes every comparison false, so the isfinite check is the one that refuses it.
  if (!std::isfinite(restart_jitter) || restart_jitter < 0.0 || restart_jitter > 0.5)
    throw lib::Error("restart jitter must be between 0 and 0.5");
}

} // namespace ostrel::supervisor
