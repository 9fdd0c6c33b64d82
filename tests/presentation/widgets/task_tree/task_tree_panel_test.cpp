// The outline pane in a real window under Xvfb: toolbar, empty view,
// inline rename, context menu, tracking from a row, delete with tracking, published actions,
// drag and drop, and the rows kept in step with the controller.
#include "presentation/widgets/task_tree/task_tree_panel.h"

#include <gtest/gtest.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "presentation/widgets/root_window.h"
#include "core/theme/app_theme.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/task_tree/task_tree_view.h"
#include "core/async/spawn.h"
#include "support/async_test.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runMainLoopFor;
using test::runMainLoopUntil;
using test::runTask;
using test::xdotool;

class TaskTreePanelTest : public test::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    container_.overrideWith(taskTreeControllerFactoryProvider,
                            TaskTreeControllerFactory([](QivDatabase& db) -> std::shared_ptr<TaskTreeController> {
                              return std::make_shared<TaskTreeController>(db);
                            }));
    loadSettings();
    ASSERT_TRUE(runTask(container_.read(databaseManagerProvider).openDatabase((dir_ / ("tree-" + std::to_string(++files_) + ".qiv")).string())));
  }

  void TearDown() override {
    test::closeDialogs();
    if (panel_) box_.remove(*panel_);
    panel_.reset();
    if (outside_.get_parent()) box_.remove(outside_);
    if (window_) window_->remove();
    window_.reset();
    setRootWindow(nullptr);
  }

  QivDatabase& db() { return *container_.read(databaseProvider); }
  TaskTreeController& tree() { return *container_.read(taskTreeControllerProvider); }
  TaskTreeView& view() { return *panel_->treeViewForTesting(); }
  bool viewExists() { return panel_->treeViewForTesting() != nullptr; }
  std::optional<std::int64_t> selected() { return container_.read(selectedTaskIdProvider); }

  std::int64_t add(const std::string& title, std::optional<std::int64_t> parent = std::nullopt) {
    const std::size_t order = parent ? db().getChildTasks(*parent).size() : db().getTopLevelTasks().size();
    return db().createTask({.orderId = static_cast<std::int64_t>(order), .parentId = parent, .title = title,
                            .worldId = generateUuidV4()});
  }
  void reload() {
    runTask(tree().loadTree());
    if (panel_ && viewExists()) {
      ASSERT_TRUE(runMainLoopUntil([&] { return !view().modelForTesting().rebuilding(); }, 30s));
    }
  }

  void show() {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(420, 500);
    window_->move(0, 0);
    panel_ = std::make_unique<TaskTreePanel>(container_);
    outside_.set_text("outside");
    box_.pack_start(*panel_, Gtk::PACK_EXPAND_WIDGET);
    box_.pack_start(outside_, Gtk::PACK_SHRINK);
    window_->add(box_);
    window_->show_all();
    setRootWindow(window_.get());
    css_ = std::make_unique<ThemeCssInstaller>(window_->get_screen());
    css_->apply(*AppTheme::light());
    ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_mapped() && !tree().isLoading(); }, 10s));
    ASSERT_TRUE(test::waitUntilDrawn(*panel_));
    ASSERT_TRUE(test::focusWindow(*window_));
  }

  // Waits until the row of `taskId` is in the view and the view has drawn
  // since: the row's place is then laid out.
  bool waitForRowDrawn(std::int64_t taskId) {
    const bool there = runMainLoopUntil([&] { return view().modelForTesting().pathFor(taskId).has_value(); }, 10s);
    EXPECT_TRUE(there) << "no row for task " << taskId;
    const bool drawn = there && test::waitUntilDrawn(view());
    EXPECT_TRUE(!there || drawn) << "the outline was not drawn";
    return drawn;
  }

  // The screen point at the vertical `fraction` of the row of `taskId`.
  std::pair<int, int> rowPoint(std::int64_t taskId, double fraction = 0.5, int x = 120) {
    waitForRowDrawn(taskId);
    std::optional<Gtk::TreePath> path = view().modelForTesting().pathFor(taskId);
    EXPECT_TRUE(path);
    Gdk::Rectangle row;
    view().get_background_area(*path, *view().get_column(0), row);
    int rx = 0, ry = 0;
    view().get_bin_window()->get_root_coords(x, row.get_y() + static_cast<int>(row.get_height() * fraction), rx, ry);
    return {rx, ry};
  }
  void clickRow(std::int64_t taskId, int button = 1, const char* count = "") {
    auto [x, y] = rowPoint(taskId);
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " + count + std::to_string(button));
  }
  bool waitForRename() {
    return runMainLoopUntil([&] { return view().renamingTaskId().has_value(); }, 5s);
  }

  // The rows of the view's store as "title(child, ...)", compared with the
  // controller's tree: both must show the same ids in the same places.
  void expectRowsMirrorTree() {
    const Glib::RefPtr<Gtk::TreeStore>& store = view().modelForTesting().store();
    std::function<void(const Gtk::TreeNodeChildren&, const TaskTreeNode::List&)> compare =
        [&](const Gtk::TreeNodeChildren& rows, const TaskTreeNode::List& nodes) {
          ASSERT_EQ(rows.size(), nodes.size());
          std::size_t i = 0;
          for (const Gtk::TreeRow& row : rows) {
            EXPECT_EQ(view().modelForTesting().idAt(row), nodes[i]->task.id);
            compare(row.children(), *nodes[i]->children);
            ++i;
          }
        };
    compare(store->children(), tree().roots());
  }

  // The mapped row-menu item named `name`, once a menu is open.
  Gtk::MenuItem* openMenuItem(const std::string& name) {
    Gtk::MenuItem* found = nullptr;
    runMainLoopUntil([&] {
      for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        if (!w->get_mapped()) continue;
        for (Gtk::MenuItem* item : test::findAll<Gtk::MenuItem>(*w)) {
          if (item->get_name() == name && item->get_mapped()) found = item;
        }
      }
      return found != nullptr;
    }, 5s);
    return found;
  }
  // The screen point of the running mark in the row of `taskId` (the
  // view's narrow second column).
  std::pair<int, int> trackingMarkPoint(std::int64_t taskId) {
    waitForRowDrawn(taskId);
    std::optional<Gtk::TreePath> path = view().modelForTesting().pathFor(taskId);
    Gdk::Rectangle cell;
    view().get_background_area(*path, *view().get_column(1), cell);
    return rowPoint(taskId, 0.5, cell.get_x() + cell.get_width() / 2);
  }

  // The pixels of the right end of `taskId`'s row in the outline column,
  // where its child count is drawn and nothing else, that differ from the
  // row's own background.
  int badgeInk(std::int64_t taskId) {
    std::optional<Gtk::TreePath> path = view().modelForTesting().pathFor(taskId);
    if (!path) return -1;
    Gdk::Rectangle row;
    view().get_background_area(*path, *view().get_column(0), row);
    int x = 0, y = 0;
    view().convert_bin_window_to_widget_coords(row.get_x(), row.get_y(), x, y);
    Cairo::RefPtr<Cairo::ImageSurface> surface =
        Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, view().get_allocated_width(), view().get_allocated_height());
    gtk_widget_draw(GTK_WIDGET(view().gobj()), Cairo::Context::create(surface)->cobj());
    surface->flush();
    const auto pixel = [&](int px, int py) {
      const auto* line = reinterpret_cast<const std::uint32_t*>(surface->get_data() + py * surface->get_stride());
      return line[px] & 0xffffffu;
    };
    const int right = x + row.get_width();
    const std::uint32_t background = pixel(right - 60, y + row.get_height() / 2);
    int ink = 0;
    for (int py = y + 2; py < y + row.get_height() - 2; ++py) {
      for (int px = right - 40; px < right - 2; ++px) ink += pixel(px, py) != background;
    }
    return ink;
  }

  int files_ = 0;
  std::unique_ptr<Gtk::Window> window_;
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Entry outside_;
  std::unique_ptr<TaskTreePanel> panel_;
  std::unique_ptr<ThemeCssInstaller> css_;
};

