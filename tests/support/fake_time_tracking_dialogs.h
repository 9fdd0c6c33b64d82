// Time-tracking dialogs for tests: each opening is recorded with what it
// was given; nothing is shown. Main loop only. Header-only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "presentation/widgets/time_tracking/time_tracking_dialogs.h"

namespace qiv::test {

class FakeTimeTrackingDialogs : public TimeTrackingDialogs {
 public:
  using TimeTrackingDialogs::TimeTrackingDialogs;

  std::vector<std::string> opened;  // "timeline", "time report"
  std::optional<std::int64_t> timelineTask;
  std::optional<domain::TimeLine> timeline;

  void showTimeline(ViewContext, std::int64_t taskId, domain::TimeLine timeLine) override {
    opened.push_back("timeline");
    timelineTask = taskId;
    timeline = std::move(timeLine);
  }
  void showTimeReport(ViewContext) override { opened.push_back("time report"); }
};

}  // namespace qiv::test
