/*
 * Drives a real StatusBar in a window on the GTK main loop and compares what it shows with
 * provider values and a database opened in the fixture's directory. The fixture puts a fixed
 * outline in place of the task tree; a test then opens a database if it needs one, selects a task,
 * builds the bar with show() and calls settle() after a provider change. Parts are looked up by
 * tooltip, and a tooltip changes with the part's state, so finding one also checks that state. The
 * bar rebuilds later on the main loop, so checks follow settle() or a polling wait.
 */
#include "presentation/widgets/status_bar.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "presentation/widgets/root_window.h"
#include "core/theme/app_theme.h"
#include "presentation/widgets/theme/bundled_icons.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/screens/task_editor_screen.h"
#include "presentation/widgets/status_bar/path_text.h"
#include "presentation/widgets/status_bar/status_chip.h"
#include "presentation/providers/task_tree_controller.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::findAll;
using test::findByTooltip;
using test::runMainLoopFor;
using test::runMainLoopUntil;

// An outline that has loaded the given nodes.
class FakeOutline final : public TaskTreeController {
 public:
  FakeOutline(QivDatabase& database, std::map<std::int64_t, TaskTreeNodeInfo> nodes)
      : TaskTreeController(database), nodes_(std::move(nodes)) {}
  // Finishes at once: the nodes are there from construction, so no load has to be awaited.
  Task<void> loadTree() override { co_return; }
  void scheduleUiStateSave() override {}
  void dispose() override {}
  // Answers a copy, or nullopt for an id that is not in the map. That second answer ends a walk up
  // the parents, as for node 5, whose parent 99 is missing.
  std::optional<TaskTreeNodeInfo> findNode(std::int64_t id) const override {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::int64_t, TaskTreeNodeInfo> nodes_;
};

// Each entry is an id with its title and parent id. From 3 the walk goes 3, 2, 1 and reads
// "Projects > (untitled) > Write", the empty title of 2 being replaced.
const std::map<std::int64_t, TaskTreeNodeInfo> kNodes = {
    {1, {"Projects", std::nullopt}},
    {2, {"", 1}},
    {3, {"Write", 2}},
    {5, {"Orphan", 99}},  // its parent is not loaded
};

// Owns the window and the one bar in it; show() may replace that bar during a test while the
// container keeps its provider values.
class StatusBarTest : public test::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    // The override is in place before any bar is built, so the first read of the factory already
    // gives the fake outline.
    container_.overrideWith(taskTreeControllerFactoryProvider, TaskTreeControllerFactory([](QivDatabase& database) {
                              return std::shared_ptr<TaskTreeController>(std::make_shared<FakeOutline>(database, kNodes));
                            }));
    loadSettings();
    window_.set_default_size(1000, 40);
    window_.move(0, 0);
    setRootWindow(&window_);
  }

  // The order matters: the window lets go of the bar before the bar is destroyed, and the root
  // window pointer is cleared before window_ itself goes away with the fixture.
  void TearDown() override {
    test::closeDialogs();
    if (bar_) window_.remove();
    bar_.reset();
    setRootWindow(nullptr);
  }

  // Builds a new bar on the current provider values, so a selection made earlier carries over from
  // a wide bar to a compact one. A failed ASSERT in here returns from this helper only, not from
  // the test that called it.
  void show(StatusBar::Layout layout) {
    // A Gtk::Window holds a single child, so the old bar has to leave before the next is added,
    // and before the assignment below deletes it.
    if (bar_) window_.remove();
    bar_ = std::make_unique<StatusBar>(container_, layout);
    window_.add(*bar_);
    window_.show_all();
    ASSERT_TRUE(runMainLoopUntil([&] { return window_.get_mapped(); }, 5s));
    settle();
  }

  // Waits until the selected task's families have loaded and the bar has
  // rebuilt from what changed (a rebuild is an idle turn away).
  void settle() {
    // With no selection or no opened database there are no task families to wait for, and only the
    // due work is run.
    const std::optional<std::int64_t> selected = container_.read(selectedTaskIdProvider);
    if (selected && !dbPath_.empty()) {
      // Both families are read for the same id, and the wait ends only when neither is loading;
      // checking one alone could let the other change the bar after the test has looked.
      ASSERT_TRUE(runMainLoopUntil([&] {
        return !container_.read(taskTimelineProvider, *selected).isLoading() &&
               !container_.read(attachmentCountProvider, *selected).isLoading();
      }, 10s));
    }
    // Comes last, so that the rebuild caused by the loaded values runs before the caller's checks.
    test::runWhatIsDue();
  }

  // Sets dbPath_ before opening, since settle() takes a non-empty path as the sign of an open
  // database and taskPath() uses it to tell the two paths apart. Answers whether the open
  // succeeded.
  bool open() {
    dbPath_ = (dir_ / "notes.qiv").string();
    return test::runTask(container_.read(databaseManagerProvider).openDatabase(dbPath_));
  }

  // A task with one hour and one minute tracked today and `attachments`
  // attachments; answers its id.
  std::int64_t createTrackedTask(int attachments) {
    // Needs open() first: the database pointer is dereferenced without a check.
    QivDatabase& db = *container_.read(databaseProvider);
    const std::int64_t task = db.createTask({.title = "Write", .worldId = generateUuidV4()});
    // A record counts for the day it starts on: in the first hour after
    // midnight, one ending now would start yesterday.
    using std::chrono::system_clock;
    std::time_t clock = system_clock::to_time_t(system_clock::now());
    std::tm local{};
    localtime_r(&clock, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // A negative value makes mktime work out daylight saving for midnight itself, which can differ
    // from the current hour's on a day the clocks change.
    local.tm_isdst = -1;
    const system_clock::time_point midnight = system_clock::from_time_t(std::mktime(&local));
    // At 15:00:00 the record runs from 13:59:00 to 15:00:00. At 00:30:00 the first value would be
    // 23:29:00 yesterday, so max() picks 00:00:01 and the record ends at 01:01:01, in the future.
    // Its length is 3660 seconds in both cases, which the chip shows as 01:01.
    const system_clock::time_point start = std::max(system_clock::now() - 3660s, midnight + 1s);
    auto iso = [](system_clock::time_point at) {
      return QivDatabase::formatIso(std::chrono::time_point_cast<std::chrono::microseconds>(at));
    };
    // The record has an end, so it is not a running one and its total stays put while the test
    // looks at it.
    db.createTimeRecord(
        {.taskId = task, .startTime = iso(start), .worldId = generateUuidV4(), .endTime = iso(start + 3660s)});
    for (int i = 0; i < attachments; ++i) {
      db.createAttachment({.content = {1, 2, 3},
                           .filename = "file" + std::to_string(i) + ".txt",
                           .orderId = i,
                           .taskId = task,
                           .worldId = generateUuidV4()});
    }
    return task;
  }

  std::vector<PathText*> paths() { return findAll<PathText>(*bar_); }
  // The path that is not the database's, or null.
  PathText* taskPath() {
    // Relies on the database path carrying its full path as tooltip. With no database open dbPath_
    // is empty, and the first path with a tooltip is answered.
    for (PathText* path : paths()) {
      if (path->get_tooltip_text() != dbPath_) return path;
    }
    return nullptr;
  }
  bool hasLabel(const std::string& text) {
    // Looks for the exact text. is_visible() also asks the parents, so a label inside a hidden box
    // does not count.
    return !test::findWidgets(*bar_, [&](Gtk::Widget& w) {
              auto* label = dynamic_cast<Gtk::Label*>(&w);
              return label && label->is_visible() && label->get_text() == text;
            }).empty();
  }
  // Clicks the visible part with `tooltip`, as the bar shows it then.
  void clickTooltip(const std::string& tooltip) {
    // The lookup happens inside the callback, not before it, because a rebuild may have replaced
    // the widget since the last check. No match gives null and fails the expectation with the
    // tooltip as message.
    EXPECT_TRUE(test::clickFound([&]() -> Gtk::Widget* {
      std::vector<Gtk::Widget*> found = findByTooltip(*bar_, tooltip);
      return found.empty() ? nullptr : found.front();
    })) << tooltip;
  }
  // Whether a part with `tooltip` is on screen: a part whose room is kept
  // while it is hidden is not.
  bool shows(const std::string& tooltip) {
    // Asks for mapped widgets, not merely existing ones; the search can also return parts that are
    // not on screen.
    for (Gtk::Widget* found : findByTooltip(*bar_, tooltip)) {
      if (found->get_mapped()) return true;
    }
    return false;
  }
  // The left edge of the part with `tooltip` in the window; -1 when none shows.
  int leftOf(const std::string& tooltip) {
    for (Gtk::Widget* found : findByTooltip(*bar_, tooltip)) {
      int x = 0, y = 0;
      // translate_coordinates() can fail, for instance on an unrealized widget; such a widget is
      // passed over like an unmapped one.
      if (found->get_mapped() && found->translate_coordinates(window_, 0, 0, x, y)) return x;
    }
    return -1;
  }
  // at(0) throws when no widget has the tooltip, and the cast gives null when the widget is not a
  // StatusChip. Use it only where the chip is expected, and look it up again after a rebuild.
  StatusChip* chip(const std::string& tooltip) { return dynamic_cast<StatusChip*>(findByTooltip(*bar_, tooltip).at(0)); }

  std::string dbPath_;
  Gtk::Window window_;
  // Declared after window_, so it is destroyed first even if TearDown did not run.
  std::unique_ptr<StatusBar> bar_;
};