TEST_F(TaskTreePanelTest, EmptyOutlineStartsTheFirstTaskInRenameMode) {
  show();
  ASSERT_NE(test::findLabel(*panel_, "No tasks yet"), nullptr);
  for (const char* disabled : {"New child task (Ctrl+Shift+N)", "Delete task", "Expand all", "Collapse all"}) {
    ASSERT_EQ(test::findByTooltip(*panel_, disabled).size(), 1u) << disabled;
    EXPECT_FALSE(test::findByTooltip(*panel_, disabled).front()->is_sensitive()) << disabled;
  }
  // Without a selection the child and move actions do nothing.
  runTask(panel_->createChildTaskFromShortcut());
  runTask(panel_->moveSelectedFromShortcut(TaskMove::down));
  EXPECT_TRUE(db().getTopLevelTasks().empty());

  ASSERT_TRUE(test::click(*test::findButton(*panel_, "Create your first task")));
  ASSERT_TRUE(waitForRename());
  ASSERT_EQ(db().getTopLevelTasks().size(), 1u);
  const std::int64_t first = db().getTopLevelTasks().front().id;
  EXPECT_EQ(selected(), first);
  EXPECT_EQ(panel_->editingTaskIdForTesting(), first);
  xdotool("type --delay 20 '  Alpha  '");
  xdotool("key Return");
  ASSERT_TRUE(runMainLoopUntil([&] { return db().getTaskById(first)->title == "Alpha"; }, 5s)) << "trimmed";
  EXPECT_FALSE(view().renamingTaskId());
  EXPECT_FALSE(panel_->editingTaskIdForTesting());
  EXPECT_TRUE(test::findByTooltip(*panel_, "Delete task").front()->is_sensitive());
}

