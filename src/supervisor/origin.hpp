#pragma once
// What the server URL and the router endpoint share: an origin names a host and, when it
// names a port, one that fits in 16 bits (the parser itself wraps larger numbers).

#include <boost/url/url_view.hpp>

namespace ostrel::supervisor {

bool has_origin_authority(const boost::urls::url_view& url);

} // namespace ostrel::supervisor
