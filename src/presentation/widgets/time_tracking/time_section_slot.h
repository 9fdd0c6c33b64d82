// Where the wide layout shows the selected task's time: a TimeStatsPanel
// below the note editor while the time section is expanded (the status
// bar's time chip toggles it) and a task is selected; empty otherwise.
//
// Main loop only. `container` outlives the slot.
#pragma once

#include <gtkmm/box.h>

#include <vector>

#include "presentation/providers/provider_container.h"

namespace qiv {

class TimeStatsPanel;

class TimeSectionSlot : public Gtk::Box {
 public:
  explicit TimeSectionSlot(ProviderContainer& container);
  ~TimeSectionSlot() override;

  // The panel shown now, or null.
  TimeStatsPanel* panel() const { return panel_; }

 private:
  void update();

  ProviderContainer& container_;
  std::vector<sigc::connection> watches_;
  TimeStatsPanel* panel_ = nullptr;  // managed child
};

}  // namespace qiv