// A task the store refuses to create is reported, and the title typed for
// it lands in no field: not in the one that had the focus (the note of
// another task).
TEST_F(TaskTreePanelTest, AFailedCreationSaysSoAndTheTitleTypedNextLandsInNoField) {
  add("A");
  reload();
  show();
  QivDatabaseInternals::connection(db()).executeScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  for (bool child : {false, true}) {
    SCOPED_TRACE(child ? "a child task" : "a root task");
    outside_.set_text("");
    outside_.grab_focus();
    ASSERT_TRUE(runMainLoopUntil([&] { return outside_.has_focus(); }, 5s));
    container_.controller(selectedTaskIdProvider).value(db().getTopLevelTasks().front().id);
    EXPECT_NO_THROW(runTask(child ? panel_->createChildTaskFromShortcut() : panel_->createTaskFromShortcut()));
    MessageBar* bar = MessageBar::forWindow(*window_);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->text(), "Could not create the task: disk I/O error");
    EXPECT_EQ(bar->kind(), MessageKind::failure);
    xdotool("type --delay 20 'Groceries'");
    // A key typed into the field afterwards: once it is there, the title's
    // keys have been handled too.
    outside_.grab_focus();
    ASSERT_TRUE(runMainLoopUntil([&] { return outside_.has_focus(); }, 5s));
    xdotool("type --delay 20 'z'");
    ASSERT_TRUE(runMainLoopUntil([&] { return !outside_.get_text().empty(); }, 10s));
    EXPECT_EQ(outside_.get_text(), "z") << "the title went into the field that had the focus";
    EXPECT_EQ(db().getTopLevelTasks().size(), 1u);
    EXPECT_TRUE(db().getChildTasks(db().getTopLevelTasks().front().id).empty());
  }
}

