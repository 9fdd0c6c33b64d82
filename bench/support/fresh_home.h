// A HOME of a benchmark's own, under the temporary folder. Header-only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qiv::bench {

// A HOME of the benchmark's own, removed at the end.
class FreshHome {
 public:
  explicit FreshHome(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~FreshHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace qiv::bench
