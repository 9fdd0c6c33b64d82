// The time-tracking widgets in a real window, driven by pointer clicks:
// the stats panel's running clock, the timeline with its interval dialog,
// and the time report dialog with save and copy.
#include <gtest/gtest.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/expander.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/textview.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/async/spawn.h"
#include "core/utils/duration_formatter.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/database/time_record_mapping.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/widgets/command_dialogs.h"
#include "presentation/widgets/dialogs/time_interval_dialog.h"
#include "presentation/widgets/dialogs/time_report_dialog.h"
#include "presentation/widgets/dialogs/timeline_dialog.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/time_tracking/time_stats_panel.h"
#include "presentation/widgets/time_tracking/timeline_view.h"
#include "presentation/widgets/time_tracking/toggle_tracking.h"
#include "support/fake_command_dialogs.h"
#include "support/root_window_test.h"
#include "support/temp_store.h"
#include "support/zone_override.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kShots = QIV_SCREENSHOT_DIR;

// Each test gets its own store with one task, and a provider container whose database, preferences
// and command dialogs point at the fixture's objects. Records written through db() and tracking
// toggled through the container therefore land in the same store, which lets a test compare what a
// widget shows with what was written.
class TimeTrackingWindowTest : public test::RootWindowTest {
 protected:
  // The preferences file and the overrides are put in place before loadSettings, so that the
  // settings and later the widgets are read through them. The task tree controller is overridden
  // with a null pointer: these tests run without a tree.
  void SetUp() override {
    test::RootWindowTest::SetUp();
    dir_ = test::testScratchFolder();
    test::usePreferencesFile(container_, dir_ / "preferences.json");
    container_.overrideWith(databaseProvider, &store_.db());
    container_.overrideWith(taskTreeControllerProvider, std::shared_ptr<TaskTreeController>());
    container_.overrideWith(commandDialogsProvider, std::shared_ptr<CommandDialogs>(dialogs_));
    ASSERT_TRUE(test::loadSettings(container_));
    task_ = db().createTask({.title = "Write report", .worldId = generateUuidV4()});
  }
  // Dialogs close first, then the content leaves the window before it is destroyed, and the base
  // class tears down last because window_ is still needed until then.
  void TearDown() override {
    test::closeDialogs();
    if (content_) window_->remove();
    content_.reset();
    test::RootWindowTest::TearDown();
  }

  QivDatabase& db() { return store_.db(); }
  // A Gtk::Window holds one child, so the old content is removed before the assignment destroys
  // it. Waiting for the drawing matters because the clicks that follow aim at positions on the
  // screen.
  void place(std::unique_ptr<Gtk::Widget> widget) {
    if (content_) window_->remove();
    content_ = std::move(widget);
    window_->add(*content_);
    window_->show_all();
    EXPECT_TRUE(test::waitUntilDrawn(*content_));
  }
  // Only mapped dialogs count, so one that still exists but has been hidden is treated as closed.
  // The tests rely on this when they wait for nullptr after pressing a button.
  static Gtk::Dialog* dialogTitled(const std::string& title) {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
      if (dialog && dialog->get_mapped() && dialog->get_title() == title) return dialog;
    }
    return nullptr;
  }
  // The condition stores each lookup in `found`, so a timeout leaves it null; callers have to
  // check the result before using it.
  static Gtk::Dialog* waitForDialog(const std::string& title) {
    Gtk::Dialog* found = nullptr;
    test::waitFor([&] { return (found = dialogTitled(title)) != nullptr; });
    return found;
  }
  // Hands over a finder and not a widget, so the button is looked up at the time of the click and
  // no pointer is kept from before a rebuild.
  static bool clickButton(Gtk::Widget& root, const std::string& label) {
    return test::clickFound([&]() -> Gtk::Widget* { return test::findButton(root, label); });
  }
  static bool labelShown(Gtk::Widget& root, const std::string& text) {
    return test::findLabel(root, text) != nullptr;
  }
  // An empty string stands both for a window without a message bar and for a bar that is not
  // shown, so waiting for a text needs no null check.
  std::string messageText(Gtk::Window& window) {
    MessageBar* bar = MessageBar::forWindow(window);
    return bar && bar->shown() ? bar->text() : std::string();
  }
  // Without an end the record is stored as still running. The write goes straight to the store and
  // calls no widget, so a view that shows the record must have noticed it by itself.
  void addRecord(Instant start, std::optional<Instant> end) {
    db().createTimeRecord({.taskId = task_,
                           .startTime = QivDatabase::formatIsoMillis(start),
                           .worldId = generateUuidV4(),
                           .endTime = end ? std::optional(QivDatabase::formatIsoMillis(*end)) : std::nullopt});
  }
  // The system clock may tick finer than a microsecond, and such a conversion loses digits, so it
  // has to be an explicit cast.
  static Instant now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

  // Records put minutes before now stay on today, in this month and year,
  // at any hour the test runs (a test started at 00:05 put them on the day
  // before).
  test::ZoneOverride zone_{test::zoneWhereItIsNoonNow().c_str()};
  // zone_ is declared before these members, so it is built before the store and the container and
  // destroyed after them.
  fs::path dir_;
  test::TempStore store_;
  // Declared after store_, and so destroyed before it: the container holds a pointer to the
  // store's database.
  ProviderContainer container_;
  // Shared with the container, so a test can queue the path that the next file picker returns and
  // read the titles it was asked with.
  std::shared_ptr<test::FakeCommandDialogs> dialogs_ = std::make_shared<test::FakeCommandDialogs>();
  std::unique_ptr<Gtk::Widget> content_;
  // Set in SetUp from the created row; the tests pass it on as the tracked or displayed task.
  std::int64_t task_ = 0;
};

