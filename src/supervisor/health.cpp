/*
 * Validates the server's worker-status JSON and builds the node's SupervisorStatus from it.
 * parse_health checks, in order, a status of "ok", a non-empty instance_id, an unsigned non-zero
 * worker_count and an unsigned busy_workers not above it. It then copies the target and versions
 * string maps. Each failure throws lib::Error naming the member.
 */
#include "supervisor/health.hpp"

#include "lib/error.hpp"

namespace ostrel::supervisor {
namespace {

// Digits only: the reader keeps signed, fractional and exponent forms apart from these.
const nlohmann::json* unsigned_member(const nlohmann::json& object, const char* name) {
  // A missing member or one stored as signed or floating gives nullptr; 0 passes here and is
  // refused by parse_health's own check.
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_unsigned())
    return nullptr;
  return &*found;
}

// A missing member, a non-object or any non-string value throws; an empty object yields an empty
// map.
proto::StringMap string_map(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_object())
    throw lib::Error(std::string("health response has invalid ") + name);
  proto::StringMap map;
  for (const auto& [key, value] : found->items()) {
    if (!value.is_string())
      throw lib::Error(std::string("health response has invalid ") + name);
    map.emplace(key, value.get<std::string>());
  }
  return map;
}

} // namespace

proto::SupervisorStatus parse_health(nlohmann::json value) {
  if (!value.is_object())
    throw lib::Error("health response is not an object");
  const auto status = value.find("status");
  if (status == value.end() || !status->is_string() ||
      status->get_ref<const std::string&>() != "ok")
    throw lib::Error("health response status is not ok");
  const auto instance = value.find("instance_id");
  if (instance == value.end() || !instance->is_string() ||
      instance->get_ref<const std::string&>().empty())
    throw lib::Error("health response has invalid instance_id");
  const auto* workers = unsigned_member(value, "worker_count");
  if (workers == nullptr || workers->get<std::uint64_t>() == 0)
    throw lib::Error("worker status has invalid worker_count");
  const auto* busy = unsigned_member(value, "busy_workers");
  // busy_workers 3 of worker_count 4 passes; 5 of 4 throws.
  if (busy == nullptr || busy->get<std::uint64_t>() > workers->get<std::uint64_t>())
    throw lib::Error("worker status has invalid busy_workers");

  proto::SupervisorStatus result;
  result.server_healthy = true;
  result.server_instance_id = instance->get<std::string>();
  result.worker_count = workers->get<std::uint64_t>();
  result.busy_workers = busy->get<std::uint64_t>();
  result.target = string_map(value, "target");
  result.versions = string_map(value, "versions");
  return result;
}

} // namespace ostrel::supervisor
