/*
 * Reads /proc text files and directory listings, mapping ENOENT and ESRCH (the process or thread
 * has gone) to an empty result and throwing std::system_error on any other failure. proc_children
 * lists a process's threads, reads each thread's children file and parses every
 * whitespace-separated token with parse_pid. parent_from_stat splits the part of a stat line after
 * the command name with split_ws and parses its parent field the same way. Tokens that do not
 * parse are skipped, not reported.
 */
#include "process/proc_files.hpp"

#include "process/pidfd.hpp"
#include "process/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace ostrel::process {
namespace {

// ESRCH comes back from some /proc files once their task has gone.
bool vanished(int error) {
  return error == ENOENT || error == ESRCH;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i]))
      ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i]))
      ++i;
    if (i > start)
      tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

} // namespace

std::optional<std::uint32_t> parse_pid(std::string_view token) {
  if (!token.empty() && token.front() == '+')
    token.remove_prefix(1);
  // The first-character check rejects a sign, a space or an empty token before from_chars sees it;
  // a lone "+" is empty by now and fails here.
  if (token.empty() || token.front() < '0' || token.front() > '9')
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // A value past 4294967295 gives result_out_of_range, and trailing characters leave end short of
  // the token's end: "12a" yields nothing.
  if (error != std::errc() || end != token.data() + token.size())
    return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parent_from_stat(std::string_view stat) {
  // After the last ") " the state field comes first and the parent id second, so "7 (a) b) S 1
  // ..." gives fields "S", "1" and returns 1.
  const std::size_t close = stat.rfind(") ");
  if (close == std::string_view::npos)
    return std::nullopt;
  const auto fields = split_ws(stat.substr(close + 2));
  if (fields.size() < 2)
    return std::nullopt;
  return parse_pid(fields[1]);
}

std::optional<std::string> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (vanished(errno))
      return std::nullopt;
    throw_errno(errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (vanished(errno))
        return std::nullopt;
      throw_errno(errno);
    }
    if (n == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::vector<std::string>> list_proc_dir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) {
    if (vanished(errno))
      return std::nullopt;
    throw_errno(errno);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir reports both the end of the listing and an error as null, so errno is cleared first
    // to tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno == 0)
        return names;
      if (vanished(errno))
        return std::nullopt;
      throw_errno(errno);
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
}

std::vector<std::uint32_t> proc_children(std::uint32_t pid) {
  std::vector<std::uint32_t> children;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  const auto threads = list_proc_dir(task_dir);
  if (!threads)
    return children;
  for (const auto& thread : *threads) {
    // A thread that ended between the listing and this read is skipped, not treated as an error.
    const auto text = read_proc_file(task_dir + "/" + thread + "/children");
    if (!text)
      continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of(" \t\n\r\v\f");
      if (start == std::string_view::npos)
        break;
      rest.remove_prefix(start);
      // The last token may have no whitespace after it, so its end is clamped to the view's size.
      const std::size_t end = std::min(rest.find_first_of(" \t\n\r\v\f"), rest.size());
      if (const auto child = parse_pid(rest.substr(0, end)))
        children.push_back(*child);
      rest.remove_prefix(end);
    }
  }
  return children;
}

} // namespace ostrel::process
