#include "headers/forwarded.hpp"

#include <algorithm>
#include <unordered_map>

namespace ostrel::headers {

namespace {

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

bool is_plain_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

void connection_tokens(std::vector<std::string>& tokens, std::string_view value) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    const auto comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && is_space(piece.front()))
      piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back()))
      piece.remove_suffix(1);
    std::string token(piece);
    for (char& c : token) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    tokens.push_back(std::move(token));
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
}

http::Headers grouped(http::Headers headers) {
  // Position of each name's group, in order of first occurrence; linear in the header count.
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  bool in_order = true;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    auto [it, fresh] = group_of.emplace(headers[i].name, groups.size());
    if (fresh) {
      groups.emplace_back();
    } else if (groups[it->second].back() != i - 1) {
      in_order = false;
    }
    groups[it->second].push_back(i);
  }
  if (in_order)
    return headers;
  http::Headers out;
  out.reserve(headers.size());
  for (const auto& group : groups) {
    for (std::size_t i : group)
      out.push_back(std::move(headers[i]));
  }
  return out;
}

void append(http::Headers& headers, std::string name, std::string value) {
  auto last = std::find_if(headers.rbegin(), headers.rend(),
                           [&](const http::Header& h) { return h.name == name; });
  if (last == headers.rend()) {
    headers.push_back(http::Header{std::move(name), std::move(value)});
  } else {
    headers.insert(last.base(), http::Header{std::move(name), std::move(value)});
  }
}

void replace(http::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const http::Header& h) { return h.name == name; });
  headers.push_back(http::Header{std::string(name), std::move(value)});
}

http::Headers forwarded(const http::Headers& source, std::span<const std::string_view> extra) {
  std::vector<std::string> tokens;
  for (const auto& header : source) {
    if (header.name == "connection" && is_plain_text(header.value)) {
      connection_tokens(tokens, header.value);
    }
  }
  http::Headers kept;
  kept.reserve(source.size());
  for (const auto& header : source) {
    if (contains(HOP_BY_HOP_HEADERS, header.name))
      continue;
    // An empty token names nothing, not even a malformed empty header name.
    if (!header.name.empty() &&
        std::find(tokens.begin(), tokens.end(), header.name) != tokens.end())
      continue;
    if (contains(extra, header.name))
      continue;
    kept.push_back(header);
  }
  return grouped(std::move(kept));
}

} // namespace ostrel::headers
