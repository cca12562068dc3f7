#pragma once
// Fixed test commands run through /bin/sh, with their standard output collected.

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace ostrel::test {

struct CommandResult {
  int exit_code = -1;
  std::string output; // standard output
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return result;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
    result.output.append(chunk, n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string command_output(const std::string& command) {
  return run_command(command).output;
}

} // namespace ostrel::test