TEST_F(TimeTrackingWindowTest, TheStatsPanelShowsTotalsAndARunningClockOnlyWhileItsTaskIsTracked) {
  addRecord(now() - 2h, now() - 1h);  // an hour today (or, just after midnight, yesterday)
  auto panel = std::make_unique<TimeStatsPanel>(container_, task_);
  TimeStatsPanel& shown = *panel;
  place(std::move(panel));
  ASSERT_TRUE(test::waitFor([&] { return labelShown(shown, "Today:"); }));
  EXPECT_FALSE(shown.isTicking());
  EXPECT_EQ(test::findWidget<Gtk::Label>(shown, [](Gtk::Label& l) { return l.get_text().find("Recording") == 0; }),
            nullptr);

  // The first toggle starts tracking. isTicking is checked without waiting, so the panel must have
  // reacted by the time the toggle's task has finished; only the labels are given time to appear.
  test::runTask(toggleTracking(container_, task_));
  EXPECT_TRUE(shown.isTicking());
  ASSERT_TRUE(test::waitFor([&] {
    return test::findWidget<Gtk::Label>(shown, [](Gtk::Label& l) { return l.get_text().find("Recording since ") == 0; });
  }));
  // The clock is recognised by its shape: eight characters starting with "00:00:", such as
  // "00:00:03". That matches only during the first minute of tracking, which is why it is looked
  // up right after the start.
  Gtk::Label* clock = test::findWidget<Gtk::Label>(shown, [](Gtk::Label& l) { return l.get_text().rfind("00:00:", 0) == 0 && l.get_text().size() == 8; });
  ASSERT_NE(clock, nullptr) << "the clock reads HH:MM:SS from 00:00:00";
  // The same label is read again below, so this also requires the panel to update its clock in
  // place and not to replace the label.
  const Glib::ustring first = clock->get_text();
  EXPECT_TRUE(test::waitFor([&] { return clock->get_text() != first; }, 5s)) << "the clock advances every second";
  test::saveScreenshot(*window_, kShots + "/time_stats_panel_recording.png");

  // The same call now stops tracking, since the task is the one being tracked.
  test::runTask(toggleTracking(container_, task_));
  EXPECT_FALSE(shown.isTicking());
  EXPECT_TRUE(test::waitFor([&] {
    return test::findWidget<Gtk::Label>(shown, [](Gtk::Label& l) { return l.get_text().find("Recording") == 0; }) ==
           nullptr;
  }));

  // Another task's panel does not tick while this one is tracked.
  test::runTask(toggleTracking(container_, task_));
  // Any id other than the tracked one will do. The clock has to stop and start again within
  // setTaskId, as nothing runs the main loop between the call and the check.
  shown.setTaskId(task_ + 1);
  EXPECT_FALSE(shown.isTicking());
  shown.setTaskId(task_);
  EXPECT_TRUE(shown.isTicking());
}

// Another writer (a sync, an agent, the tracking toggle) writes the
// records straight into the store: the timeline and the totals show them,
// and drop them again, with nobody telling either view.
TEST_F(TimeTrackingWindowTest, TheTimelineAndTheTotalsFollowRecordsWrittenByAnotherWriter) {
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* stats = Gtk::make_managed<TimeStatsPanel>(container_, task_);
  // The view starts with an empty time line and no change callback, so whatever it shows later it
  // must have fetched from the store.
  auto* timeline = Gtk::make_managed<TimelineView>(container_, task_, domain::TimeLine{}, nullptr);
  box->pack_start(*stats, Gtk::PACK_SHRINK);
  box->pack_start(*timeline, Gtk::PACK_EXPAND_WIDGET);
  place(std::move(box));
  ASSERT_TRUE(test::waitFor([&] { return labelShown(*stats, "Today:"); }));
  EXPECT_TRUE(labelShown(*timeline, "No time records"));
  const bool showSeconds = container_.read(settingsProvider).settings()->showSeconds;
  // Formatted with the loaded setting for seconds, so the expected text follows the preferences
  // and is not tied to their default.
  const std::string tenMinutes = DurationFormatter::formatHMS(std::chrono::minutes(10), showSeconds);
  // Makes sure the text is absent at first; otherwise the wait below could succeed without any
  // update.
  EXPECT_FALSE(labelShown(*stats, tenMinutes));

  // The record runs from 15 to 5 minutes before now: ten minutes, closed, and clear of the present
  // moment.
  const Instant end = now() - 5min;
  addRecord(end - 10min, end);
  EXPECT_TRUE(test::waitFor([&] { return timeline->timeLine().records.size() == 1 && labelShown(*timeline, "10m"); }));
  EXPECT_TRUE(test::waitFor([&] { return labelShown(*stats, tenMinutes); }));

  db().deleteTimeRecord(db().getTimelineForTask(task_).at(0).id);
  EXPECT_TRUE(test::waitFor([&] { return labelShown(*timeline, "No time records"); }));
  EXPECT_TRUE(test::waitFor([&] { return !labelShown(*stats, tenMinutes); }));
}

