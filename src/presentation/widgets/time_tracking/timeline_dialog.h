// The modal dialog "Timeline" over one task's time records. Until time
// tracking lands it shows the number of records. Main loop only.
#pragma once

#include <gtkmm/dialog.h>
#include <gtkmm/label.h>

#include <cstdint>
#include <functional>

#include "domain/entities/time_line.h"

namespace qiv {

class TimelineDialog : public Gtk::Dialog {
 public:
  // `onChange` runs after every change of an interval.
  TimelineDialog(std::int64_t taskId, TimeLine timeLine, std::function<void()> onChange);
  ~TimelineDialog() override;

  std::int64_t taskId() const { return taskId_; }

 private:
  std::int64_t taskId_;
  TimeLine timeLine_;
  std::function<void()> onChange_;
  Gtk::Label summary_;
};

}  // namespace qiv
