// One task's time totals: today, this month and, while that very task is
// tracked, when its running record started and a clock that advances every
// second. Shows what it is given; changes nothing.
//
// Main loop only. `container` outlives the panel.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include <cstdint>
#include <vector>

#include "core/async/scoped_connection.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class TimeStatsPanel : public Gtk::Box {
 public:
  TimeStatsPanel(ProviderContainer& container, std::int64_t taskId);
  ~TimeStatsPanel() override;

  std::int64_t taskId() const { return taskId_; }
  // Shows another task's totals; starts or stops the clock at once.
  void setTaskId(std::int64_t taskId);
  // Whether the one-second tick runs (the shown task is the tracked one).
  bool isTicking() const { return tick_.connected(); }

 private:
  void watchTimeline();
  void updateTickTimer();
  void redraw();

  ProviderContainer& container_;
  std::int64_t taskId_;
  FamilySubscription timelineWatch_;
  std::vector<sigc::connection> watches_;
  ScopedConnection tick_;

  Gtk::Spinner spinner_;
  Gtk::Grid totals_;
  Gtk::Label todayValue_;
  Gtk::Label monthValue_;
  Gtk::Box recording_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label since_;
  Gtk::Label clock_;
};

}  // namespace qiv