TEST_F(TaskTreePanelTest, RenameKeepsTheTitleOnEscapeAndCommitsOnFocusLossOrANewRename) {
  const std::int64_t a = add("A");
  const std::int64_t b = add("B");
  show();
  struct Case {
    const char* typed;
    std::function<void()> end;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"Kept", [] { xdotool("key Escape"); }, "A"},
      {"Lost focus", [&] { test::click(outside_); }, "Lost focus"},
      {"   ", [] { xdotool("key Return"); }, ""},
  };
  int doubleClickMs = 400;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleClickMs, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Clicks within the toolkit's double-click time of the last case's
    // would count as its third and fourth, not as a double-click of their own.
    if (&c != &cases.front()) runMainLoopFor(std::chrono::milliseconds(doubleClickMs + 100));
    clickRow(a, 1, "--repeat 2 --delay 80 ");
    ASSERT_TRUE(waitForRename());
    xdotool(std::string("type --delay 20 '") + c.typed + "'");
    c.end();
    ASSERT_TRUE(runMainLoopUntil([&] { return !view().renamingTaskId(); }, 5s));
    EXPECT_TRUE(runMainLoopUntil([&] { return db().getTaskById(a)->title == c.title; }, 10s))
        << db().getTaskById(a)->title;
  }

  // Creating a task while B is being renamed commits B's text first.
  clickRow(b, 1, "--repeat 2 --delay 80 ");
  ASSERT_TRUE(waitForRename());
  xdotool("type --delay 20 'Bee'");
  runTask(panel_->createTaskFromShortcut());
  ASSERT_TRUE(runMainLoopUntil([&] { return db().getTaskById(b)->title == "Bee"; }, 5s));
  ASSERT_TRUE(runMainLoopUntil([&] { return view().renamingTaskId() == selected() && selected() != b; }, 5s));
}

TEST_F(TaskTreePanelTest, RightClickOpensTheRowMenuWithoutSelecting) {
  const std::int64_t a = add("A");
  const std::int64_t x = add("X", a);
  add("Y", a);
  reload();
  tree().toggleExpanded(a);
  show();
  container_.controller(selectedTaskIdProvider).value(a);
  clickRow(x, 3);
  std::vector<Gtk::MenuItem*> items;
  ASSERT_TRUE(runMainLoopUntil([&] {
    items.clear();
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      if (w->get_mapped()) {
        for (Gtk::MenuItem* item : test::findAll<Gtk::MenuItem>(*w)) items.push_back(item);
      }
    }
    return !items.empty();
  }, 5s));
  EXPECT_EQ(selected(), a) << "a right click does not select";
  std::map<std::string, bool> moves;
  for (Gtk::MenuItem* item : items) {
    const std::string name = item->get_name();
    for (TaskMove move : {TaskMove::up, TaskMove::down, TaskMove::toParentLevel, TaskMove::underPrevious}) {
      if (name == taskMoveName(move)) moves[name] = item->is_sensitive();
    }
  }
  EXPECT_EQ(moves, (std::map<std::string, bool>{
                       {"up", false}, {"down", true}, {"toParentLevel", true}, {"underPrevious", false}}));
  EXPECT_NE(test::findLabel(*items.front()->get_toplevel(), "Alt+Shift+↓"), nullptr);
  xdotool("key Escape");
}

TEST_F(TaskTreePanelTest, DeletingAnAncestorOfTheTrackedTaskClosesItsRecordAndTheSelection) {
  const std::int64_t a = add("A");
  const std::int64_t x = add("X", a);
  const std::int64_t y = add("Y", x);
  const std::int64_t other = add("Other");
  show();
  const std::int64_t record =
      db().createTimeRecord({.taskId = y, .startTime = QivDatabase::nowIso(), .worldId = generateUuidV4()});
  container_.controller(activeTrackingProvider).value(RunningRecord{.taskId = y, .recordId = record});
  container_.controller(selectedTaskIdProvider).value(x);

  runTask(panel_->deleteTask(other));
  EXPECT_EQ(container_.read(activeTrackingProvider).taskId, y) << "an unrelated delete leaves tracking alone";
  EXPECT_EQ(selected(), x);

  runTask(panel_->deleteTask(a));
  EXPECT_TRUE(db().getTimeRecordById(record)->endTime);
  EXPECT_FALSE(container_.read(activeTrackingProvider).taskId);
  EXPECT_FALSE(container_.read(activeTrackingProvider).recordId);
  EXPECT_FALSE(selected());
  EXPECT_EQ(db().getTaskById(y)->removed, 1);
  expectRowsMirrorTree();
}