TEST(StatusBarPathTest, TheDatabaseDirectoryEndsInOneSeparatorOrIsEmpty) {
  // A bare file name and one behind "./" both give an empty directory, while a file in the root
  // keeps "/" and is not taken for having none.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/notes.qiv", "/home/u/"}, {"/notes.qiv", "/"}, {"notes.qiv", ""}, {"./notes.qiv", ""},
      {"dir/notes.qiv", "dir/"},
  };
  for (const auto& [path, directory] : cases) EXPECT_EQ(StatusBar::databaseDirectory(path), directory) << path;
}

TEST_F(StatusBarTest, TheSyncIndicatorShowsEveryStatus) {
  show(StatusBar::Layout::wide);
  // The clouds come from the bundle where the desktop's theme has none.
  addBundledIconsToTheme(QIV_BUNDLE_DIR);
  // A null icon marks the syncing case, where the indicator is a spinner and has no image to
  // check.
  struct Case {
    domain::SyncStatus status;
    bool modified;
    const char* tooltip;
    const char* icon;
  };
  // An unsaved note turns idle into pending but does not hide an error: the error row has modified
  // set and still offers the retry.
  const Case cases[] = {
      {domain::SyncStatus::disabled, false, "Sync disabled \u2014 click to sync", "cloud-off-symbolic"},
      {domain::SyncStatus::unknown, false, "Not synced yet \u2014 click to sync", "cloud-queue-symbolic"},
      {domain::SyncStatus::idle, false, "Synced \u2014 click to sync", "cloud-done-symbolic"},
      // An unsaved note counts as pending.
      {domain::SyncStatus::idle, true, "Pending changes \u2014 click to sync", "cloud-upload-symbolic"},
      {domain::SyncStatus::error, true, "Sync error \u2014 click to retry", "cloud-off-symbolic"},
      {domain::SyncStatus::pendingChanges, false, "Pending changes \u2014 click to sync", "cloud-upload-symbolic"},
      {domain::SyncStatus::syncing, false, "Syncing...", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tooltip);
    // Both values are set before settle(), so the bar is judged on the pair and not on a mix of
    // this case and the last.
    container_.controller(syncStatusProvider).value(c.status);
    container_.controller(editorModifiedProvider).value(c.modified);
    settle();
    ASSERT_TRUE(shows(c.tooltip));
    Gtk::Widget* indicator = findByTooltip(*bar_, c.tooltip).front();
    // Compares in both directions: a spinner in another status fails as well as a missing one
    // while syncing.
    EXPECT_EQ(dynamic_cast<Gtk::Spinner*>(indicator) != nullptr, c.status == domain::SyncStatus::syncing)
        << "a spinner, not clickable, only while syncing";
    // The label follows the editor's flag alone, so it shows beside an error too.
    EXPECT_EQ(hasLabel("Modified"), c.modified);
    if (c.icon) {
      std::vector<Gtk::Image*> images = findAll<Gtk::Image>(*indicator);
      ASSERT_EQ(images.size(), 1u);
      EXPECT_EQ(images.front()->property_icon_name().get_value(), c.icon);
      // The lookup answers null when neither source has the icon; otherwise the caller owns a
      // reference, released below.
      GtkIconInfo* info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), c.icon, 16, GtkIconLookupFlags{});
      EXPECT_NE(info, nullptr) << "drawable from the theme or the bundle";
      if (info) g_object_unref(info);
    }
  }
}

