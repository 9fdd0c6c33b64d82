// A helper program started to be killed at a point it reports on its
// standard output: for tests of what a crash in the middle of a write
// leaves in a file. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace qiv::test {

class HelperToKill {
 public:
  // Starts `program` with `arguments`, its standard output read through a
  // pipe.
  HelperToKill(const std::string& program, const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe(out) != 0) {
      ADD_FAILURE() << "no pipe for " << program;
      return;
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
    if (child_ < 0) ADD_FAILURE() << "could not start " << program;
  }
  HelperToKill(const HelperToKill&) = delete;
  HelperToKill& operator=(const HelperToKill&) = delete;
  ~HelperToKill() {
    kill();
    if (output_ >= 0) ::close(output_);
  }

  // Reads its standard output until what was read holds `marker` or the
  // output ends; answers everything read so far.
  std::string readUntil(std::string_view marker) {
    char c;
    while (read_.find(marker) == std::string::npos && output_ >= 0 && ::read(output_, &c, 1) == 1) read_ += c;
    return read_;
  }

  // Kills it (SIGKILL) and waits for it; answers whether that signal ended
  // it (false when it had ended by itself).
  bool kill() {
    if (child_ <= 0) return false;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = 0;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t child_ = 0;
  int output_ = -1;
  std::string read_;
};

}  // namespace qiv::test
