#include "process/child_process.hpp"

#include "process/kernel_sigaction.hpp"
#include "process/pidfd.hpp"
#include "process/proc_files.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

extern char** environ;

namespace ostrel::process {
namespace {

// The children this module started; everything else that becomes the node's child was
// adopted. Never destroyed: a handle may outlive static destruction.
struct Spawned {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};

Spawned& spawned() {
  static auto* registry = new Spawned;
  return *registry;
}

void forget_spawned(pid_t pid) {
  std::lock_guard lock(spawned().mutex);
  spawned().pids.erase(pid);
}

std::optional<rlimit> started_files_limit;
std::once_flag raised_files_limit;

const rlimit* started_descriptor_limit() {
  return started_files_limit ? &*started_files_limit : nullptr;
}

std::vector<std::string> child_environment(const Environment& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& pair : extra)
      replaced = replaced || pair.first == name;
    if (!replaced)
      entries.emplace_back(text);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    // A later pair of the same name wins, as setting them in order would.
    bool later = false;
    for (std::size_t j = i + 1; j < extra.size(); ++j)
      later = later || extra[j].first == extra[i].first;
    if (!later)
      entries.push_back(extra[i].first + "=" + extra[i].second);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> result;
  result.reserve(words.size() + 1);
  for (auto& word : words)
    result.push_back(word.data());
  result.push_back(nullptr);
  return result;
}

// The places to try for `program`, made before fork: the child may not allocate. A name
// without a slash is looked for on the node's PATH (an empty entry is the current directory).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.empty())
    return {};
  if (program.find('/') != std::string::npos)
    return {program};
  const char* path = std::getenv("PATH");
  const std::string_view entries = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    const std::string_view dir = entries.substr(start, end - start);
    candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (end == entries.size())
      break;
    start = end + 1;
  }
  return candidates;
}

struct ExecPlan {
  char* const* candidates; // null-terminated
  char* const* argv;
  char* const* envp;
  pid_t parent;
  const rlimit* files; // the descriptor limit to give the child, when the node raised its own
  int report;
  int max_fd;
};

// Between fork and exec: async-signal-safe calls only. Reports a failure through the pipe.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  ::setpgid(0, 0);
  // The server must not outlive the node, however the node ends. The signal follows the
  // forking thread, which is one of the node's runtime threads: they live as long as it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != plan.parent)
    ::_exit(127); // the node died before the signal was armed
  // Handlers are reset by exec anyway; what must go are inherited "ignore" settings (the
  // node ignores SIGPIPE, and whoever started the node may have ignored anything, the C
  // library's two internal signals included).
  const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig)
    kernel_sigaction(sig, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = 0;
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0)
    error = errno;
  else if (null_fd != 0) {
    if (::dup2(null_fd, 0) < 0)
      error = errno;
    ::close(null_fd);
  }
  if (error == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= plan.max_fd; ++fd)
      if (fd != plan.report)
        ::close(fd);
  }
  if (error == 0 && plan.files != nullptr)
    ::setrlimit(RLIMIT_NOFILE, plan.files);
  if (error == 0) {
    // The search of execvp, without its fallback of running a file that is no program
    // (ENOEXEC) through the shell.
    error = ENOENT;
    bool denied = false;
    bool final = false;
    for (char* const* candidate = plan.candidates; *candidate != nullptr && !final; ++candidate) {
      ::execve(*candidate, plan.argv, plan.envp);
      error = errno;
      denied = denied || error == EACCES;
      final = error != EACCES && error != ENOENT && error != ENOTDIR && error != ESTALE &&
              error != ENODEV && error != ETIMEDOUT;
    }
    if (!final && denied)
      error = EACCES;
  }
  while (::write(plan.report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

} // namespace

ChildProcess ChildProcess::spawn(const boost::asio::any_io_executor& executor,
                                 const std::vector<std::string>& command,
                                 const Environment& extra) {
  if (command.empty())
    throw_errno(EINVAL);
  std::vector<std::string> args = command;
  std::vector<std::string> env = child_environment(extra);
  std::vector<std::string> programs = exec_candidates(command.front());
  auto argv = pointers(args);
  auto envp = pointers(env);
  auto candidates = pointers(programs);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const int max_fd = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 65536
                         ? 65536
                         : static_cast<int>(files.rlim_cur);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw_errno(errno);
  UniqueFd read_end(report[0]), write_end(report[1]);

  // No handler of the node may run in the child before its dispositions are reset.
  sigset_t all, previous;
  ::sigfillset(&all);
  const ExecPlan plan{candidates.data(),          argv.data(),     envp.data(), ::getpid(),
                      started_descriptor_limit(), write_end.get(), max_fd};
  std::unique_lock registry(spawned().mutex); // until the child is known as ours
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0)
    exec_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0)
    throw_errno(fork_error);
  spawned().pids.insert(pid);
  registry.unlock();
  write_end = UniqueFd();

  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(read_end.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    forget_spawned(pid);
    throw_errno(exec_error);
  }

  std::error_code error;
  UniqueFd fd = open_pidfd(pid, error);
  if (error) {
    // Still our unreaped child, so the id cannot have been reused.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    forget_spawned(pid);
    throw std::system_error(error);
  }
  return ChildProcess(boost::asio::posix::stream_descriptor(executor, fd.release()),
                      static_cast<std::uint32_t>(pid));
}

void raise_descriptor_limit() {
  std::call_once(raised_files_limit, [] {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max)
      return;
    const rlimit raised{files.rlim_max, files.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      started_files_limit = files;
  });
}

void reap_adopted_children() {
  std::lock_guard lock(spawned().mutex);
  for (const auto child : proc_children(static_cast<std::uint32_t>(::getpid()))) {
    if (spawned().pids.count(static_cast<pid_t>(child)) != 0)
      continue;
    siginfo_t info{};
    (void)::waitid(P_PID, child, &info, WEXITED | WNOHANG);
  }
}

ChildProcess::ChildProcess(boost::asio::posix::stream_descriptor pidfd, std::uint32_t pid)
    : pidfd_(std::move(pidfd)), pid_(pid) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pidfd_(std::move(other.pidfd_)), pid_(std::exchange(other.pid_, std::nullopt)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (!pid_)
    return;
  (void)send_signal(pidfd_.native_handle(), SIGKILL);
  // Bounded: a child stuck in the kernel must not hang the node here.
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      if (try_wait())
        return;
    } catch (...) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal(int signal_number) {
  if (!pid_)
    return;
  if (const auto error = send_signal(pidfd_.native_handle(), signal_number);
      error && error.value() != ESRCH)
    throw std::system_error(error);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_)
    return status_;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED | WNOHANG) == 0)
      break;
    if (errno != EINTR)
      throw_errno(errno);
  }
  if (info.si_pid == 0)
    return std::nullopt;
  if (info.si_code == CLD_EXITED)
    status_ = ExitStatus{ExitStatus::Kind::Exited, info.si_status, false};
  else
    status_ = ExitStatus{ExitStatus::Kind::Signaled, info.si_status, info.si_code == CLD_DUMPED};
  forget_spawned(static_cast<pid_t>(*pid_));
  pid_.reset();
  return status_;
}

boost::asio::awaitable<ExitStatus> ChildProcess::wait() {
  for (;;) {
    if (auto status = try_wait())
      co_return *status;
    co_await pidfd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               boost::asio::use_awaitable);
  }
}

} // namespace ostrel::process
