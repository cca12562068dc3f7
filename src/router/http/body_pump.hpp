#pragma once
// Moves one client request body into the leased data slot, in data frames of at most
// MAX_DATA_FRAME_BYTES, under the slot's back-pressure.

#include "lib/http/exchange.hpp"
#include "router/http/body_task.hpp"
#include "router/http/request_trace.hpp"
#include "router/pool/data_slot.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel::router::http {

// Runs on the handler's strand; `body` must outlive the task (the handler stops the task
// before it returns). Ends with success after the end frame, or with ClientBody, TooLarge,
// InvalidRequest "Content-Length does not match request body" or BodyTunnel. Counts what
// it sends into the trace's request_bytes; never touches the lease or the pool.
// `already` holds what was read of the body before the task started; it goes first.
boost::asio::awaitable<PumpResult>
pump_request_body(std::optional<std::uint64_t> declared, std::shared_ptr<pool::DataSlot> slot,
                  std::shared_ptr<RequestTrace> trace, ostrel::http::RequestBody& body,
                  std::uint64_t limit, std::vector<ostrel::http::BodyChunk> already);

} // namespace ostrel::router::http
