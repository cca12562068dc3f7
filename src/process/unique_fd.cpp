/*
 * Closes the held descriptor when a UniqueFd is move-assigned over or destroyed; a negative value
 * holds none.
 */
#include "process/unique_fd.hpp"

#include <unistd.h>

namespace ostrel::process {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

} // namespace ostrel::process
