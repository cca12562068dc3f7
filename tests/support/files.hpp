#pragma once
// Whole-file reads for tests (logs, /proc entries).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

} // namespace ostrel::test
