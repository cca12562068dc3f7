/*
 * Tells whether a parsed URL names a non-empty host and, when a port is written, one no larger
 * than 65535.
 */
#include "supervisor/origin.hpp"

namespace ostrel::supervisor {

bool has_origin_authority(const boost::urls::url_view& url) {
  if (!url.has_authority() || url.encoded_host().empty())
    return false;
  unsigned long value = 0;
  for (const char digit : url.port()) {
    value = value * 10 + static_cast<unsigned long>(digit - '0');
    if (value > 65535)
      return false;
  }
  return true;
}

} // namespace ostrel::supervisor