// Tracking known only by its task and start (its record was never written):
// deleting the task still leaves the tracked span in the store.
TEST_F(TaskTreePanelTest, DeletingATrackedTaskWithoutItsRecordWritesTheTrackedSpan) {
  const std::int64_t a = add("A");
  show();
  const Instant start = *QivDatabase::parseIso("2026-01-05T08:00:00.000Z");
  container_.controller(activeTrackingProvider).value(RunningRecord{.taskId = a, .start = start});
  runTask(panel_->deleteTask(a));
  const std::vector<TimelineEntry> records = db().getTimelineForTask(a);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().startTime, QivDatabase::formatIsoMillis(start));
  EXPECT_TRUE(records.front().endTime);
  EXPECT_FALSE(container_.read(activeTrackingProvider).taskId);
  EXPECT_FALSE(container_.read(activeTrackingProvider).start);
}

TEST_F(TaskTreePanelTest, TheMenuOutlinesItsRowAndDeleteFromItSelectsANeighbourEverywhere) {
  const std::int64_t p = add("P");
  const std::int64_t q = add("Q");
  const std::int64_t q1 = add("Q1", q);
  const std::int64_t r = add("R");
  show();
  tree().revealNode(q1);
  auto viewSelection = [&]() -> std::optional<std::int64_t> {
    Gtk::TreeModel::iterator row = view().get_selection()->get_selected();
    if (!row) return std::nullopt;
    return view().modelForTesting().idAt(row);
  };
  auto deleteFromMenu = [&](std::int64_t row) {
    clickRow(row, 3);
    ASSERT_TRUE(runMainLoopUntil([&] { return view().menuTaskIdForTesting() == row; }, 5s))
        << "the row of the open menu is outlined";
    Gtk::MenuItem* item = nullptr;
    runMainLoopUntil([&] {
      for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        if (!w->get_mapped()) continue;
        for (Gtk::MenuItem* candidate : test::findAll<Gtk::MenuItem>(*w)) {
          for (Gtk::Label* label : test::findAll<Gtk::Label>(*candidate)) {
            if (label->get_text() == "Delete" && candidate->get_mapped()) item = candidate;
          }
        }
      }
      return item != nullptr;
    }, 5s);
    ASSERT_NE(item, nullptr);
    test::click(*item);
    ASSERT_TRUE(runMainLoopUntil([&] { return db().getTaskById(row)->removed == 1; }, 5s));
    EXPECT_FALSE(view().menuTaskIdForTesting());
  };
  // The only child gives way to its parent, a task to its next sibling; a
  // delete elsewhere leaves the selection and its highlight alone.
  container_.controller(selectedTaskIdProvider).value(q1);
  deleteFromMenu(q1);
  EXPECT_EQ(selected(), q);
  EXPECT_EQ(viewSelection(), q);
  deleteFromMenu(q);
  EXPECT_EQ(selected(), r);
  EXPECT_EQ(viewSelection(), r);
  container_.controller(selectedTaskIdProvider).value(p);
  deleteFromMenu(r);
  EXPECT_EQ(selected(), p);
  EXPECT_EQ(viewSelection(), p);
  expectRowsMirrorTree();
}

