/*
 * Listens to the selected task, the expanded flag and the database, and has update() decide afresh
 * after each change whether the panel should exist. The panel is created on demand and removed
 * when any of the three conditions fails.
 */
#include "presentation/widgets/time_tracking/time_section_slot.h"

#include "presentation/providers/database_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/widgets/time_tracking/time_stats_panel.h"

namespace qiv {

TimeSectionSlot::TimeSectionSlot(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container) {
  watches_.push_back(container_.listen(selectedTaskIdProvider, [this] { update(); }));
  watches_.push_back(container_.listen(timeSectionExpandedProvider, [this] { update(); }));
  watches_.push_back(container_.listen(databaseProvider, [this] { update(); }));
  update();
}

TimeSectionSlot::~TimeSectionSlot() {
  // The callbacks capture `this` and must not outlive the slot.
  for (sigc::connection& watch : watches_) watch.disconnect();
}

void TimeSectionSlot::update() {
  const std::optional<std::int64_t> task = container_.read(selectedTaskIdProvider);
  const bool wanted = task && container_.read(timeSectionExpandedProvider) && container_.read(databaseProvider);
  if (!wanted) {
    if (panel_) remove(*panel_);  // managed: destroyed with its last reference
    panel_ = nullptr;
    return;
  }
  // A change of task keeps the existing panel and only redirects it; setTaskId() ignores an
  // unchanged id.
  if (panel_) {
    panel_->setTaskId(*task);
    return;
  }
  panel_ = Gtk::make_managed<TimeStatsPanel>(container_, *task);
  pack_start(*panel_, Gtk::PACK_SHRINK);
  panel_->show();
}

}  // namespace qiv
