#include "router/http/health_document.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::router::http {

std::string health_document(const HealthSnapshot& snapshot) {
  // nlohmann's objects are std::map<std::string, ...>, ordered by key bytes, so copied maps
  // come out sorted whatever order the nodes reported them in.
  nlohmann::json target = nlohmann::json::object();
  for (const auto& [key, value] : snapshot.target)
    target[key] = value;
  nlohmann::json versions = nlohmann::json::object();
  for (const auto& [key, value] : snapshot.versions)
    versions[key] = value;
  const nlohmann::json document = {
      {"gpu_count", nullptr},
      {"instance_id", snapshot.instance_id},
      {"load",
       {{"request_capacity", snapshot.request_capacity},
        {"requests_in_progress", snapshot.requests_in_progress},
        {"requests_waiting", snapshot.requests_waiting}}},
      {"started_at", snapshot.started_at},
      {"status", snapshot.ok ? "ok" : "unavailable"},
      {"target", std::move(target)},
      {"versions", std::move(versions)},
  };
  // Map values arrive from the gateway decoder as valid UTF-8; replace rather than throw
  // should anything else ever slip through.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace ostrel::router::http