TEST_F(TimeTrackingWindowTest, TheTimelineAddsEditsAndRemovesIntervalsAndRefusesOverlaps) {
  int changes = 0;
  // The callback counts reported changes. Adding and removing must each raise the count by one,
  // while a refused or unchanged interval must leave it alone.
  auto view = std::make_unique<TimelineView>(container_, task_, domain::TimeLine{}, [&] { ++changes; });
  TimelineView& timeline = *view;
  place(std::move(view));
  EXPECT_TRUE(labelShown(timeline, "No time records"));

  // Add: ten minutes up to now, as offered.
  ASSERT_TRUE(clickButton(timeline, "Add..."));
  Gtk::Dialog* add = waitForDialog("Add Time Interval");
  ASSERT_NE(add, nullptr);
  // The dialog opens with a span already filled in, so OK can be pressed without typing anything.
  EXPECT_TRUE(labelShown(*add, "10 minutes"));
  test::saveScreenshot(*window_, kShots + "/time_interval_dialog.png");
  ASSERT_TRUE(clickButton(*add, "OK"));
  ASSERT_TRUE(test::waitFor([&] { return timeline.timeLine().records.size() == 1; }));
  EXPECT_EQ(changes, 1);
  const std::vector<TimelineEntry> rows = db().getTimelineForTask(task_);
  ASSERT_EQ(rows.size(), 1u);
  // A stored time such as "2025-03-05T09:00:00.000Z" has 19 characters up to the seconds and five
  // more for the fraction and the Z.
  EXPECT_EQ(rows[0].startTime.size(), 24u) << "whole seconds, stored with three digits: " << rows[0].startTime;
  EXPECT_TRUE(rows[0].startTime.ends_with(".000Z"));

  // The same span again overlaps: refused.
  ASSERT_TRUE(clickButton(timeline, "Add..."));
  add = waitForDialog("Add Time Interval");
  ASSERT_NE(add, nullptr);
  // The offer is again ten minutes up to now. If the first record covers 11:50:00 to 12:00:00 and
  // this dialog opens five seconds later, it offers 11:50:05 to 12:00:05, which shares almost the
  // whole span.
  EXPECT_TRUE(labelShown(*add, "Overlaps with an existing interval"));
  EXPECT_FALSE(test::findButton(*add, "OK")->get_sensitive());
  ASSERT_TRUE(clickButton(*add, "Cancel"));
  // Waits for the dialog to go before counting rows, so the check sees the state after the cancel.
  ASSERT_TRUE(test::waitFor([&] { return dialogTitled("Add Time Interval") == nullptr; }));
  EXPECT_EQ(db().getTimelineForTask(task_).size(), 1u);

  // Edit by a long press on the interval: the dialog opens on its times.
  const auto tile = [&]() -> Gtk::Widget* {
    // An interval's tile is a button without relief that contains its duration, which tells it
    // apart from the ordinary buttons of the view. Each call searches anew, because the tile may
    // have been rebuilt after a change.
    return test::findWidget<Gtk::Button>(timeline, [](Gtk::Button& b) {
      return b.get_relief() == Gtk::RELIEF_NONE && test::findLabel(b, "10m") != nullptr;
    });
  };
  ASSERT_TRUE(test::waitFor([&] { return tile() != nullptr; }));
  // The tile must be drawn before its centre on the screen means anything.
  ASSERT_TRUE(test::waitUntilDrawn(*tile()));
  std::optional<std::pair<int, int>> at = test::screenCentre(*tile());
  ASSERT_TRUE(at);
  // Holds the button down for 1.2 seconds, longer than GTK's default long-press time of half a
  // second. The press and the release go into one command so that the pause between them is kept.
  test::xdotool("mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) +
                " mousedown 1 sleep 1.2 mouseup 1");
  Gtk::Dialog* edit = waitForDialog("Edit Time Interval");
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(labelShown(*edit, "10 minutes")) << "its own record never overlaps";
  ASSERT_TRUE(clickButton(*edit, "OK"));
  ASSERT_TRUE(test::waitFor([&] { return dialogTitled("Edit Time Interval") == nullptr; }));
  EXPECT_EQ(changes, 1) << "confirmed as it was: nothing written";
  // The row's stamp is compared as well, because a rewrite with equal times would not show in the
  // times themselves.
  EXPECT_EQ(db().getTimelineForTask(task_).at(0).timestamp, rows[0].timestamp);
  EXPECT_EQ(timeline.selectedId(), std::nullopt) << "a long press does not select";

  // Select it by a click, then remove it after confirming.
  ASSERT_TRUE(test::clickFound(tile));
  EXPECT_EQ(timeline.selectedId(), rows[0].id);
  // Selection toggles: the first click selects, this one clears, and the third below selects again
  // so that Remove becomes usable.
  ASSERT_TRUE(test::clickFound(tile));
  EXPECT_EQ(timeline.selectedId(), std::nullopt) << "a second tap clears the selection";
  EXPECT_FALSE(test::findButton(timeline, "Remove")->get_sensitive());
  ASSERT_TRUE(test::clickFound(tile));
  test::saveScreenshot(*window_, kShots + "/timeline_view.png");
  ASSERT_TRUE(clickButton(timeline, "Remove"));
  Gtk::Dialog* confirm = waitForDialog("Remove interval?");
  ASSERT_NE(confirm, nullptr);
  // The search starts at the confirmation dialog, so the timeline's own button with the same label
  // is not hit.
  ASSERT_TRUE(clickButton(*confirm, "Remove"));
  ASSERT_TRUE(test::waitFor([&] { return labelShown(timeline, "No time records"); }));
  EXPECT_TRUE(db().getTimelineForTask(task_).empty());
  // One for the added interval and one for the removed one; the confirmed but unchanged edit added
  // nothing.
  EXPECT_EQ(changes, 2);
}

