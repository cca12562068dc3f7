#pragma once
// Which headers cross the router, in either direction. A header map keeps every value of a
// name together, names in the order of their first occurrence.

#include "lib/http/exchange.hpp"

#include <array>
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

// A copy of `source` in map order without hop-by-hop headers, without every header that a
// Connection value names, and without the `extra` names (lower case). Never fails.
http::Headers forwarded(const http::Headers& source, std::span<const std::string_view> extra);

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
