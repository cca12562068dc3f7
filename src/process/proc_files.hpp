#pragma once
// Reading the /proc files that the descendant walk needs. A file or directory that has
// vanished (its process or thread ended) is reported as absent, not as an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::process {

// A process id token as the kernel writes it; a leading "+" is accepted. Empty when the token
// is not an unsigned 32-bit decimal number.
std::optional<std::uint32_t> parse_pid(std::string_view token);

// The parent id from a "/proc/<pid>/stat" line. The command name may itself hold ") ", so the
// fields are taken after the last one. Empty when the line is malformed.
std::optional<std::uint32_t> parent_from_stat(std::string_view stat);

// The whole file as text; empty when it does not exist. Other errors throw std::system_error.
std::optional<std::string> read_proc_file(const std::string& path);

// The names in a directory, in listing order, without "." and ".."; empty when the directory
// does not exist. Other errors throw std::system_error.
std::optional<std::vector<std::string>> list_proc_dir(const std::string& path);

// The children of every thread of a process, from /proc/<pid>/task/<tid>/children; empty when
// the process has gone. Other errors throw std::system_error.
std::vector<std::uint32_t> proc_children(std::uint32_t pid);

} // namespace ostrel::process