// Removing the running interval stops tracking, so a later stop writes no
// end into the removed row.
TEST_F(TimeTrackingWindowTest, RemovingTheRunningIntervalStopsTracking) {
  test::runTask(toggleTracking(container_, task_));
  // Dereferencing is valid only because the toggle above has started tracking. The id is kept to
  // recognise this row after it has been removed.
  const std::int64_t running = *container_.read(activeTrackingProvider).recordId;
  TimelineView* shown = nullptr;
  // Seeded with the rows already stored, so the running interval is there to click as soon as the
  // view is drawn.
  auto view = std::make_unique<TimelineView>(container_, task_, timeLineFromRows(db().getTimelineForTask(task_)),
                                             [] {});
  shown = view.get();
  place(std::move(view));
  ASSERT_TRUE(test::clickFound([&]() -> Gtk::Widget* {
    return test::findWidget<Gtk::Button>(*shown, [](Gtk::Button& b) {
      // The running interval has no end to print, so its tile is found by the " - now" in its
      // label; its duration would keep changing.
      return b.get_relief() == Gtk::RELIEF_NONE && test::findWidget<Gtk::Label>(b, [](Gtk::Label& l) {
        return l.get_text().raw().find(" - now") != std::string::npos;
      });
    });
  }));
  ASSERT_EQ(shown->selectedId(), running);
  ASSERT_TRUE(clickButton(*shown, "Remove"));
  Gtk::Dialog* confirm = waitForDialog("Remove interval?");
  ASSERT_NE(confirm, nullptr);
  ASSERT_TRUE(clickButton(*confirm, "Remove"));
  // Tracking is stopped some time after the click, so the test waits for the tracked task to be
  // cleared before it toggles again. Toggling earlier could stop the old record, which is the very
  // thing being ruled out.
  ASSERT_TRUE(test::waitFor([&] { return !container_.read(activeTrackingProvider).taskId.has_value(); }));
  test::runTask(toggleTracking(container_, task_));  // starts anew rather than stopping the removed one
  // The removed row can still be read by its id, which is how the test sees that no end was
  // written into it.
  EXPECT_FALSE(db().getTimeRecordById(running)->endTime);
  EXPECT_NE(container_.read(activeTrackingProvider).recordId, running);
}

TEST_F(TimeTrackingWindowTest, TheTimelineDialogShowsTheTreeWithTodayExpanded) {
  addRecord(now() - 30min, now() - 20min);
  addRecord(now() - 24h * 400, now() - 24h * 400 + 1h);  // a year not shown open
  // show lasts as long as the dialog is open, so it is spawned and not awaited; the test goes on
  // and operates the dialog.
  spawn(TimelineDialog::show(container_, task_, timeLineFromRows(db().getTimelineForTask(task_)), [] {}));
  Gtk::Dialog* dialog = waitForDialog("Timeline");
  ASSERT_NE(dialog, nullptr);
  const LocalDateTime today = LocalDateTime::now();
  EXPECT_TRUE(labelShown(*dialog, englishMonthName(today.month)));
  EXPECT_TRUE(labelShown(*dialog, std::to_string(today.day) + " (" + englishWeekdayAbbreviation(today.weekday()) + ")"));
  EXPECT_TRUE(labelShown(*dialog, "10m"));
  // The title is compared through the expander's label widget, and the cast skips expanders whose
  // header is something other than a label.
  const auto expander = [&](const std::string& title) -> Gtk::Expander* {
    return test::findWidget<Gtk::Expander>(*dialog, [&](Gtk::Expander& e) {
      auto* label = dynamic_cast<Gtk::Label*>(e.get_label_widget());
      return label && label->get_text() == title;
    });
  };
  ASSERT_NE(expander(std::to_string(today.year)), nullptr);
  EXPECT_TRUE(expander(std::to_string(today.year))->get_expanded());
  ASSERT_NE(expander(std::to_string(today.year - 1)), nullptr);
  EXPECT_FALSE(expander(std::to_string(today.year - 1))->get_expanded()) << "an older year starts collapsed";
  test::saveScreenshot(*window_, kShots + "/timeline_dialog.png");
  ASSERT_TRUE(clickButton(*dialog, "OK"));
  EXPECT_TRUE(test::waitFor([&] { return dialogTitled("Timeline") == nullptr; }));
}

