/*
 * Resolves a host name and port to TCP endpoints, each lookup on a detached thread, while the
 * awaiting coroutine waits with a deadline. join_or_start finds or starts the shared Pending for a
 * port-and-host key in a process-wide map. run_lookup calls getaddrinfo, removes its map entry,
 * stores the result under the Pending's mutex and then writes the eventfd. lookup_host checks the
 * result, then waits on a duplicate of that eventfd or on a timer, checking again after every
 * wake.
 */
#include "lib/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace ostrel::lib {
namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// One running lookup. The thread and every waiter hold it; the thread only ever touches
// this object, never a waiter's executor, so nothing it uses can be gone when it ends.
struct Pending {
  // Nothing ever reads the eventfd's counter, so once run_lookup writes it, it stays readable for
  // every waiter sharing this lookup. A failed eventfd leaves done_fd negative, which
  // join_or_start checks.
  Pending() : done_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Pending() {
    if (done_fd >= 0)
      ::close(done_fd);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  const int done_fd; // readable once the result is in
  std::mutex mutex;
  bool done = false;
  LookupResult result;
};

// Never destroyed: a lookup thread may still end after static destruction.
struct Running {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<Pending>> lookups;
};

Running& running() {
  static auto* lookups = new Running;
  return *lookups;
}

// The codes Asio's own resolver gives for the same failures.
error_code lookup_error(int code, int system_error) {
  switch (code) {
  case 0:
    return {};
  case EAI_AGAIN:
    return asio::error::host_not_found_try_again;
  case EAI_BADFLAGS:
    return asio::error::invalid_argument;
  case EAI_FAIL:
    return asio::error::no_recovery;
  case EAI_FAMILY:
    return asio::error::address_family_not_supported;
  case EAI_MEMORY:
    return asio::error::no_memory;
  case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
  case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
  case EAI_NODATA:
#endif
    return asio::error::host_not_found;
  case EAI_SERVICE:
    return asio::error::service_not_found;
  case EAI_SOCKTYPE:
    return asio::error::socket_type_not_supported;
  case EAI_SYSTEM:
    return error_code(system_error, asio::error::get_system_category());
  default:
    return asio::error::no_recovery;
  }
}

void run_lookup(const std::string& key, const std::shared_ptr<Pending>& pending,
                const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  // AI_ADDRCONFIG leaves out address families with no address configured here; the call can block
  // as long as the resolver takes.
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  LookupResult result{lookup_error(code, errno), {}};
  for (const addrinfo* entry = list; code == 0 && entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
      continue;
    tcp::endpoint endpoint;
    // The raw sockaddr is copied as is, and resize records its length.
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    result.endpoints.push_back(endpoint);
  }
  if (list != nullptr)
    ::freeaddrinfo(list);
  {
    // Erased before the result is published, and only if the entry still names this Pending, so a
    // call that no longer finds it starts a fresh lookup instead of joining one that is over.
    std::lock_guard lock(running().mutex);
    const auto found = running().lookups.find(key);
    if (found != running().lookups.end() && found->second.lock() == pending)
      running().lookups.erase(found);
  }
  {
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
    pending->done = true;
  }
  // Written only after done is set, so a waiter woken by it finds the result under the mutex.
  const std::uint64_t one = 1;
  (void)!::write(pending->done_fd, &one, sizeof one);
}

// The lookup of this name and port that is still running, or a new one.
std::shared_ptr<Pending> join_or_start(const std::string& host, const std::string& service,
                                       error_code& error) {
  // For example port 5432 on db.local gives the key "5432 db.local".
  const std::string key = service + " " + host;
  std::lock_guard lock(running().mutex);
  // operator[] makes an empty slot for a new key; each failure path below erases it again so no
  // empty entry is left behind.
  auto& slot = running().lookups[key];
  if (auto pending = slot.lock())
    return pending;
  auto pending = std::make_shared<Pending>();
  if (pending->done_fd < 0) {
    error = error_code(errno, asio::error::get_system_category());
    running().lookups.erase(key);
    return nullptr;
  }
  // The thread takes no signal: one landing there would only interrupt the resolver.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The new thread inherits the fully blocked mask set above, and the caller's mask is restored on
  // both paths. The thread holds copies of the strings and its own share of pending.
  try {
    std::thread([key, pending, host, service] {
      run_lookup(key, pending, host, service);
    }).detach();
  } catch (const std::system_error& failure) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    error = error_code(failure.code().value(), asio::error::get_system_category());
    running().lookups.erase(key);
    return nullptr;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  slot = pending;
  return pending;
}

} // namespace

asio::awaitable<LookupResult> lookup_host(std::string host, std::uint16_t port,
                                          std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  error_code error;
  const auto pending = join_or_start(host, std::to_string(port), error);
  if (!pending)
    co_return LookupResult{error, {}};
  auto result = [&]() -> std::optional<LookupResult> {
    std::lock_guard lock(pending->mutex);
    if (!pending->done)
      return std::nullopt;
    return pending->result;
  };
  if (auto done = result())
    co_return *done;

  // A descriptor of its own: the reactor registers each descriptor once.
  const int fd = ::fcntl(pending->done_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    co_return LookupResult{error_code(errno, asio::error::get_system_category()), {}};
  asio::posix::stream_descriptor done(executor, fd);
  // With the default deadline of time_point::max() the timer never fires, so only the result or
  // cancellation ends the wait.
  asio::steady_timer timer(executor, deadline);
  for (;;) {
    auto woken = co_await (done.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The result is checked before looking at which wait ended, so a result that lands together
    // with the deadline is still returned.
    if (auto finished = result())
      co_return *finished;
    if (woken.index() == 1) {
      const auto [timer_error] = std::get<1>(woken);
      // A timer wait that ended with any error is reported as operation_aborted; an expired one
      // gives timed_out.
      co_return LookupResult{timer_error ? error_code(asio::error::operation_aborted)
                                         : error_code(asio::error::timed_out),
                             {}};
    }
    if (const auto [wait_error] = std::get<0>(woken); wait_error)
      co_return LookupResult{wait_error, {}};
  }
}

} // namespace ostrel::lib
