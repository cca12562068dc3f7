#pragma once
// The node's shared supervisor handle: its identity, the local server's URL with the client
// that probes it, and the status record from which every report to the router is made.
// Copies share everything but the URL and the timeout. The lifecycle task is the only writer
// of the record; every write is followed by a bump of the notifier.

#include "lib/async/watch.hpp"
#include "lib/duration.hpp"
#include "lib/error.hpp"
#include "proto/messages.hpp"
#include "supervisor/health_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::supervisor {

struct StatusRecord {
  // node_id, supervisor_instance_id and health_age_millis stay empty here; a snapshot takes
  // them from the handle and from last_success_at.
  proto::SupervisorStatus status;
  std::optional<std::chrono::steady_clock::time_point> last_success_at;
};

class SupervisorState {
public:
  // Checks, in order, the node identifier, the URL's scheme (http or https), that the URL is
  // an origin (path "/" or empty, no query, no fragment) and that the timeout is not zero;
  // throws lib::Error with the first failing check's text.
  static SupervisorState create(std::string node_id, boost::urls::url server_url,
                                lib::Duration health_timeout, HealthClientOptions options = {});

  const std::string& node_id() const { return shared_->node_id; }
  const std::string& supervisor_instance_id() const { return shared_->supervisor_instance_id; }
  const boost::urls::url& server_url() const { return server_url_; }
  lib::Duration health_timeout() const { return health_timeout_; }

  // A consistent copy of the record.
  StatusRecord read_status() const;
  // A receiver that has seen every change so far.
  lib::WatchReceiver<std::uint64_t> subscribe() const;

  // Bumps the change counter (wrapping) and wakes every subscribed receiver.
  void notify_status() const;
  // Marks the server unhealthy with this text; the rest of the record stays. Notifies.
  void set_last_error(std::string_view text) const;
  // set_last_error, then the error value carrying the same text.
  lib::Error record_server_failure(std::string_view text) const;

  // One probe of GET <server URL>internal/worker-status, bounded as a whole by the health
  // timeout. Writes the record either way and notifies; returns nothing on success, else the
  // error whose message is the text just stored as last_error.
  boost::asio::awaitable<std::optional<lib::Error>> refresh_health() const;

private:
  struct Shared {
    Shared(std::string id, std::string instance, HealthClient client,
           lib::WatchSender<std::uint64_t> sender)
        : node_id(std::move(id)), supervisor_instance_id(std::move(instance)),
          health_client(std::move(client)), notifier(std::move(sender)) {}

    std::string node_id;
    std::string supervisor_instance_id;
    HealthClient health_client;
    mutable std::mutex mutex;
    StatusRecord record;
    lib::WatchSender<std::uint64_t> notifier;
  };

  SupervisorState(std::shared_ptr<Shared> shared, boost::urls::url server_url,
                  lib::Duration health_timeout)
      : shared_(std::move(shared)), server_url_(std::move(server_url)),
        health_timeout_(health_timeout) {}

  std::shared_ptr<Shared> shared_;
  boost::urls::url server_url_;
  lib::Duration health_timeout_;
};

} // namespace ostrel::supervisor
