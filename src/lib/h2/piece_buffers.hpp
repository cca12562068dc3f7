#pragma once
// Buffers for body pieces (a streaming body moves in pieces of up to 256 KiB). A piece's
// buffer that has been written out is kept by its thread for the next piece read there, up
// to a few per thread: a streaming body costs no allocation per piece, and many transfers
// at once leave the allocator no buffer per piece they moved.
//
// Small buffers (a head, a small message, a batch of them, a small body piece) circulate
// the same way in a list of their own, whichever of those they served last.
//
// A buffer given back belongs to the list: nothing may read or write it after, nor through
// a view taken before (under AddressSanitizer a kept buffer is poisoned until taken again).

#include <cstddef>
#include <string>

namespace ostrel::h2 {

inline constexpr std::size_t PIECE_BUFFER_BYTES = 256u << 10;
// Buffers with room for SMALL_BUFFER_MIN to SMALL_BUFFER_MAX bytes are kept as small ones.
inline constexpr std::size_t SMALL_BUFFER_MIN = 256;
inline constexpr std::size_t SMALL_BUFFER_MAX = 4u << 10;
// How many of each kind a thread keeps. More small ones: an HTTP/2 stream gives back its
// drained buffer between messages, so the thread's busy streams share these.
inline constexpr std::size_t PIECE_SPARES_PER_THREAD = 8;
inline constexpr std::size_t SMALL_SPARES_PER_THREAD = 16;

// An empty string with room for `size` bytes; a spare of this thread when `size` is at most
// PIECE_BUFFER_BYTES and one is there.
std::string piece_buffer(std::size_t size);

// A buffer of `size` bytes for a read to overwrite: a spare's earlier bytes are left in it
// rather than cleared first (only what it never held is zeroed).
std::string piece_buffer_to_fill(std::size_t size);

// An empty string with room for `size` bytes (at least SMALL_BUFFER_MIN), a small spare of
// this thread when `size` is at most SMALL_BUFFER_MAX and one is there. A `size` of 0 takes
// a spare if there is one and allocates none.
std::string small_buffer(std::size_t size);

// Keeps `buffer` as a spare of this thread when it has a piece's room, or a small buffer's,
// and the thread holds fewer than a few of that kind; frees it otherwise.
void spare_piece_buffer(std::string&& buffer);

} // namespace ostrel::h2
