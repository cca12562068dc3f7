#pragma once
// The bytes an HTTP/2 stream received and its reader has not taken, as a queue of body
// pieces: arrivals fill the last piece and then start another, and a reader takes a whole
// piece by moving it out. Nothing held is copied again as the queue grows or as the front
// is taken, and a stream that holds nothing holds no buffer either.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::http {

class InboundPieces {
public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // Appends `bytes`; new pieces get room for `piece_room` bytes (at most a body piece's).
  void append(std::string_view bytes, std::size_t piece_room);
  // The untaken bytes of the first piece; empty when nothing is held.
  std::string_view front() const;
  // Marks `n` bytes of the front taken, at most front().size().
  void consume(std::size_t n);
  // Takes up to `max_bytes` (at least one) from the front, moving the piece out when it goes
  // whole.
  std::string take(std::size_t max_bytes);
  // Drops everything held.
  void clear();

private:
  void advance();
  void retire(std::string& piece);

  std::string first_;             // the piece being taken from
  std::vector<std::string> rest_; // the pieces after it, in order
  // In 32 bits: what a stream holds is bounded by its window.
  std::uint32_t offset_ = 0; // bytes of first_ taken
  std::uint32_t size_ = 0;   // bytes held and not taken
  bool streaming_ = false;   // a body piece has been taken for these bytes
};

} // namespace ostrel::http