TEST_F(TaskTreePanelTest, TrackingStartsFromTheRowMenuAndStopsFromTheRunningMark) {
  const std::int64_t a = add("A");
  const std::int64_t b = add("B");
  show();
  auto menuChoice = [&](std::int64_t row) -> std::string {
    clickRow(row, 3);
    Gtk::MenuItem* item = openMenuItem("tracking");
    if (!item) return "no menu";
    const std::string label = test::findAll<Gtk::Label>(*item).front()->get_text();
    test::click(*item);
    return label;
  };
  auto running = [&]() { return db().getActiveTimeRecord(); };

  EXPECT_EQ(menuChoice(b), "Start tracking");
  ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(activeTrackingProvider).taskId == b; }, 5s));
  ASSERT_TRUE(running());
  const std::int64_t first = running()->id;
  EXPECT_EQ(running()->taskId, b);
  EXPECT_EQ(container_.read(activeTrackingProvider).recordId, first);

  // Another row's choice moves the timing over; the first record ends.
  EXPECT_EQ(menuChoice(a), "Start tracking");
  ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(activeTrackingProvider).taskId == a; }, 5s));
  EXPECT_TRUE(db().getTimeRecordById(first)->endTime);
  ASSERT_TRUE(running());
  const std::int64_t second = running()->id;
  EXPECT_EQ(running()->taskId, a);

  // Only the tracked row has the mark: the same spot on B just selects it.
  const std::pair<int, int> markOnA = trackingMarkPoint(a);
  EXPECT_TRUE(test::clickAt({markOnA.first, rowPoint(b).second}));
  ASSERT_TRUE(runMainLoopUntil([&] { return selected() == b; }, 5s));
  EXPECT_EQ(container_.read(activeTrackingProvider).taskId, a);

  EXPECT_TRUE(test::clickAt(markOnA));
  ASSERT_TRUE(runMainLoopUntil([&] { return !container_.read(activeTrackingProvider).taskId; }, 5s));
  EXPECT_TRUE(db().getTimeRecordById(second)->endTime);
  EXPECT_FALSE(running());
  EXPECT_EQ(selected(), b) << "pressing the mark does not select its row";

  EXPECT_EQ(menuChoice(a), "Start tracking");
  ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(activeTrackingProvider).taskId == a; }, 5s));
  EXPECT_EQ(menuChoice(a), "Stop tracking");
  ASSERT_TRUE(runMainLoopUntil([&] { return !container_.read(activeTrackingProvider).taskId; }, 5s));
  EXPECT_FALSE(running());
}

TEST_F(TaskTreePanelTest, PublishedActionsBelongToTheNewestPanel) {
  const std::int64_t a = add("A");
  add("B");
  show();
  ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(taskCreationProvider).has_value(); }, 5s));
  container_.controller(selectedTaskIdProvider).value(a);
  runTask(container_.read(taskMoveProvider)(TaskMove::down));
  EXPECT_EQ(tree().roots().back()->task.id, a);

  auto second = std::make_unique<TaskTreePanel>(container_);
  box_.pack_start(*second, Gtk::PACK_EXPAND_WIDGET);
  second->show();
  test::runWhatIsDue();  // the new panel publishes its actions on an idle turn
  box_.remove(*panel_);
  panel_.reset();
  ASSERT_TRUE(container_.read(taskCreationProvider).has_value()) << "the newer panel's actions stay";
  ASSERT_TRUE(container_.read(taskMoveProvider));
  box_.remove(*second);
  second.reset();
  EXPECT_FALSE(container_.read(taskCreationProvider).has_value());
  EXPECT_FALSE(container_.read(taskMoveProvider));
}

TEST_F(TaskTreePanelTest, RowsFollowEditsMovesAndReloads) {
  const std::int64_t a = add("A");
  const std::int64_t b = add("B");
  const std::int64_t x = add("X", a);
  add("Y", x);
  show();
  expectRowsMirrorTree();
  runTask(tree().createTask(x));
  EXPECT_TRUE(view().row_expanded(*view().modelForTesting().pathFor(a)) == false) << "only the parent X opened";
  runTask(tree().moveTask(x, b, 0));
  expectRowsMirrorTree();
  EXPECT_TRUE(view().row_expanded(*view().modelForTesting().pathFor(b)));
  EXPECT_TRUE(view().row_expanded(*view().modelForTesting().pathFor(x))) << "its expansion moved with it";
  runTask(tree().moveUp(b));
  runTask(tree().moveToParentLevel(x));
  runTask(tree().moveUnderPrevious(a));
  expectRowsMirrorTree();
  db().updateTask(a, {.title = "Renamed elsewhere"});
  add("New elsewhere");
  reload();
  expectRowsMirrorTree();
  EXPECT_TRUE(view().row_expanded(*view().modelForTesting().pathFor(x))) << "kept over the reload";
  tree().collapseAll();
  EXPECT_FALSE(view().row_expanded(*view().modelForTesting().pathFor(b)));
  runTask(tree().deleteTask(b));
  expectRowsMirrorTree();
}

