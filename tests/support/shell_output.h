// The standard output of a shell command line, for tests that pipe outside
// tools together. Header-only.
#pragma once

#include <cstdio>
#include <string>

namespace qiv::test {

inline std::string shellOutput(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace qiv::test
