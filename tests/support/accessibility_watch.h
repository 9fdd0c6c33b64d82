// Recording every text other processes put on the screen, from the
// accessibility bus's events (atspi_watch.py): it catches a text shown for
// a few milliseconds, which a read of the tree (accessibility_tree.h)
// misses. Needs the AccessibilityBus running. Header-only.
#pragma once

#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bundle_process.h"

namespace qiv::test {

class AccessibilityWatch {
 public:
  // Starts recording what `pids` show, for at most `limit`; ready() once
  // the watcher listens.
  AccessibilityWatch(const std::filesystem::path& file, const std::vector<GPid>& pids,
                     std::chrono::seconds limit = std::chrono::seconds(600))
      : file_(file) {
    std::vector<std::string> command{"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/atspi_watch.py", file.string(),
                                     std::to_string(limit.count())};
    for (GPid pid : pids) command.push_back(std::to_string(pid));
    std::filesystem::remove(file);
    watcher_ = std::make_unique<ChildProcess>(command);
    ready_ = waitFor(
        [&] {
          std::ifstream in(file_);
          std::string first;
          return std::getline(in, first) && first == "ready";
        },
        std::chrono::milliseconds(10000));
  }
  ~AccessibilityWatch() { stop(); }
  AccessibilityWatch(const AccessibilityWatch&) = delete;
  AccessibilityWatch& operator=(const AccessibilityWatch&) = delete;

  bool ready() const { return ready_; }

  // Every text each process showed, in the order shown, so far.
  std::map<GPid, std::vector<std::string>> seen() const {
    std::map<GPid, std::vector<std::string>> texts;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      const std::size_t tab = line.find('\t');
      GPid pid = 0;
      if (tab == std::string::npos || std::from_chars(line.data(), line.data() + tab, pid).ptr != line.data() + tab) {
        continue;
      }
      texts[pid].push_back(line.substr(tab + 1));
    }
    return texts;
  }

  std::vector<std::string> seen(GPid pid) const {
    std::map<GPid, std::vector<std::string>> all = seen();
    return all[pid];
  }

  // Whether `pid` has shown exactly `text` so far.
  bool showed(GPid pid, const std::string& text) const {
    const std::vector<std::string> texts = seen(pid);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  // Ends the recording; what was recorded stays readable.
  void stop() {
    if (!watcher_ || watcher_->status()) return;
    kill(watcher_->pid(), SIGTERM);
    watcher_->waitForExit(std::chrono::milliseconds(5000));
  }

 private:
  std::filesystem::path file_;
  std::unique_ptr<ChildProcess> watcher_;
  bool ready_ = false;
};

}  // namespace qiv::test
