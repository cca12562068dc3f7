/*
 * Validates and builds the shared supervisor handle and performs the health probe that fills its
 * status record. create checks the identifier and the origin URL. It then puts the node
 * identifier, a fresh UUID as supervisor instance, the health client and a change-counter notifier
 * in one shared block. refresh_health resolves the health path against the origin and probes it
 * under a single deadline. It then either replaces the whole record or, on any failure, marks it
 * unhealthy through set_last_error. Every write ends in notify_status, so subscribers wake and
 * re-read the record through read_status under the mutex.
 */
#include "supervisor/supervisor_state.hpp"

#include "lib/log.hpp"
#include "lib/node_id.hpp"
#include "lib/uuid.hpp"
#include "supervisor/health.hpp"
#include "supervisor/log_target.hpp"
#include "supervisor/origin.hpp"

#include <boost/url/parse.hpp>

namespace ostrel::supervisor {
namespace {

// create accepts only origins, whose path is "/" or empty, so resolving HEALTH_PATH keeps the
// scheme and authority and takes its path from the reference.
boost::urls::url health_url(const boost::urls::url& origin) {
  boost::urls::url joined;
  const auto reference = boost::urls::parse_relative_ref(HEALTH_PATH);
  (void)boost::urls::resolve(origin, *reference, joined);
  return joined;
}

} // namespace

SupervisorState SupervisorState::create(std::string node_id, boost::urls::url server_url,
                                        lib::Duration health_timeout, HealthClientOptions options) {
  lib::validate_node_id(node_id);
  const auto scheme = server_url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    throw lib::Error("server URL must use http or https");
  const auto path = server_url.encoded_path();
  if (!has_origin_authority(server_url) || (path != "/" && !path.empty()) ||
      server_url.has_query() || server_url.has_fragment())
    throw lib::Error("server URL must be an HTTP origin");
  if (health_timeout.is_zero())
    throw lib::Error("health timeout must be positive");

  HealthClient client(server_url, std::move(options));
  // The counter starts at 0. The first receiver is dropped because receivers are made later
  // through subscribe().
  auto [notifier, first_receiver] = lib::make_watch<std::uint64_t>(0);
  (void)first_receiver;
  // Each create draws a new random UUID, so every handle built this way reports a different
  // supervisor instance, while its copies share it.
  auto shared = std::make_shared<Shared>(std::move(node_id), lib::new_uuid_v4(), std::move(client),
                                         std::move(notifier));
  return SupervisorState(std::move(shared), std::move(server_url), health_timeout);
}

StatusRecord SupervisorState::read_status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record;
}

lib::WatchReceiver<std::uint64_t> SupervisorState::subscribe() const {
  return shared_->notifier.subscribe();
}

void SupervisorState::notify_status() const {
  shared_->notifier.send_modify([](std::uint64_t& counter) { ++counter; });
}

void SupervisorState::set_last_error(std::string_view text) const {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->record.status.server_healthy = false;
    shared_->record.status.last_error = std::string(text);
  }
  notify_status();
}

lib::Error SupervisorState::record_server_failure(std::string_view text) const {
  set_last_error(text);
  return lib::Error(std::string(text));
}

boost::asio::awaitable<std::optional<lib::Error>> SupervisorState::refresh_health() const {
  const auto url = health_url(server_url_);
  // saturating_add keeps a very large timeout from overflowing the time point; the one deadline
  // bounds the whole GET, not each step of it.
  const auto deadline = lib::saturating_add(std::chrono::steady_clock::now(), health_timeout_);
  proto::SupervisorStatus fresh;
  try {
    const HealthAnswer answer = co_await shared_->health_client.get(url, deadline);
    // Only 400 to 599 count as failures; any other status goes on to JSON parsing.
    if (answer.status >= 400 && answer.status <= 599)
      throw lib::Error("health request to " + std::string(url.buffer()) +
                       " failed with HTTP status " + std::to_string(answer.status));
    // The non-throwing parse yields a discarded value on bad input, which is turned into an error
    // that names the URL.
    nlohmann::json value = nlohmann::json::parse(answer.body, nullptr, false);
    if (value.is_discarded())
      throw lib::Error("health response from " + std::string(url.buffer()) + " is not valid JSON");
    fresh = parse_health(std::move(value));
  } catch (const HealthTimeout& timeout) {
    co_return record_server_failure(timeout.what());
  } catch (const std::exception& error) {
    co_return record_server_failure(error.what());
  }

  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(shared_->mutex);
    const std::string& old_instance = shared_->record.status.server_instance_id;
    // An empty old instance means no earlier success, so the first good probe logs nothing; only a
    // differing non-empty identifier is logged.
    if (!old_instance.empty() && old_instance != fresh.server_instance_id)
      OSTREL_INFO(LOG_TARGET, "local Ostrel Server instance changed",
                  log::text("old_instance", old_instance),
                  log::text("new_instance", fresh.server_instance_id));
    // The parsed status replaces the whole record, earlier server_healthy and last_error included,
    // and now becomes last_success_at, from which snapshots derive the health age.
    shared_->record = StatusRecord{std::move(fresh), now};
  }
  // Called after the lock is released, so woken subscribers can take the mutex right away in
  // read_status.
  notify_status();
  co_return std::nullopt;
}

} // namespace ostrel::supervisor
