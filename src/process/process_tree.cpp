#include "process/process_tree.hpp"

#include "lib/error.hpp"
#include "process/child_process.hpp"
#include "process/pidfd.hpp"
#include "process/proc_files.hpp"

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <limits>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace ostrel::process {
namespace {

// A process found by the walk. `pidfd` is empty only for the root and for a child of the
// node itself taken without one: such a child cannot be reaped by anyone else, so its id
// stays its own until the node reaps it.
struct Found {
  std::uint32_t pid;
  std::shared_ptr<const UniqueFd> pidfd;
};

std::string proc_path(std::uint32_t pid) {
  return "/proc/" + std::to_string(pid);
}

bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// Descriptors a walk leaves free for everything else the node does meanwhile.
constexpr int WALK_DESCRIPTOR_RESERVE = 32;

// The lowest descriptor number the walk does not take for a pidfd.
int walk_descriptor_ceiling() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
      files.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  return std::max(0, static_cast<int>(files.rlim_cur) - WALK_DESCRIPTOR_RESERVE);
}

// Thrown when the walk has no descriptor left; it then signals what it has found so far.
struct WalkCut {};

[[noreturn]] void rethrow_walk_error(const std::system_error& error) {
  if (out_of_descriptors(error.code().value()))
    throw WalkCut{};
  throw;
}

std::optional<std::string> read_walk_file(const std::string& path) {
  try {
    return read_proc_file(path);
  } catch (const std::system_error& error) {
    rethrow_walk_error(error);
  }
}

// The candidate when it is a living child of `parent`, else nothing.
std::optional<Found> confirm_child(std::uint32_t candidate, const Found& parent, std::uint32_t self,
                                   int ceiling) {
  std::error_code error;
  UniqueFd fd = open_pidfd(static_cast<pid_t>(candidate), error);
  if (!error && fd.get() >= ceiling) {
    fd = UniqueFd();
    error = std::make_error_code(std::errc::too_many_files_open);
  }
  if (error) {
    if (error.value() == ESRCH)
      return std::nullopt;
    if (!out_of_descriptors(error.value()))
      throw std::system_error(error);
    if (parent.pid != self)
      throw WalkCut{}; // taken in a later pass, once its parent is gone and it is the node's
  }
  const auto stat = read_walk_file(proc_path(candidate) + "/stat");
  if (!stat || parent_from_stat(*stat) != parent.pid)
    return std::nullopt;
  // The parent id in the status line is only meaningful while that parent still lives.
  if (parent.pidfd != nullptr) {
    if (const auto sent = send_signal(parent.pidfd->get(), 0)) {
      if (sent.value() == ESRCH)
        return std::nullopt;
      throw std::system_error(sent);
    }
  }
  if (!fd)
    return Found{candidate, nullptr};
  return Found{candidate, std::make_shared<const UniqueFd>(std::move(fd))};
}

std::error_code signal_found(const Found& target, int signal_number) {
  if (target.pidfd != nullptr)
    return send_signal(target.pidfd->get(), signal_number);
  if (::kill(static_cast<pid_t>(target.pid), signal_number) != 0)
    return std::error_code(errno, std::system_category());
  return {};
}

} // namespace

void adopt_server_descendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    throw_errno(errno);
  std::error_code error;
  const UniqueFd self = open_pidfd(::getpid(), error);
  if (error)
    throw std::system_error(error);
  if (const auto sent = send_signal(self.get(), 0); sent && sent.value() != ESRCH)
    throw std::system_error(sent);
}

ProcessTree::ProcessTree(std::uint32_t pid) : pid_(pid) {
  int flag = 0;
  (void)::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0);
  std::error_code error;
  UniqueFd fd = open_pidfd(static_cast<pid_t>(pid), error);
  if (error)
    throw std::system_error(error);
  pidfd_ = std::make_shared<const UniqueFd>(std::move(fd));
  subreaper_ = flag != 0;
}

ProcessTree::~ProcessTree() {
  if (!pidfd_)
    return; // moved from
  try {
    (void)signal(SIGKILL);
  } catch (...) {
  }
}

bool ProcessTree::signal(int signal_number) const {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t root = subreaper_ ? self : pid_;
  std::vector<Found> stack{Found{root, subreaper_ ? nullptr : pidfd_}};
  std::unordered_set<std::uint32_t> met{root};
  std::vector<Found> targets;
  bool cut = false;
  const int ceiling = walk_descriptor_ceiling();

  try {
    while (!stack.empty()) {
      const Found parent = std::move(stack.back());
      stack.pop_back();
      std::vector<std::uint32_t> children;
      try {
        children = proc_children(parent.pid);
      } catch (const std::system_error& error) {
        rethrow_walk_error(error);
      }
      for (const auto child : children) {
        if (!met.insert(child).second)
          continue;
        auto found = confirm_child(child, parent, self, ceiling);
        if (!found)
          continue;
        stack.push_back(*found);
        targets.push_back(std::move(*found));
      }
    }
  } catch (const WalkCut&) {
    // Out of descriptors: what was found is signalled now and the rest in the next pass,
    // which the caller makes because the pass reports that something was found.
    cut = true;
  }
  stack.clear();

  for (auto target = targets.rbegin(); target != targets.rend(); ++target) {
    if (const auto sent = signal_found(*target, signal_number); sent && sent.value() != ESRCH)
      throw std::system_error(sent);
    // An adopted orphan that has already died is reaped here; the server itself never is,
    // its own handle waits for it.
    if (subreaper_ && target->pid != pid_)
      (void)::waitpid(static_cast<pid_t>(target->pid), nullptr, WNOHANG);
    target->pidfd.reset();
  }
  return cut || !targets.empty();
}

boost::asio::awaitable<void> reap_adopted_orphans() {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set children(executor);
  boost::system::error_code error;
  children.add(SIGCHLD, error);
  if (!error) {
    // Asio installs its handler without SA_RESTART: an orphan's exit must not interrupt
    // another thread's blocking call, and a stopped child is no news.
    struct sigaction installed {};
    if (::sigaction(SIGCHLD, nullptr, &installed) == 0) {
      installed.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
      (void)::sigaction(SIGCHLD, &installed, nullptr);
    }
  }
  for (;;) {
    try {
      reap_adopted_children();
    } catch (const std::system_error&) {
      // /proc could not be read this time; the next SIGCHLD tries again.
    }
    if (error) {
      // Without the signal the orphans wait for the tree's passes, as before.
      asio::steady_timer never(executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    co_await children.async_wait(asio::use_awaitable);
  }
}

boost::asio::awaitable<void> reap_server_descendants(const ProcessTree& tree) {
  const auto deadline = std::chrono::steady_clock::now() + DESCENDANT_EXIT_TIMEOUT;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (tree.signal(SIGKILL)) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw lib::Error("server descendants did not exit; refusing to restart alongside them");
    timer.expires_after(DESCENDANT_POLL_INTERVAL);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

} // namespace ostrel::process
