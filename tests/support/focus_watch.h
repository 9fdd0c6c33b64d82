// Waiting for the keyboard focus to reach an object in another process,
// from the accessibility bus's focus events (atspi_focus.py): a read of the
// tree (accessibility_tree.h) does not show every focused object, such as
// a tree view's rename field. Needs the AccessibilityBus running.
// Header-only.
#pragma once

#include <glib.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/bundle_process.h"

namespace qiv::test {

class FocusWatch {
 public:
  // Starts listening for what `pid` focuses, for at most `limit`; ready()
  // once it listens, so that a focus change caused after that is seen.
  FocusWatch(const std::filesystem::path& file, GPid pid, std::chrono::seconds limit = std::chrono::seconds(600))
      : file_(file) {
    std::filesystem::remove(file);
    watcher_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/atspi_focus.py", file.string(), std::to_string(limit.count()),
        std::to_string(pid)});
    ready_ = waitFor([&] { return !lines().empty() && lines().front() == "ready"; }, std::chrono::milliseconds(30000));
    seen_ = 1;
  }
  ~FocusWatch() {
    if (watcher_ && !watcher_->status()) {
      kill(watcher_->pid(), SIGTERM);
      watcher_->waitForExit(std::chrono::milliseconds(5000));
    }
  }
  FocusWatch(const FocusWatch&) = delete;
  FocusWatch& operator=(const FocusWatch&) = delete;

  bool ready() const { return ready_; }

  // Whether an object of `role` whose parent is of `parentRole` took the
  // focus since the last match (or the start), within `timeout`.
  bool waitForFocus(const std::string& role, const std::string& parentRole,
                    std::chrono::milliseconds timeout = kBundleTimeout) {
    const std::string wanted = role + "\t" + parentRole;
    return waitFor(
        [&] {
          const std::vector<std::string> all = lines();
          for (; seen_ < all.size(); ++seen_) {
            if (all[seen_] == wanted) {
              ++seen_;
              return true;
            }
          }
          return false;
        },
        timeout);
  }

 private:
  // The whole lines written so far (one being written is left for later).
  std::vector<std::string> lines() const {
    std::ifstream in(file_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> all;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      all.push_back(text.substr(start, end - start));
    }
    return all;
  }

  std::filesystem::path file_;
  std::unique_ptr<ChildProcess> watcher_;
  bool ready_ = false;
  std::size_t seen_ = 0;
};

}  // namespace qiv::test
