// Preloaded into a program under test: lookups of the name in OSTREL_TEST_SLOW_HOST never
// end, every other name goes to the system resolver. No network is involved.

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  const char* slow = std::getenv("OSTREL_TEST_SLOW_HOST");
  if (node != nullptr && slow != nullptr && std::strcmp(node, slow) == 0) {
    for (;;)
      ::pause();
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}