TEST_F(StatusBarTest, TheLeftAreaShowsTheDatabaseAndTheTaskPath) {
  // The bar is built before the database opens, so the same bar has to pick up the path by itself.
  show(StatusBar::Layout::wide);
  EXPECT_TRUE(paths().empty()) << "no database, no selection";
  ASSERT_TRUE(open());
  settle();
  ASSERT_EQ(paths().size(), 1u);
  // The prefix keeps its trailing separator, so prefix and last part joined give the full path
  // again.
  EXPECT_EQ(paths()[0]->prefix(), dir_.string() + "/");
  EXPECT_EQ(paths()[0]->lastPart(), "notes.qiv");
  EXPECT_EQ(paths()[0]->get_tooltip_text(), dbPath_);

  struct Case {
    std::int64_t selected;
    const char* prefix;
    const char* last;
    const char* full;
  };
  // Node 2 has its empty title replaced even as the last part, and node 5 starts its own path
  // because its parent cannot be found.
  const Case cases[] = {
      {1, "", "Projects", "Projects"},
      {3, "Projects > (untitled) > ", "Write", "Projects > (untitled) > Write"},
      {2, "Projects > ", "(untitled)", "Projects > (untitled)"},
      {5, "", "Orphan", "Orphan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    // These ids come from the fake outline; the test creates no such tasks in the database.
    container_.controller(selectedTaskIdProvider).value(c.selected);
    settle();
    ASSERT_EQ(paths().size(), 2u);
    ASSERT_NE(taskPath(), nullptr);
    EXPECT_EQ(taskPath()->prefix(), c.prefix);
    EXPECT_EQ(taskPath()->lastPart(), c.last);
    EXPECT_EQ(taskPath()->get_tooltip_text(), c.full);
  }
  test::saveScreenshot(window_, std::string(QIV_SCREENSHOT_DIR) + "/status_bar_wide.png");
  // The selection from the last case is still 5, so the new bar's single path must be the
  // orphan's.
  show(StatusBar::Layout::compact);
  ASSERT_EQ(paths().size(), 1u) << "the compact bar hides the database path";
  EXPECT_EQ(taskPath()->lastPart(), "Orphan");
}

TEST_F(StatusBarTest, TheTaskSectionsFollowTheLayoutAndTheExpandedSections) {
  ASSERT_TRUE(open());
  container_.controller(selectedTaskIdProvider).value(createTrackedTask(4));
  show(StatusBar::Layout::wide);
  EXPECT_EQ(chip("Time tracked today \u2014 click for details")->value(), "01:01") << "seconds off by default";
  EXPECT_EQ(chip("Attachments \u2014 click to show")->value(), "4");
  EXPECT_TRUE(shows("View timeline"));
  EXPECT_TRUE(shows("Start tracking"));
  EXPECT_FALSE(shows("Add attachment"));

  clickTooltip("Time tracked today \u2014 click for details");
  clickTooltip("Attachments \u2014 click to show");
  // The attachments chip is clicked second, so its flag is the one waited for; the time flag is
  // checked after the bar has settled.
  ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(attachmentsSectionExpandedProvider); }, 5s));
  settle();
  EXPECT_TRUE(container_.read(timeSectionExpandedProvider));
  // The expanded chips are found under their new tooltips; the old ones no longer match.
  EXPECT_TRUE(chip("Hide time tracking")->selected());
  EXPECT_TRUE(chip("Hide attachments")->selected());
  EXPECT_TRUE(shows("Add attachment"));

  // Compact: never expanded, the chips open the task page instead.
  show(StatusBar::Layout::compact);
  // Connected after show(), since that built a new bar with signals of its own.
  std::vector<int> opened;
  bar_->signalOpenTaskDetails().connect([&](int tab) { opened.push_back(tab); });
  EXPECT_FALSE(chip("Time tracked today \u2014 tap to open")->selected());
  EXPECT_FALSE(shows("Add attachment"));
  clickTooltip("Time tracked today \u2014 tap to open");
  clickTooltip("Attachments \u2014 tap to open");
  clickTooltip("View timeline");
  ASSERT_TRUE(runMainLoopUntil([&] { return opened.size() >= 3; }, 5s));
  // The timeline button opens the time tab as well, so that tab comes first and last in click
  // order.
  EXPECT_EQ(opened, (std::vector<int>{TaskEditorScreen::kTimeTab, TaskEditorScreen::kFilesTab,
                                      TaskEditorScreen::kTimeTab}));
  EXPECT_TRUE(container_.read(timeSectionExpandedProvider)) << "compact chips leave the sections alone";
}