// A row that gets its first child while the outline is shown, as the first
// tasks of a new file do, shows its child count at once, whatever the rows
// above it hold and however deep it lies: not only once the outline is
// built anew.
TEST_F(TaskTreePanelTest, AChildCountShowsOnARowThatGainsItsFirstChildWhileShown) {
  show();
  const std::int64_t plain = runTask(tree().createTask(std::nullopt));
  // A, then B under A, C under B, D under C: each in turn gains its first child.
  std::vector<std::int64_t> chain{runTask(tree().createTask(std::nullopt))};
  for (int depth = 0; depth < 3; ++depth) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const std::int64_t task = chain.back();
    ASSERT_TRUE(waitForRowDrawn(task));
    EXPECT_EQ(badgeInk(task), 0) << "no children yet";
    chain.push_back(runTask(tree().createTask(task)));
    EXPECT_TRUE(runMainLoopUntil([&] { return badgeInk(task) > 20; }, 5s)) << badgeInk(task);
    for (std::size_t above = 0; above + 1 < chain.size(); ++above) {
      EXPECT_GT(badgeInk(chain[above]), 20) << "the count of the row at depth " << above << " stays";
    }
  }
  EXPECT_EQ(badgeInk(plain), 0);
}

TEST_F(TaskTreePanelTest, ALargeOutlineIsRefilledOverSeveralTurnsEvenWhenEditedMeanwhile) {
  const std::int64_t a = add("A");
  show();
  QivDatabaseInternals::connection(db()).executeScript(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 40000) "
      "INSERT INTO tasks (parent_id, world_id, order_id, title, timestamp) "
      "SELECT " + std::to_string(a) + ", lower(hex(randomblob(16))), x, 'T' || x, '2026-01-01T00:00:00.000000Z' FROM n;");
  tree().toggleExpanded(a);
  bool loaded = false;
  spawn([&]() -> Task<void> {
    co_await tree().loadTree();
    loaded = true;
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return loaded; }, 60s));
  EXPECT_TRUE(view().modelForTesting().rebuilding()) << "expected to take more than one turn";
  // An edit while the rows are refilled starts the fill again from the new tree.
  const std::int64_t b = runTask(tree().createTask(std::nullopt));
  ASSERT_TRUE(runMainLoopUntil([&] { return !view().modelForTesting().rebuilding(); }, 60s));
  expectRowsMirrorTree();
  EXPECT_TRUE(view().row_expanded(*view().modelForTesting().pathFor(a)));
  EXPECT_EQ(view().modelForTesting().pathFor(b)->to_string(), "1");
}

