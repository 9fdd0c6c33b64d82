// The record the probe library writes: one "key value" line per event,
// appended as it happens so that a test can read it while the program runs.
//   arg <escaped argument>     each entry-point argument, in order
//   bundle <directory>         the context's bundle directory
//   plugin <name>              a plug-in published before the entry ran
//   entry-map <state>          the toplevel's X map state at entry
//   entry-pixels <rgb> <rgb>   when viewable at entry: what the screen shows
//                              8 pixels in from the top-left and at the
//                              centre (hex "rrggbb")
//   entry-place <x y w h>      when viewable at entry: its root geometry
//   lock held|not-held|none    the single-instance lock the launcher handed
//                              over (QIV_INSTANCE_LOCK_FD)
//   focus view|elsewhere       whether the view has the window's focus
//   titlebar <kind>            "none", or "header <title>[ close]" for a
//                              header bar with or without a close button
//   content                    the probe added its content
//   first-draw <state>         the X map state at the content's first draw
//   screen-draw                the first draw while the toplevel is viewable
// Map states are X's: 0 unmapped, 1 unviewable, 2 viewable.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qiv::testing {

// Environment of the probe: where it writes, and how long it waits before it
// adds its content (milliseconds; 0 or unset adds it at entry).
inline constexpr const char* kProbeRecordVariable = "QIV_PROBE_RECORD";
inline constexpr const char* kProbeContentDelayVariable = "QIV_PROBE_CONTENT_DELAY_MS";

class ProbeRecord {
 public:
  explicit ProbeRecord(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Every line as (key, value), in the order written; empty if no file.
  std::vector<std::pair<std::string, std::string>> lines() const {
    std::vector<std::pair<std::string, std::string>> result;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      auto space = line.find(' ');
      if (space == std::string::npos) {
        result.emplace_back(line, "");
      } else {
        result.emplace_back(line.substr(0, space), line.substr(space + 1));
      }
    }
    return result;
  }

  // The values of every line with `key`, in order.
  std::vector<std::string> values(const std::string& key) const {
    std::vector<std::string> result;
    for (auto& [k, v] : lines()) {
      if (k == key) result.push_back(v);
    }
    return result;
  }

  // The value of the first line with `key`; nullopt if there is none.
  std::optional<std::string> first(const std::string& key) const {
    auto all = values(key);
    if (all.empty()) return std::nullopt;
    return all.front();
  }

 private:
  std::string path_;
};

}  // namespace qiv::testing
