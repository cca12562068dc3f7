#include "process/process_tree.hpp"

#include "lib/error.hpp"
#include "process/pidfd.hpp"
#include "process/proc_files.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace ostrel::process {
namespace {

struct Found {
  std::uint32_t pid;
  std::shared_ptr<const UniqueFd> pidfd;
};

std::string proc_path(std::uint32_t pid) {
  return "/proc/" + std::to_string(pid);
}

// The candidate's pidfd when it is a living child of `parent`, else nothing.
std::shared_ptr<const UniqueFd> confirm_child(std::uint32_t candidate, std::uint32_t parent,
                                              const UniqueFd* parent_fd) {
  std::error_code error;
  UniqueFd fd = open_pidfd(static_cast<pid_t>(candidate), error);
  if (error) {
    if (error.value() == ESRCH)
      return nullptr;
    throw std::system_error(error);
  }
  const auto stat = read_proc_file(proc_path(candidate) + "/stat");
  if (!stat || parent_from_stat(*stat) != parent)
    return nullptr;
  // The parent id in the status line is only meaningful while that parent still lives.
  if (parent_fd != nullptr) {
    if (const auto sent = send_signal(parent_fd->get(), 0)) {
      if (sent.value() == ESRCH)
        return nullptr;
      throw std::system_error(sent);
    }
  }
  return std::make_shared<const UniqueFd>(std::move(fd));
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
  const std::uint32_t root = subreaper_ ? static_cast<std::uint32_t>(::getpid()) : pid_;
  std::vector<Found> stack{Found{root, subreaper_ ? nullptr : pidfd_}};
  std::unordered_set<std::uint32_t> met{root};
  std::vector<Found> targets;

  while (!stack.empty()) {
    const Found parent = std::move(stack.back());
    stack.pop_back();
    const std::string task_dir = proc_path(parent.pid) + "/task";
    const auto threads = list_proc_dir(task_dir);
    if (!threads)
      continue;
    for (const auto& thread : *threads) {
      const auto children = read_proc_file(task_dir + "/" + thread + "/children");
      if (!children)
        continue;
      std::string_view rest = *children;
      while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t\n\r\v\f");
        if (start == std::string_view::npos)
          break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \t\n\r\v\f"), rest.size());
        const auto child = parse_pid(rest.substr(0, end));
        rest.remove_prefix(end);
        if (!child || !met.insert(*child).second)
          continue;
        auto fd = confirm_child(*child, parent.pid, parent.pidfd.get());
        if (!fd)
          continue;
        stack.push_back(Found{*child, fd});
        targets.push_back(Found{*child, std::move(fd)});
      }
    }
  }

  for (auto target = targets.rbegin(); target != targets.rend(); ++target) {
    if (const auto sent = send_signal(target->pidfd->get(), signal_number);
        sent && sent.value() != ESRCH)
      throw std::system_error(sent);
    // An adopted orphan that has already died is reaped here; the server itself never is,
    // its own handle waits for it.
    if (subreaper_ && target->pid != pid_)
      (void)::waitpid(static_cast<pid_t>(target->pid), nullptr, WNOHANG);
    target->pidfd.reset();
  }
  return !targets.empty();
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
