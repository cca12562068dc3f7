#include "lib/uuid.hpp"

#include <array>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <system_error>

namespace ostrel::lib {

namespace {

// The system's entropy, fetched a page at a time: one identifier per request must not cost
// a system call each.
class EntropyBuffer {
public:
  void take(unsigned char* out, std::size_t n) {
    if (used_ + n > bytes_.size())
      refill();
    std::memcpy(out, bytes_.data() + used_, n);
    // Handed-out bytes do not stay behind.
    std::memset(bytes_.data() + used_, 0, n);
    used_ += n;
  }

private:
  void refill() {
    std::size_t filled = 0;
    while (filled < bytes_.size()) {
      const ssize_t got = ::getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR)
          continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      filled += static_cast<std::size_t>(got);
    }
    used_ = 0;
  }

  std::array<unsigned char, 4096> bytes_{};
  std::size_t used_ = bytes_.size();
};

} // namespace

void write_uuid_v4(char (&out)[UUID_TEXT_SIZE]) {
  thread_local EntropyBuffer entropy;
  boost::uuids::uuid id;
  entropy.take(id.data, sizeof(id.data));
  id.data[6] = static_cast<unsigned char>((id.data[6] & 0x0F) | 0x40); // version 4
  id.data[8] = static_cast<unsigned char>((id.data[8] & 0x3F) | 0x80); // RFC 4122 variant
  boost::uuids::to_chars(id, out);
}

std::string new_uuid_v4() {
  char text[UUID_TEXT_SIZE];
  write_uuid_v4(text);
  return std::string(text, UUID_TEXT_SIZE);
}

} // namespace ostrel::lib