TEST_F(TimeTrackingWindowTest, TheReportDialogGeneratesSavesAndCopies) {
  // From 50 to 5 minutes before now gives 45 minutes, the "45m" expected in the summary and the
  // preview.
  addRecord(now() - 50min, now() - 5min);
  spawn(TimeReportDialog::show(container_));
  Gtk::Dialog* dialog = waitForDialog("Time Report");
  ASSERT_NE(dialog, nullptr);
  // Its title row, with its own close button, is its only title bar.
  EXPECT_FALSE(dialog->get_decorated()) << "a window manager would add a second close button";
  ASSERT_TRUE(test::waitFor([&] { return labelShown(*dialog, "Select one or more tasks to generate a report."); }));
  // A record exists, yet the total is zero: only the selected tasks count, and none is selected at
  // first. With nothing to export, Copy and Save stay disabled.
  ASSERT_TRUE(test::waitFor([&] { return labelShown(*dialog, "Total: 0s   \u2022   0 records"); }));
  EXPECT_FALSE(test::findButton(*dialog, "Copy")->get_sensitive());
  EXPECT_FALSE(test::findButton(*dialog, "Save\u2026")->get_sensitive());

  ASSERT_TRUE(test::clickFound([&]() -> Gtk::Widget* {
    return test::findWidget<Gtk::CheckButton>(*dialog, [](Gtk::CheckButton& c) { return c.get_label() == "Write report"; });
  }));
  ASSERT_TRUE(test::waitFor([&] { return labelShown(*dialog, "Total: 45m   \u2022   1 record"); }));
  // This pointer is used again after the format changes, so the dialog has to refill the same text
  // view.
  Gtk::TextView* preview = test::findWidget<Gtk::TextView>(*dialog);
  ASSERT_NE(preview, nullptr);
  EXPECT_NE(preview->get_buffer()->get_text().raw().find("- **Write report** \u2014 45m"), std::string::npos);
  test::saveScreenshot(*dialog, kShots + "/time_report_dialog.png");

  // CSV: no "Show empty tasks"; saved under the picked path.
  ASSERT_TRUE(test::clickFound([&]() -> Gtk::Widget* {
    return test::findWidget<Gtk::RadioButton>(*dialog, [](Gtk::RadioButton& r) { return r.get_label() == "CSV"; });
  }));
  // Finding the CSV header at position 0 shows that the preview has been regenerated; only then is
  // it saved and compared.
  ASSERT_TRUE(test::waitFor([&] { return preview->get_buffer()->get_text().find("task_path,") == 0; }));
  EXPECT_EQ(test::findWidget<Gtk::CheckButton>(*dialog, [](Gtk::CheckButton& c) { return c.get_label() == "Show empty tasks"; }),
            nullptr);
  const std::string path = (dir_ / "time-report.csv").string();
  // The path is queued before the click, because the fake picker answers from this list as soon as
  // Save asks for a file.
  dialogs_->pickedPaths.push_back(path);
  ASSERT_TRUE(clickButton(*dialog, "Save\u2026"));
  ASSERT_TRUE(test::waitFor([&] { return messageText(*dialog) == "Saved to " + path; }));
  std::ifstream saved(path, std::ios::binary);
  std::stringstream content;
  content << saved.rdbuf();
  // The file must equal the preview character for character; the clipboard is compared with the
  // same content below.
  EXPECT_EQ(content.str(), preview->get_buffer()->get_text());
  EXPECT_EQ(dialogs_->pickerTitles.back(), "Save Time Report");

  ASSERT_TRUE(clickButton(*dialog, "Copy"));
  ASSERT_TRUE(test::waitFor([&] { return messageText(*dialog) == "Report copied to clipboard"; }));
  // wait_for_text runs the main loop until the clipboard's owner has answered, so no separate wait
  // is needed.
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), content.str());

  // The lookup returns a list, so an empty result becomes nullptr, which is what the finder gives
  // for "not there yet".
  ASSERT_TRUE(test::clickFound([&]() -> Gtk::Widget* { return test::findByTooltip(*dialog, "Close").empty() ? nullptr : test::findByTooltip(*dialog, "Close").front(); }));
  EXPECT_TRUE(test::waitFor([&] { return dialogTitled("Time Report") == nullptr; }));
}

// Exercises the dialog's state alone, without a window. The table covers the presets and the steps
// after it the rules for picked values, where each call builds on the state left by the one
// before.
TEST(TimeReportDialogStateTest, PresetsAndPickedDatesKeepAWholeOrderedPeriod) {
  struct Case {
    DatePreset preset;
    LocalDateTime today;
    LocalDateTime from, to;
  };
  const auto d = [](int y, int m, int day) { return LocalDateTime::date(y, m, day); };
  // Both ends are inclusive dates. "Today" drops the time, so 15:30 on 31 March becomes that date.
  // Weeks start on Monday: Sunday 31 March 2024 belongs to 25 to 31 March, while Monday 1 April
  // opens the week up to 7 April. February 2024 ends on the 29th, and the month before January
  // 2025 lies in the previous year.
  const Case cases[] = {
      {DatePreset::today, LocalDateTime{2024, 3, 31, 15, 30}, d(2024, 3, 31), d(2024, 3, 31)},
      {DatePreset::thisWeek, d(2024, 3, 31), d(2024, 3, 25), d(2024, 3, 31)},  // a Sunday, clocks change
      {DatePreset::thisWeek, d(2024, 4, 1), d(2024, 4, 1), d(2024, 4, 7)},
      {DatePreset::thisMonth, d(2024, 2, 10), d(2024, 2, 1), d(2024, 2, 29)},
      {DatePreset::lastMonth, d(2025, 1, 15), d(2024, 12, 1), d(2024, 12, 31)},
      {DatePreset::thisYear, d(2024, 6, 1), d(2024, 1, 1), d(2024, 12, 31)},
  };
  // Berlin's clocks go forward on 31 March 2024, so that day has 23 hours, and a week computed in
  // steps of 24 hours could land on the wrong date. tzset makes the C library pick up the changed
  // variable.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  for (const Case& c : cases) {
    TimeReportDialogState state;
    state.applyPreset(c.preset, c.today);
    EXPECT_EQ(state.fromDate, c.from) << datePresetLabel(c.preset) << " " << c.today.dateText();
    EXPECT_EQ(state.toDate, c.to) << datePresetLabel(c.preset) << " " << c.today.dateText();
  }
  unsetenv("TZ");
  tzset();

  TimeReportDialogState state = TimeReportDialogState::initial(d(2024, 5, 20));
  EXPECT_EQ(state.format, TimeReportFormat::tree);
  EXPECT_TRUE(state.includeDescendants);
  // The new start lies after the period's end, which would turn the period round, so the end is
  // pulled to the same day. The pick of 2 May below does the same in the other direction.
  state.pickFromDate(d(2024, 6, 3));
  EXPECT_EQ(state.toDate, d(2024, 6, 3)) << "To moves along";
  state.pickToDate(d(2024, 5, 2));
  EXPECT_EQ(state.fromDate, d(2024, 5, 2)) << "From moves along";
  state.toggleTask(4, true);
  state.toggleTask(2, true);
  // Selecting a task twice keeps one entry, and the order is that of selection, not of the ids: 4,
  // 2, 4 gives {4, 2}.
  state.toggleTask(4, true);
  EXPECT_EQ(state.selectedTaskIds, (std::vector<std::int64_t>{4, 2}));
  state.toggleTask(4, false);
  EXPECT_EQ(state.config().taskIds, (std::vector<std::int64_t>{2}));
  // The suggested extension follows the format: the tree report is saved as .md, the CSV one as
  // .csv.
  EXPECT_EQ(state.suggestedFileName(), "time-report.md");
  state.format = TimeReportFormat::csv;
  EXPECT_EQ(state.suggestedFileName(), "time-report.csv");
  // A single record is counted in the singular.
  EXPECT_EQ(reportSummary({.total = std::chrono::hours(2), .recordCount = 1}), "Total: 2h   \u2022   1 record");
}

