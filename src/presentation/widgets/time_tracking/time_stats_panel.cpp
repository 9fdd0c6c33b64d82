/*
 * Builds a spinner, a grid of totals and a recording row once, then only refills, shows or hides
 * them. Changes of tracking, settings or timeline and the one-second tick all end in redraw(),
 * which reads the providers anew instead of keeping a copy of their data. A change of the shown or
 * the tracked task also goes through updateTickTimer(), since the tick runs only while the two are
 * the same.
 */
#include "presentation/widgets/time_tracking/time_stats_panel.h"

#include <glibmm/main.h>

#include <chrono>

#include "core/async/timer_source.h"
#include "core/utils/duration_formatter.h"
#include "core/utils/instant.h"
#include "core/utils/qiv_date_utils.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/time_tracking/time_tracking_styles.h"

namespace qiv {

namespace {

constexpr int kLabelColumnWidth = 100;

Gtk::Label* makeLabel(const char* text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  // The fixed width lines up the value column; -1 leaves the height to the label.
  label->set_size_request(kLabelColumnWidth, -1);
  label->set_xalign(0);
  return label;
}

}  // namespace

TimeStatsPanel::TimeStatsPanel(ProviderContainer& container, std::int64_t taskId)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), container_(container), taskId_(taskId) {
  installTimeTrackingStyles();
  get_style_context()->add_class("qiv-time-stats");
  spinner_.set_size_request(16, 16);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(spinner_, Gtk::PACK_SHRINK);

  totals_.set_row_spacing(4);
  totals_.attach(*makeLabel("Today:"), 0, 0);
  totals_.attach(*makeLabel("This month:"), 0, 1);
  for (Gtk::Label* value : {&todayValue_, &monthValue_}) {
    value->set_xalign(0);
    value->get_style_context()->add_class("qiv-tabular");
  }
  totals_.attach(todayValue_, 1, 0);
  totals_.attach(monthValue_, 1, 1);
  pack_start(totals_, Gtk::PACK_SHRINK);

  auto* dot = Gtk::make_managed<Gtk::Label>("\u25CF");
  dot->get_style_context()->add_class("qiv-recording-dot");
  recording_.get_style_context()->add_class("qiv-recording-box");
  recording_.pack_start(*dot, Gtk::PACK_SHRINK);
  since_.get_style_context()->add_class("qiv-tabular");
  recording_.pack_start(since_, Gtk::PACK_SHRINK);
  clock_.get_style_context()->add_class("qiv-tabular");
  clock_.get_style_context()->add_class("qiv-time-bold");
  recording_.pack_end(clock_, Gtk::PACK_SHRINK);
  pack_start(recording_, Gtk::PACK_SHRINK);
  show_all();
  // Set after show_all(), which would otherwise skip these three and their children. From now on a
  // show_all() on a parent cannot reveal a part that redraw() has hidden.
  recording_.set_no_show_all(true);
  totals_.set_no_show_all(true);
  spinner_.set_no_show_all(true);

  watches_.push_back(container_.listen(activeTrackingProvider, [this] {
    updateTickTimer();
    redraw();
  }));
  watches_.push_back(container_.listen(settingsProvider, [this] { redraw(); }));
  watchTimeline();
  updateTickTimer();
  redraw();
}

TimeStatsPanel::~TimeStatsPanel() {
  // The timer and the listeners capture `this`, so they are stopped before the widgets go.
  tick_.disconnect();
  for (sigc::connection& watch : watches_) watch.disconnect();
}

void TimeStatsPanel::setTaskId(std::int64_t taskId) {
  if (taskId == taskId_) return;
  taskId_ = taskId;
  watchTimeline();
  updateTickTimer();
  redraw();
}

void TimeStatsPanel::watchTimeline() {
  // Bound to the id passed here, so it has to run again after every change of taskId_.
  timelineWatch_ = container_.watch(taskTimelineProvider, taskId_, [this] { redraw(); });
}

void TimeStatsPanel::updateTickTimer() {
  // Stopping first means repeated calls never leave two timers running, and the tick ends when
  // tracking moves to another task or stops.
  tick_.disconnect();
  if (container_.read(activeTrackingProvider).taskId != taskId_) return;
  tick_ = startTimer(std::chrono::milliseconds(1000), [this] {
    redraw();
    return true;
  });
}

void TimeStatsPanel::redraw() {
  const AsyncValue<domain::TimeLine> line = container_.read(taskTimelineProvider, taskId_);
  // Without a value the recording row is hidden too, even if this task is being tracked; a later
  // redraw brings it back.
  if (!line.hasValue()) {
    spinner_.show();
    spinner_.start();
    totals_.hide();
    recording_.hide();
    return;
  }
  spinner_.stop();
  spinner_.hide();
  totals_.show();
  const bool showSeconds = container_.read(settingsProvider).settings()->showSeconds;
  // One reading of the time serves both totals and the running clock, so they agree. Nothing is
  // counted up from tick to tick, so a late tick adds no lasting error.
  const Instant now = instantNow();
  todayValue_.set_text(DurationFormatter::formatHMS(line.value().today(now), showSeconds));
  monthValue_.set_text(DurationFormatter::formatHMS(line.value().thisMonth(now), showSeconds));

  const std::optional<Instant> start = container_.read(activeTrackingProvider).start;
  // Both are needed: a matching task without a start time leaves the row hidden.
  if (container_.read(activeTrackingProvider).taskId == taskId_ && start) {
    since_.set_text("Recording since " + LocalDateTime::fromInstant(*start).timeText(false));
    // Seconds are shown here whatever showSeconds says, or the clock would seem to stand still.
    // Started at 10:00:00 and drawn at 10:01:05, it formats 65 seconds.
    clock_.set_text(DurationFormatter::formatHMS(now - *start, true));
    recording_.show();
  } else {
    recording_.hide();
  }
}

}  // namespace qiv