// A sync or an agent changes the selected task's records and files straight
// in the store: the chips show it, with nobody telling the bar.
TEST_F(StatusBarTest, TheTaskChipsFollowWritesOfAnotherWriter) {
  ASSERT_TRUE(open());
  const std::int64_t task = createTrackedTask(1);
  container_.controller(selectedTaskIdProvider).value(task);
  show(StatusBar::Layout::wide);
  ASSERT_EQ(chip("Time tracked today \u2014 click for details")->value(), "01:01");
  ASSERT_EQ(chip("Attachments \u2014 click to show")->value(), "1");

  QivDatabase& db = *container_.read(databaseProvider);
  // Written through the database object, with no provider told about it.
  db.createAttachment({.content = {4, 5}, .filename = "synced.txt", .orderId = 1, .taskId = task,
                       .worldId = generateUuidV4()});
  // The task has a single record, so deleting the first timeline entry leaves a total of 00:00.
  ASSERT_TRUE(db.deleteTimeRecord(db.getTimelineForTask(task).at(0).id));
  // The chip is looked up on each turn of the wait, as a rebuild may replace it in between.
  EXPECT_TRUE(runMainLoopUntil([&] { return chip("Attachments \u2014 click to show")->value() == "2"; }, 5s));
  EXPECT_TRUE(runMainLoopUntil(
      [&] { return chip("Time tracked today \u2014 click for details")->value() == "00:00"; }, 5s))
      << chip("Time tracked today \u2014 click for details")->value();
}

