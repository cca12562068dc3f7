#pragma once
// Which headers cross the router, in either direction. A header map keeps every value of a
// name together, names in the order of their first occurrence.

#include "lib/http/exchange.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::headers {

// Always dropped: they describe one connection only.
inline constexpr std::array<std::string_view, 9> HOP_BY_HOP_HEADERS = {"connection",
                                                                       "keep-alive",
                                                                       "proxy-authenticate",
                                                                       "proxy-authorization",
                                                                       "proxy-connection",
                                                                       "te",
                                                                       "trailer",
                                                                       "transfer-encoding",
                                                                       "upgrade"};

// Toward the Ostrel Server; the router sets x-request-id and content-length itself.
inline constexpr std::array<std::string_view, 5> REQUEST_STRIPPED_HEADERS = {
    "host", "expect", "content-length", "x-ostrel-node", "x-request-id"};

// Toward the client; the router sets x-ostrel-node and x-request-id itself and streams the body.
inline constexpr std::array<std::string_view, 3> RESPONSE_STRIPPED_HEADERS = {
    "x-ostrel-node", "x-request-id", "content-length"};

// Up to this many headers the rules below scan linearly and allocate nothing for their own
// bookkeeping; past it (a flood of headers) they hash.
inline constexpr std::size_t SMALL_HEADER_COUNT = 64;

// A copy of `source` in map order without hop-by-hop headers, without every header that a
// Connection value names, and without the `extra` names (lower case). Never fails.
http::Headers forwarded(const http::Headers& source, std::span<const std::string_view> extra);

// `forwarded` on a list the caller owns: the kept headers are moved, never copied, and the
// list keeps its capacity.
void forwarded_in_place(http::Headers& headers, std::span<const std::string_view> extra);

// The positions in `source` of the headers that `forwarded` keeps, in map order: another
// list can be built from them without an intermediate copy. Holds no pointer into `source`
// once built.
class ForwardedView {
public:
  ForwardedView(const http::Headers& source, std::span<const std::string_view> extra);
  ForwardedView(const ForwardedView&) = delete;
  ForwardedView& operator=(const ForwardedView&) = delete;

  std::span<const std::uint32_t> positions() const { return positions_; }
  std::size_t size() const { return positions_.size(); }

private:
  std::array<std::uint32_t, SMALL_HEADER_COUNT> local_;
  std::vector<std::uint32_t> spilled_;
  std::span<std::uint32_t> positions_;
};

// Appends the tokens of one Connection value: split at ",", spaces and tabs trimmed, ASCII
// lower-cased; empty tokens are kept (they match no header name).
void connection_tokens(std::vector<std::string>& tokens, std::string_view value);

// True when every byte is visible ASCII, a space or a tab.
bool is_plain_text(std::string_view value);

// `headers` in map order: all values of a name together, names by first occurrence.
http::Headers grouped(http::Headers headers);

// Appends `value` under `name`, after any earlier values of that name (map order kept).
void append(http::Headers& headers, std::string name, std::string value);

// Removes every value of `name`, then appends `value`.
void replace(http::Headers& headers, std::string_view name, std::string value);

} // namespace ostrel::headers
