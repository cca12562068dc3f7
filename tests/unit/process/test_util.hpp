#pragma once
// Small helpers for tests that run real processes: a scratch directory, scripts written into
// it, bounded polling and liveness checks by pidfd.

#include "process/pidfd.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace ostrel::test {

class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes an executable file.
  std::string script(const std::string& name, const std::string& text) const {
    const std::string target = file(name);
    std::ofstream(target) << text;
    ::chmod(target.c_str(), 0755);
    return target;
  }

private:
  std::filesystem::path path_;
};

inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls until the predicate holds, for at most `limit`.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits for a file holding one line (a process id written by a script) and reads it.
inline std::uint32_t read_pid_file(const std::string& path) {
  std::uint32_t pid = 0;
  eventually([&] {
    const auto text = read_file(path);
    if (!text || text->empty() || text->back() != '\n')
      return false;
    pid = static_cast<std::uint32_t>(std::stoul(*text));
    return true;
  });
  return pid;
}

// A process that may end during the test, held by pidfd so that its id cannot be reused.
class Watched {
public:
  explicit Watched(std::uint32_t pid) {
    std::error_code error;
    fd_ = process::open_pidfd(static_cast<pid_t>(pid), error);
  }
  bool opened() const { return static_cast<bool>(fd_); }
  // Gone once it has been reaped (a zombie still counts as present).
  bool gone() const { return process::send_signal(fd_.get(), 0).value() == ESRCH; }
  // Exited, reaped or not.
  bool dead(std::uint32_t pid) const {
    if (gone())
      return true;
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
      return true;
    const auto close = stat->rfind(") ");
    return close != std::string::npos && (stat->at(close + 2) == 'Z' || stat->at(close + 2) == 'X');
  }
  void kill() const { (void)process::send_signal(fd_.get(), SIGKILL); }

private:
  process::UniqueFd fd_;
};

} // namespace ostrel::test