// Showing the attachments adds their button where its room was kept: the
// parts a user just clicked stay under the pointer, and a second click
// there hides the attachments again.
TEST_F(StatusBarTest, ShowingTheAttachmentsMovesNoButton) {
  ASSERT_TRUE(open());
  container_.controller(selectedTaskIdProvider).value(createTrackedTask(2));
  show(StatusBar::Layout::wide);
  // Positions mean something only once the bar has been laid out, so both measurements follow a
  // finished draw.
  ASSERT_TRUE(test::waitUntilDrawn(*bar_));
  // Each pair holds a part's tooltip with its section collapsed and then expanded; the two plain
  // buttons keep theirs.
  const std::vector<std::pair<std::string, std::string>> parts{
      {"Time tracked today \u2014 click for details", "Hide time tracking"},
      {"View timeline", "View timeline"},
      {"Start tracking", "Start tracking"},
      {"Attachments \u2014 click to show", "Hide attachments"}};
  std::vector<int> before;
  for (const auto& [collapsed, expanded] : parts) before.push_back(leftOf(collapsed));
  clickTooltip("Attachments \u2014 click to show");
  ASSERT_TRUE(runMainLoopUntil([&] { return shows("Add attachment"); }, 5s));
  settle();
  ASSERT_TRUE(test::waitUntilDrawn(*bar_));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Only the attachments are opened here, so the time chip keeps its collapsed tooltip.
    const std::string& now = i == 0 ? parts[i].first : parts[i].second;
    // Without this, a part missing both times would give -1 twice and pass as unmoved.
    EXPECT_GE(before[i], 0) << parts[i].first;
    EXPECT_EQ(leftOf(now), before[i]) << now << " moved";
  }
}

TEST_F(StatusBarTest, TrackingTheSelectedTaskShowsTheDotAndCountsUpEverySecond) {
  ASSERT_TRUE(open());
  QivDatabase& db = *container_.read(databaseProvider);
  const std::int64_t task = db.createTask({.title = "Write", .worldId = "11111111-1111-4111-8111-111111111111"});
  // With hours and minutes only, the text could stay the same for up to a minute, longer than the
  // five-second wait below.
  test::runTask(container_.read(settingsProvider).setShowSeconds(true));
  container_.controller(selectedTaskIdProvider).value(task);
  show(StatusBar::Layout::wide);
  clickTooltip("Start tracking");
  ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(activeTrackingProvider).taskId == task; }, 5s));
  settle();
  ASSERT_TRUE(db.getActiveTimeRecord().has_value());
  EXPECT_TRUE(shows("Stop tracking"));
  // This pointer is used throughout the wait for the next second, so it holds only while a tick
  // updates the chip in place.
  StatusChip* time = chip("Time tracked today \u2014 click for details");
  EXPECT_TRUE(time->hasDot());
  const Glib::ustring before = time->value();
  EXPECT_TRUE(runMainLoopUntil([&] { return time->value() != before; }, 5s))
      << "the running record counts up from " << before;

  // Another task selected: its total, no dot, no more ticking.
  container_.controller(selectedTaskIdProvider).value(task + 1);
  settle();
  // Looked up anew, because the change of selection may have rebuilt the chip.
  StatusChip* other = chip("Time tracked today \u2014 click for details");
  EXPECT_FALSE(other->hasDot());
  EXPECT_TRUE(shows("Start tracking"));

  // The tracked task has to be selected again: for another task the same button offers to start
  // tracking, not to stop.
  container_.controller(selectedTaskIdProvider).value(task);
  settle();
  clickTooltip("Stop tracking");
  EXPECT_TRUE(runMainLoopUntil([&] { return !container_.read(activeTrackingProvider).taskId.has_value(); }, 5s));
  EXPECT_FALSE(db.getActiveTimeRecord().has_value());
}

}  // namespace
}  // namespace qiv
