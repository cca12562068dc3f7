/*
 * Starts a test's child program with fork and execve, with its standard input on a pipe and its
 * standard output on a pipe or in a file, and reaps it later. The constructor builds the argument
 * and environment arrays before forking, so the child itself only calls dup2, sched_setaffinity,
 * execve and _exit. read_line gathers pipe output in buffer_ until a newline or eof_, while output
 * and wait_for re-read the output file instead. try_wait and wait set pid_ to -1 once the child is
 * reaped, so the destructor and signal then leave that pid alone.
 */
#include "support/child_process.hpp"

#include "support/files.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ostrel::test {

namespace {

// Copies the test's environment, dropping each entry whose name is in unset_env or is set by an
// entry of env, then appends env as given; so env {"A=1"} replaces an inherited "A=0" rather than
// adding a second A. An env entry without '=' is taken whole as a name, since find returns npos
// and substr then keeps all of it.
std::vector<std::string> child_environment(const ChildOptions& options) {
  // Matches the exact name followed by '=': for "PATH", "PATH=x" matches, but "PATHX=x" and a bare
  // "PATH" do not.
  auto named = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (const auto& name : options.unset_env)
      dropped = dropped || named(entry, name);
    for (const auto& set : options.env)
      dropped = dropped || named(entry, set.substr(0, set.find('=')));
    if (!dropped)
      env.push_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

int open_output(const std::string& path) {
  // O_CLOEXEC keeps this descriptor out of the exec'd program; the child keeps only the copy dup2
  // puts on 1 or 2, because dup2 does not carry the flag.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  return fd;
}

// The pointers point into the strings of `words`, so `words` must outlive them and must not
// change. The trailing nullptr ends the array, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words)
    out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options)
    : output_file_(options.output_file) {
  // A child that dies early must not take the test with it on the next write.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words = argv;
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> args = pointers(words);
  std::vector<char*> envp = pointers(env);
  int in[2];
  int out[2] = {-1, -1};
  // Both pipes are close-on-exec so the child keeps only descriptors 0 to 2. `out` stays {-1, -1}
  // when output goes to a file.
  if (::pipe2(in, O_CLOEXEC) != 0 || (!output_file_ && ::pipe2(out, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  // Emptied here, not in the child: a wait that starts at once must not read an earlier
  // run's output.
  const int out_fd = output_file_ ? open_output(*output_file_) : out[1];
  // Standard error goes to error_file if one is given, otherwise into the output file's
  // descriptor, otherwise to the test's own descriptor 2.
  const int err_fd = options.error_file ? open_output(*options.error_file)
                     : output_file_     ? out_fd
                                        : 2;
  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test may run threads.
    ::dup2(in[0], 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (options.cpu) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(*options.cpu, &set);
      // Exit status 126 tells a failed pin apart from a failed execve, which gives 127.
      if (::sched_setaffinity(0, sizeof set, &set) != 0)
        ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // The parent keeps the write end; close_stdin closing it is what gives the child end of file.
  stdin_fd_ = in[1];
  if (output_file_) {
    ::close(out_fd);
  } else {
    ::close(out[1]);
    stdout_fd_ = out[0];
  }
  if (options.error_file)
    ::close(err_fd);
}

// Kills and reaps only a child that try_wait or wait has not already reaped; those set pid_ to -1.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_stdin();
  if (stdout_fd_ >= 0)
    ::close(stdout_fd_);
}

// Returns buffered lines first, then polls with whatever time is left. EINTR loops again with a
// new remainder. After eof_, complete lines still buffered are returned, but a last partial line
// without a newline never is.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (eof_ || stdout_fd_ < 0)
      return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd fd{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR)
      return std::nullopt;
    if (ready <= 0)
      continue;
    // 64 KiB per read; anything past the first line stays in buffer_ for later calls.
    char chunk[65536];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0)
      eof_ = true;
    else
      buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Loops over partial writes and gives up silently when write fails. With SIGPIPE ignored, writing
// to a child that has exited gives an error instead of a signal.
void ChildProcess::write_line(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(stdin_fd_, data.data() + written, data.size() - written);
    if (n <= 0)
      return;
    written += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0)
    ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// Empty when the child's output goes to a pipe instead of a file.
std::string ChildProcess::output() const {
  return output_file_ ? read_file(*output_file_) : std::string();
}

// Re-reads the whole file every 20 ms and searches it with the regex. With a group, "port (\\d+)"
// against "port 8080" returns "8080".
std::string ChildProcess::wait_for(const std::string& pattern,
                                   std::chrono::milliseconds limit) const {
  const std::regex re(pattern);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = output();
    std::smatch m;
    if (std::regex_search(text, m, re))
      return m.size() > 1 ? m[1].str() : m[0].str();
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no \"" << pattern << "\" in:\n" << output();
  return "";
}

// Polls waitpid with WNOHANG every 10 ms. A child killed by SIGTERM gives 128 + 15 = 143. Once the
// child is reaped, later calls return nothing at once.
std::optional<int> ChildProcess::try_wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Also returns -1 when the child was already reaped by an earlier call.
int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (auto status = try_wait(limit))
    return *status;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return -1;
}

// Does nothing once the child has been reaped, so a reused pid is never signalled.
void ChildProcess::signal(int signal) const {
  if (pid_ > 0)
    ::kill(pid_, signal);
}

} // namespace ostrel::test