TEST(TimeIntervalDialogStateTest, ValidatesOrderAndOverlapsAgainstTheTasksOtherIntervals) {
  const LocalDateTime nine{2025, 3, 5, 9, 0, 0};
  // A fixed "now" gives the running interval below an end for the comparison: it counts as 11:30
  // to 12:00.
  const Instant now = LocalDateTime{2025, 3, 5, 12}.toInstant();
  domain::TimeLine line;
  line.records = {{.id = 1, .start = LocalDateTime{2025, 3, 5, 10}.toInstant(), .end = LocalDateTime{2025, 3, 5, 11}.toInstant()},
                  {.id = 2, .start = LocalDateTime{2025, 3, 5, 11, 30}.toInstant()}};  // running until now
  struct Case {
    LocalDateTime start, end;
    std::optional<std::int64_t> recordId;
    std::optional<std::string> error;
    const char* duration;
  };
  // Spans may touch but not overlap: 9:00 to 10:00 is fine beside a record from 10:00, while 9:00
  // to 10:01 shares a minute with it. The same span passes when record 1 is the one being edited,
  // since a record is not compared with itself. Durations count whole minutes, so 30 seconds read
  // "0 minutes", and parts that are zero are left out, as in "1 hour".
  const Case cases[] = {
      {nine, nine, std::nullopt, "End time must be after start time", ""},
      {LocalDateTime{2025, 3, 5, 9, 30}, nine, std::nullopt, "End time must be after start time", ""},
      {nine, LocalDateTime{2025, 3, 5, 10}, std::nullopt, std::nullopt, "1 hour"},            // ends as one starts
      {LocalDateTime{2025, 3, 5, 11}, LocalDateTime{2025, 3, 5, 11, 15}, std::nullopt, std::nullopt, "15 minutes"},
      {nine, LocalDateTime{2025, 3, 5, 10, 1}, std::nullopt, "Overlaps with an existing interval", ""},
      {nine, LocalDateTime{2025, 3, 5, 10, 1}, 1, std::nullopt, "1 hour 1 minute"},           // itself
      {LocalDateTime{2025, 3, 5, 11, 45}, LocalDateTime{2025, 3, 5, 11, 50}, std::nullopt,
       "Overlaps with an existing interval", ""},                                            // the running one
      {LocalDateTime{2025, 3, 5, 8, 0, 10}, LocalDateTime{2025, 3, 5, 8, 0, 40}, std::nullopt, std::nullopt, "0 minutes"},
      {LocalDateTime{2025, 3, 4, 0, 45}, LocalDateTime{2025, 3, 4, 9, 0}, std::nullopt, std::nullopt, "8 hours 15 minutes"},
      {LocalDateTime{2025, 3, 4, 7, 0}, LocalDateTime{2025, 3, 4, 8, 9}, std::nullopt, std::nullopt, "1 hour 9 minutes"},
      {LocalDateTime{2025, 3, 4, 7, 0}, LocalDateTime{2025, 3, 4, 7, 1}, std::nullopt, std::nullopt, "1 minute"},
  };
  for (const Case& c : cases) {
    TimeIntervalDialogState state(c.start.toInstant(), c.end.toInstant(), line, c.recordId, now);
    EXPECT_EQ(state.errorText(), c.error) << c.start.dateTimeText() << " " << c.end.dateTimeText();
    // The duration is compared only for valid spans; the empty strings in the other rows are never
    // looked at.
    if (!c.error) EXPECT_EQ(state.durationText(), c.duration);
  }

  // A picked time zeroes that side's seconds; a picked date keeps them.
  TimeIntervalDialogState state(LocalDateTime{2025, 3, 5, 8, 0, 10, 500}.toInstant(),
                                LocalDateTime{2025, 3, 5, 8, 30, 20}.toInstant(), line, std::nullopt, now);
  // The start was given 500 microseconds, but the local time offered for editing shows none.
  EXPECT_EQ(state.startDateTime().microsecond, 0);
  // Only the date moves: 8:00:10 on 5 March becomes 8:00:10 on 4 March.
  state.pickStartDate(LocalDateTime::date(2025, 3, 4), now);
  EXPECT_EQ(state.startDateTime(), (LocalDateTime{2025, 3, 4, 8, 0, 10}));
  state.pickStartTime(7, 45, now);
  EXPECT_EQ(state.startDateTime(), (LocalDateTime{2025, 3, 4, 7, 45, 0}));
  EXPECT_EQ(abbreviatedEnglishDate(state.startDateTime()), "Mar 4, 2025");
}

