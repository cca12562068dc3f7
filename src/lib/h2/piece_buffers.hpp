#pragma once
// Buffers for body pieces (a streaming body moves in pieces of up to 256 KiB). A piece's
// buffer that has been written out is kept by its thread for the next piece read there, up
// to a few per thread: a streaming body costs no allocation per piece, and many transfers
// at once leave the allocator no buffer per piece they moved.

#include <cstddef>
#include <string>

namespace ostrel::h2 {

inline constexpr std::size_t PIECE_BUFFER_BYTES = 256u << 10;

// An empty string with room for `size` bytes; a spare of this thread when `size` is at most
// PIECE_BUFFER_BYTES and one is there.
std::string piece_buffer(std::size_t size);

// A buffer of `size` bytes for a read to overwrite: a spare's earlier bytes are left in it
// rather than cleared first (only what it never held is zeroed).
std::string piece_buffer_to_fill(std::size_t size);

// Keeps `buffer` as a spare of this thread when it has a piece's room and the thread holds
// fewer than a few; frees it otherwise.
void spare_piece_buffer(std::string&& buffer);

} // namespace ostrel::h2
