// Every live time record of one task as a tree of years, months and days
// with the intervals as leaves, and the buttons to add an interval by hand,
// correct a closed one (long press) and remove the selected one.
//
// The view follows the task's records in the store (taskTimelineProvider):
// whoever writes them (these buttons, the tracking toggle, a sync, an
// agent), the tree shows the new records once the commit is announced.
//
// Main loop only. `container` outlives the view. Store failures of an
// add, edit or removal are reported by spawn(); the view keeps what it
// showed.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/scrolledwindow.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "domain/entities/time_line.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class TimelineView : public Gtk::Box {
 public:
  // `timeLine` is shown until the store's records are loaded. `onChanged`
  // runs after every add, edit or removal made here, once it is written.
  // `compact` puts the buttons in a row below.
  TimelineView(ProviderContainer& container, std::int64_t taskId, domain::TimeLine timeLine,
               std::function<void()> onChanged, bool compact = false);
  ~TimelineView() override;

  // The records shown now.
  const domain::TimeLine& timeLine() const { return timeLine_; }
  std::optional<std::int64_t> selectedId() const { return selected_; }

  // The operations behind the buttons and gestures.
  [[nodiscard]] Task<void> addInterval();
  [[nodiscard]] Task<void> editInterval(domain::TimeRecord record);
  [[nodiscard]] Task<void> removeInterval();

 private:
  // Shows the records the store holds now, when they are loaded.
  void followStore();
  void rebuild();
  Gtk::Widget* buildNode(const std::string& key, const std::string& title, bool initiallyExpanded, bool bold,
                         bool today, Gtk::Widget& children);
  Gtk::Widget* buildIntervalTile(const domain::TimeRecord& record, bool showSeconds);
  void tap(std::int64_t recordId);
  void run(Task<void> (TimelineView::*operation)());

  ProviderContainer& container_;
  std::int64_t taskId_;
  domain::TimeLine timeLine_;
  std::function<void()> onChanged_;
  std::optional<std::int64_t> selected_;
  std::map<std::string, bool> expanded_;  // by node key, kept across rebuilds
  std::vector<Glib::RefPtr<Gtk::GestureLongPress>> presses_;
  std::map<std::int64_t, Gtk::Widget*> tiles_;  // the interval rows shown now
  bool suppressTap_ = false;                   // a long press ends in a release
  bool busy_ = false;  // one dialog at a time
  FamilySubscription watch_;

  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Button add_;
  Gtk::Button remove_;
  LifetimeGuard lifetime_;  // last: dies first
};

}  // namespace qiv