// Intervals in the hours the clocks change, in two zones: a side left as it
// opened keeps its instant, a changed side in a repeated hour takes the
// occurrence nearer its old instant, and an interval across the change is
// valid as it stands.
TEST(TimeIntervalDialogStateTest, ClockChangesNeitherMoveNorBlockAnInterval) {
  // The result is dereferenced unchecked, so every time in the table has to be one that parseIso
  // accepts.
  const auto utc = [](const char* text) { return *QivDatabase::parseIso(text); };
  enum class Pick { none, startTime, endTime, startDate };
  struct Case {
    const char* zone;
    const char* what;
    const char* start;
    const char* end;
    Pick pick;
    // Only the part that matches `pick` is used: the hour and minute for a time, the date for
    // startDate, and nothing for none.
    LocalDateTime picked;  // the date or the hour and minute picked
    const char* expectedStart;
    const char* expectedEnd;
    const char* duration;
  };
  // In Berlin 02:xx occurs twice on 27 October 2024: 02:50 is both 00:50Z and 01:50Z. With an old
  // end of 00:45Z the first is 5 minutes away and the second 65, so 00:50Z is taken. With an old
  // start of 01:30Z, a typed 02:10 becomes 01:10Z, 20 minutes away, and not 00:10Z, 80 minutes
  // away. Across the change, 00:30Z to 01:15Z reads 02:30 to 02:15 on the clock, yet lasts 45
  // minutes, so order and duration must come from the instants.
  const Case cases[] = {
      {"Europe/Berlin", "autumn, first 02:xx, untouched", "2024-10-27T00:30:00Z", "2024-10-27T00:45:00Z", Pick::none,
       {}, "2024-10-27T00:30:00Z", "2024-10-27T00:45:00Z", "15 minutes"},
      {"Europe/Berlin", "autumn, second 02:xx, untouched", "2024-10-27T01:30:00Z", "2024-10-27T01:45:00Z",
       Pick::none, {}, "2024-10-27T01:30:00Z", "2024-10-27T01:45:00Z", "15 minutes"},
      {"Europe/Berlin", "autumn, across the change, untouched", "2024-10-27T00:30:00Z", "2024-10-27T01:15:00Z",
       Pick::none, {}, "2024-10-27T00:30:00Z", "2024-10-27T01:15:00Z", "45 minutes"},
      {"Europe/Berlin", "autumn, a fraction kept", "2024-10-27T00:30:00.250Z", "2024-10-27T00:45:00.500001Z",
       Pick::none, {}, "2024-10-27T00:30:00.250Z", "2024-10-27T00:45:00.500001Z", "15 minutes"},
      {"Europe/Berlin", "autumn, first 02:xx, end typed", "2024-10-27T00:30:00Z", "2024-10-27T00:45:00Z",
       Pick::endTime, {.hour = 2, .minute = 50}, "2024-10-27T00:30:00Z", "2024-10-27T00:50:00Z", "20 minutes"},
      {"Europe/Berlin", "autumn, second 02:xx, start typed", "2024-10-27T01:30:00Z", "2024-10-27T01:45:00Z",
       Pick::startTime, {.hour = 2, .minute = 10}, "2024-10-27T01:10:00Z", "2024-10-27T01:45:00Z", "35 minutes"},
      {"Europe/Berlin", "autumn, moved to the next day", "2024-10-27T00:30:00Z", "2024-10-28T08:00:00Z",
       Pick::startDate, LocalDateTime::date(2024, 10, 28), "2024-10-28T01:30:00Z", "2024-10-28T08:00:00Z",
       "6 hours 30 minutes"},
      {"Europe/Berlin", "spring, across the gap, untouched", "2024-03-31T00:30:00Z", "2024-03-31T01:30:00Z",
       Pick::none, {}, "2024-03-31T00:30:00Z", "2024-03-31T01:30:00Z", "1 hour"},
      {"Europe/Berlin", "spring, end typed after the gap", "2024-03-31T00:30:00Z", "2024-03-31T01:30:00Z",
       Pick::endTime, {.hour = 3, .minute = 45}, "2024-03-31T00:30:00Z", "2024-03-31T01:45:00Z",
       "1 hour 15 minutes"},
      {"America/New_York", "autumn, across the change, untouched", "2024-11-03T05:30:00Z", "2024-11-03T06:20:00Z",
       Pick::none, {}, "2024-11-03T05:30:00Z", "2024-11-03T06:20:00Z", "50 minutes"},
      {"America/New_York", "autumn, first 01:xx, start typed", "2024-11-03T05:30:00Z", "2024-11-03T06:20:00Z",
       Pick::startTime, {.hour = 1, .minute = 40}, "2024-11-03T05:40:00Z", "2024-11-03T06:20:00Z", "40 minutes"},
      {"America/New_York", "autumn, second 01:xx, end typed", "2024-11-03T06:30:00Z", "2024-11-03T06:50:00Z",
       Pick::endTime, {.hour = 1, .minute = 55}, "2024-11-03T06:30:00Z", "2024-11-03T06:55:00Z", "25 minutes"},
      {"America/New_York", "spring, across the gap, untouched", "2024-03-10T06:30:00Z", "2024-03-10T07:30:00Z",
       Pick::none, {}, "2024-03-10T06:30:00Z", "2024-03-10T07:30:00Z", "1 hour"},
      {"America/New_York", "spring, start typed before the gap", "2024-03-10T06:30:00Z", "2024-03-10T07:30:00Z",
       Pick::startTime, {.hour = 1, .minute = 0}, "2024-03-10T06:00:00Z", "2024-03-10T07:30:00Z",
       "1 hour 30 minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ", " + c.what);
    // Built before the state, because the state turns instants into local times and back in the
    // current zone. It lives for one turn of the loop, so each case sets its own.
    test::ZoneOverride zone(c.zone);
    // Later than every interval in the table, so none of them reaches into the future.
    const Instant now = utc("2025-01-01T00:00:00Z");
    // The time line is empty, so an overlap cannot occur and any error would come from the order
    // of the two ends.
    TimeIntervalDialogState state(utc(c.start), utc(c.end), domain::TimeLine{}, 1, now);
    switch (c.pick) {
      case Pick::none: break;
      case Pick::startTime: state.pickStartTime(c.picked.hour, c.picked.minute, now); break;
      case Pick::endTime: state.pickEndTime(c.picked.hour, c.picked.minute, now); break;
      case Pick::startDate: state.pickStartDate(c.picked, now); break;
    }
    EXPECT_EQ(state.errorText(), std::nullopt);
    // Both sides go through formatIso, so "…00:30:00Z" in the table and a value with a written-out
    // fraction compare equal, and a failure prints readable times.
    EXPECT_EQ(QivDatabase::formatIso(state.startInstant()), QivDatabase::formatIso(utc(c.expectedStart)));
    EXPECT_EQ(QivDatabase::formatIso(state.endInstant()), QivDatabase::formatIso(utc(c.expectedEnd)));
    EXPECT_EQ(state.durationText(), c.duration);
  }
}

// Confirming an interval in the repeated hour without touching it writes
// nothing: not its times, not a new stamp, no history.
TEST_F(TimeTrackingWindowTest, ConfirmingAnUntouchedIntervalInTheRepeatedHourWritesNothing) {
  // Set before the view is built, so the row's times are shown in Berlin's clock, where 01:15Z
  // falls in the second 02:xx.
  test::ZoneOverride berlin("Europe/Berlin");
  // Stored with six digits of fraction, so a rewrite in the three-digit form used elsewhere would
  // change the text even if the instant stayed the same.
  db().createTimeRecord({.taskId = task_, .startTime = "2024-10-27T00:30:00.250000Z", .worldId = generateUuidV4(),
                         .endTime = "2024-10-27T01:15:00.000000Z"});
  const auto stored = [&] {
    return test::sqlcipherOutput(store_.path(), "SELECT start_time, end_time, timestamp FROM timeline") + "|" +
           test::sqlcipherOutput(store_.path(), "SELECT count(*) FROM history_timeline");
  };
  (void)stored;
  auto view = std::make_unique<TimelineView>(container_, task_, timeLineFromRows(db().getTimelineForTask(task_)),
                                             [] {});
  TimelineView& timeline = *view;
  place(std::move(view));
  const TimelineEntry before = db().getTimelineForTask(task_).at(0);
  // Taken after the row was created, so that only history written by the edit would make a
  // difference.
  const std::optional<std::int64_t> historyBefore = store_.sql().queryInt64("SELECT count(*) FROM history_timeline");

  // Shared with the coroutine, so the flag stays valid for it even if a failed assertion ends the
  // test body early.
  auto done = std::make_shared<bool>(false);
  spawn([&timeline, done]() -> Task<void> {
    // The edit is started directly and not by a long press. It returns only when the dialog has
    // been dealt with, so once `done` is set, anything it was going to write has been written.
    co_await timeline.editInterval(timeline.timeLine().records.at(0));
    *done = true;
  });
  Gtk::Dialog* edit = waitForDialog("Edit Time Interval");
  ASSERT_NE(edit, nullptr);
  // From 00:30:00.250Z to 01:15:00Z is 44 minutes and 59.75 seconds, shown as whole minutes.
  EXPECT_TRUE(labelShown(*edit, "44 minutes")) << "valid across the change, not \"End time must be after start time\"";
  ASSERT_TRUE(clickButton(*edit, "OK"));
  ASSERT_TRUE(test::waitFor([&] { return *done; }));
  // Read again from the store: the point is the saved row, not what the view holds.
  const TimelineEntry after = db().getTimelineForTask(task_).at(0);
  EXPECT_EQ(after.startTime, before.startTime);
  EXPECT_EQ(after.endTime, before.endTime);
  EXPECT_EQ(after.timestamp, before.timestamp);
  EXPECT_EQ(store_.sql().queryInt64("SELECT count(*) FROM history_timeline"), historyBefore);
}

}  // namespace
}  // namespace qiv
