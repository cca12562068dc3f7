#pragma once
// The routing table of a server: by method and path (the query plays no part), the same
// for HTTP/1.1 and HTTP/2.
//
// Exact routes win over prefix routes, prefix routes are tried in the order they were
// added, and every other path goes to the fallback (without one: 404, empty body). A HEAD
// request on a path with a GET route and no HEAD route of its own runs the GET handler and
// answers its status and headers without a body. Any other method that a path with exact
// routes does not have gets 405 with an "allow" header listing the path's methods (for
// example "GET, HEAD") and an empty body; no handler runs.

#include "lib/http/exchange.hpp"

#include <map>
#include <string>
#include <vector>

namespace ostrel::http {

class Routes {
public:
  void add(std::string method, std::string path, Handler handler);
  // Any method, on every path that begins with `prefix` and has at least one byte more.
  void add_prefix(std::string prefix, Handler handler);
  void set_fallback(Handler handler);

  // The dispatching handler. It holds its own copy of the table: later changes to these
  // Routes do not reach it.
  Handler handler() const;

  struct MethodRoute {
    std::string method;
    Handler handler;
  };
  struct PrefixRoute {
    std::string prefix;
    Handler handler;
  };

private:
  std::map<std::string, std::vector<MethodRoute>, std::less<>> exact_;
  std::vector<PrefixRoute> prefixes_;
  Handler fallback_;
};

} // namespace ostrel::http
