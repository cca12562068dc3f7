#include "headers/forwarded.hpp"

#include "lib/ascii.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace ostrel::headers {

namespace {

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Calls `f` with each item of one Connection value: split at ",", spaces and tabs trimmed.
template <class F> void for_each_item(std::string_view value, F&& f) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    const auto comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && is_space(piece.front()))
      piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back()))
      piece.remove_suffix(1);
    f(piece);
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
}

// The items of every plain-text Connection value, as views into those values; the
// lower-casing is left to the comparison, so nothing is copied.
class ConnectionNames {
public:
  explicit ConnectionNames(const http::Headers& headers) {
    for (const auto& header : headers) {
      if (header.name == "connection" && is_plain_text(header.value))
        for_each_item(header.value, [this](std::string_view item) { add(item); });
    }
  }

  bool names(std::string_view name) const {
    // An empty item names nothing, not even a malformed empty header name.
    if (name.empty())
      return false;
    const auto match = [name](std::string_view item) { return lib::lowered_equals(item, name); };
    return std::any_of(local_.begin(), local_.begin() + count_, match) ||
           std::any_of(spilled_.begin(), spilled_.end(), match);
  }

private:
  void add(std::string_view item) {
    if (item.empty())
      return;
    if (count_ < local_.size()) {
      local_[count_++] = item;
    } else {
      spilled_.push_back(item);
    }
  }

  std::array<std::string_view, 16> local_;
  std::size_t count_ = 0;
  std::vector<std::string_view> spilled_;
};

// Writes the ascending positions of the headers that pass into `out` (room for all of
// `source`) and returns how many.
std::size_t kept_positions(const http::Headers& source, std::span<const std::string_view> extra,
                           std::span<std::uint32_t> out) {
  const ConnectionNames connection(source);
  std::size_t count = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const std::string_view name = source[i].name;
    if (contains(HOP_BY_HOP_HEADERS, name) || connection.names(name) || contains(extra, name))
      continue;
    out[count++] = static_cast<std::uint32_t>(i);
  }
  return count;
}

// Puts `items` in map order, stably. Up to SMALL_HEADER_COUNT items in place by rotation:
// the scan is quadratic but touches no allocator, and is cheaper than hashing there.
template <class T, class NameOf> void group(std::span<T> items, NameOf name_of) {
  const std::size_t n = items.size();
  if (n <= SMALL_HEADER_COUNT) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::string_view name = name_of(items[i]);
      std::size_t j = i + 1;
      while (j < n && name_of(items[j]) != name)
        ++j;
      if (j < n && j != i + 1)
        std::rotate(items.begin() + i + 1, items.begin() + j, items.begin() + j + 1);
    }
    return;
  }
  // Each item's group, numbered by first occurrence; linear in the item count.
  std::unordered_map<std::string_view, std::uint32_t> group_of;
  group_of.reserve(n);
  std::vector<std::uint32_t> group_at(n);
  std::vector<std::size_t> starts;
  bool in_order = true;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [it, fresh] =
        group_of.emplace(name_of(items[i]), static_cast<std::uint32_t>(starts.size()));
    if (fresh) {
      starts.push_back(0);
    } else if (group_at[i - 1] != it->second) {
      in_order = false;
    }
    group_at[i] = it->second;
    ++starts[it->second];
  }
  if (in_order)
    return;
  std::size_t start = 0;
  for (auto& size : starts)
    start += std::exchange(size, start);
  std::vector<T> placed(n);
  for (std::size_t i = 0; i < n; ++i)
    placed[starts[group_at[i]]++] = std::move(items[i]);
  std::move(placed.begin(), placed.end(), items.begin());
}

std::string_view name_of_header(const http::Header& header) {
  return header.name;
}

} // namespace

bool is_plain_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

void connection_tokens(std::vector<std::string>& tokens, std::string_view value) {
  for_each_item(value, [&](std::string_view item) { tokens.push_back(lib::lowered(item)); });
}

http::Headers grouped(http::Headers headers) {
  group(std::span<http::Header>(headers), name_of_header);
  return headers;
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

ForwardedView::ForwardedView(const http::Headers& source, std::span<const std::string_view> extra) {
  std::span<std::uint32_t> room(local_.data(), std::min(source.size(), local_.size()));
  if (source.size() > local_.size()) {
    spilled_.resize(source.size());
    room = spilled_;
  }
  positions_ = room.first(kept_positions(source, extra, room));
  group(positions_, [&](std::uint32_t at) { return std::string_view(source[at].name); });
}

http::Headers forwarded(const http::Headers& source, std::span<const std::string_view> extra) {
  const ForwardedView view(source, extra);
  http::Headers kept;
  kept.reserve(view.size());
  for (const std::uint32_t at : view.positions())
    kept.push_back(source[at]);
  return kept;
}

void forwarded_in_place(http::Headers& headers, std::span<const std::string_view> extra) {
  // Every decision is taken before anything moves: the Connection items are views into
  // values that the compaction overwrites.
  std::array<std::uint32_t, SMALL_HEADER_COUNT> local;
  std::vector<std::uint32_t> spilled;
  std::span<std::uint32_t> room(local.data(), std::min(headers.size(), local.size()));
  if (headers.size() > local.size()) {
    spilled.resize(headers.size());
    room = spilled;
  }
  const std::size_t count = kept_positions(headers, extra, room);
  for (std::size_t i = 0; i < count; ++i) {
    if (room[i] != i)
      headers[i] = std::move(headers[room[i]]);
  }
  headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(count), headers.end());
  group(std::span<http::Header>(headers), name_of_header);
}

} // namespace ostrel::headers