TEST_F(TaskTreePanelTest, DraggingARowDropsItAboveInsideOrBelowAnother) {
  // The zone follows the dragged card's top edge: grabbed at the middle, a
  // row held at another's middle is dropped above it; grabbed in its top
  // quarter, below its target's middle it is dropped inside; held at the
  // target's bottom edge, below.
  struct Case {
    double grab;
    double hold;
    std::vector<std::string> roots;
    std::vector<std::string> underD;
  };
  const std::vector<Case> cases = {
      {0.5, 0.5, {"A", "C", "B", "D"}, {}},
      {0.1, 0.45, {"A", "C", "D"}, {"B"}},
      {0.05, 0.95, {"A", "C", "D", "B"}, {}},
  };
  show();
  for (const Case& c : cases) {
    for (const TaskRow& row : db().getTopLevelTasks()) db().deleteTask(row.id);
    std::map<std::string, std::int64_t> ids;
    for (const char* title : {"A", "B", "C", "D"}) ids[title] = add(title);
    reload();
    auto [fromX, fromY] = rowPoint(ids["B"], c.grab);
    auto [toX, toY] = rowPoint(ids["D"], c.hold);
    xdotool("mousemove " + std::to_string(fromX) + " " + std::to_string(fromY) + " mousedown 1");
    for (int step = 1; step <= 8; ++step) {
      xdotool("mousemove " + std::to_string(fromX + step * 2) + " " +
              std::to_string(fromY + (toY - fromY) * step / 8));
    }
    xdotool("mousemove " + std::to_string(toX) + " " + std::to_string(toY));
    EXPECT_EQ(view().dropTargetForTesting(), ids["D"]);
    xdotool("mouseup 1");
    ASSERT_TRUE(runMainLoopUntil([&] { return !view().draggedTaskIdForTesting(); }, 5s));
    std::vector<std::string> roots, underD;
    auto read = [&] {
      roots.clear();
      underD.clear();
      for (const TaskRow& row : db().getTopLevelTasks()) roots.push_back(row.title);
      for (const TaskRow& row : db().getChildTasks(ids["D"])) underD.push_back(row.title);
      std::vector<std::string> shown;
      for (const auto& node : tree().roots()) shown.push_back(node->task.title);
      return roots == c.roots && underD == c.underD && shown == c.roots && !view().modelForTesting().rebuilding();
    };
    runMainLoopUntil(read, 10s);
    EXPECT_EQ(roots, c.roots) << "grab " << c.grab << " hold " << c.hold;
    EXPECT_EQ(underD, c.underD);
    expectRowsMirrorTree();
  }
}

// A program that is busy while the row is dragged gets the press, the moves
// and the release all at once: the release comes before the outline has
// followed the pointer to any row, and the row is still dropped where it
// was let go. A release off every row drops nothing.
TEST_F(TaskTreePanelTest, ARowReleasedBeforeTheOutlineCaughtUpIsDroppedWhereItWasLetGo) {
  show();
  std::map<std::string, std::int64_t> ids;
  for (const char* title : {"A", "B", "C", "D"}) ids[title] = add(title);
  reload();
  const auto dragAtOnce = [&](std::pair<int, int> from, std::pair<int, int> to) {
    std::string moves = "mousemove " + std::to_string(from.first) + " " + std::to_string(from.second) + " mousedown 1";
    for (int step = 1; step <= 8; ++step) {
      moves += " mousemove " + std::to_string(from.first + step * 2) + " " +
               std::to_string(from.second + (to.second - from.second) * step / 8);
    }
    moves += " mousemove " + std::to_string(to.first) + " " + std::to_string(to.second) + " mouseup 1";
    // Run while the main loop stands still, so every event waits in the queue.
    ASSERT_EQ(std::system(("xdotool " + moves).c_str()), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return view().draggedTaskIdForTesting().has_value(); }, 5s));
    ASSERT_TRUE(runMainLoopUntil([&] { return !view().draggedTaskIdForTesting(); }, 5s));
  };
  const auto roots = [&] {
    std::vector<std::string> titles;
    for (const TaskRow& row : db().getTopLevelTasks()) titles.push_back(row.title);
    return titles;
  };
  dragAtOnce(rowPoint(ids["B"]), rowPoint(ids["D"]));
  EXPECT_TRUE(runMainLoopUntil([&] { return roots() == std::vector<std::string>{"A", "C", "B", "D"}; }, 10s))
      << testing::PrintToString(roots());

  // Let go beside the window.
  dragAtOnce(rowPoint(ids["A"]), {700, rowPoint(ids["D"]).second});
  EXPECT_EQ(roots(), (std::vector<std::string>{"A", "C", "B", "D"}));
  expectRowsMirrorTree();
}

}  // namespace
}  // namespace qiv
