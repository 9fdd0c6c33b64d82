// The note pane in a real window under Xvfb over a real store: typing into
// the editor, auto-save after the interval, the saves at a task switch and
// through the flush hook, each flush point while the editor's change report
// has not run yet, and the failures that must keep the text.
#include "presentation/widgets/task_editor/task_editor_panel.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <memory>

#include "presentation/widgets/root_window.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "data/services/database_manager.h"
#include "data/services/task_write_service.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/run_sync_with_progress.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/task_tree/task_tree_panel.h"
#include "support/async_test.h"
#include "support/fake_sync_service.h"
#include "support/manual_clock.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

class TaskEditorPanelTest : public test::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    container_.overrideWith(syncServiceProvider, std::shared_ptr<SyncService>(sync_));
    loadSettings();
    openDatabase("notes.qiv");
    a_ = add("A", R"([{"insert":"stored A\n"}])");
    b_ = add("B", R"([{"insert":"stored B\n"}])");
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(700, 500);
    window_->move(0, 0);
    setRootWindow(window_.get());
    makePanel();
  }

  // A panel in the window, its hooks published.
  void makePanel() {
    panel_ = std::make_unique<TaskEditorPanel>(container_);
    window_->add(*panel_);
    window_->show_all();
    ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_mapped(); }, 10s));
    test::focusWindow(*window_);
    ASSERT_TRUE(runMainLoopUntil([&] { return static_cast<bool>(container_.read(editorFlushProvider)); }, 5s));
  }

  void TearDown() override {
    if (window_) window_->remove();
    panel_.reset();
    window_.reset();
    setRootWindow(nullptr);
    test::settle(50ms);
  }

  QivDatabase& db() { return *container_.read(databaseProvider); }
  std::int64_t add(const std::string& title, const std::string& content) {
    return db().createTask({.orderId = 0, .title = title, .worldId = generateUuidV4(), .content = content});
  }
  std::string stored(std::int64_t id) { return db().getTaskById(id)->content.value_or(""); }
  std::size_t contentHistory(std::int64_t id) {
    std::size_t n = 0;
    for (const domain::HistoryEntry& row : db().getLocalHistoryAfterIds(0, 0, 0)) {
      n += row.entityType == domain::HistoryEntityType::task && row.entityId == id && row.field == "content";
    }
    return n;
  }
  void select(std::optional<std::int64_t> id) {
    container_.controller(selectedTaskIdProvider).value(id);
    if (id) ASSERT_TRUE(runMainLoopUntil([&] { return panel_->loadedTaskIdForTesting() == id && panel_->editorForTesting(); }, 5s));
    test::runWhatIsDue();
  }
  std::string shown() { return panel_->editorForTesting()->contentAsJson(); }
  // Changes the note at its end as a keystroke does; the caller acts before
  // the editor's change report has had a turn of the loop.
  void editUnreported(const std::string& text) {
    EditorController& controller = panel_->editorForTesting()->controller();
    const std::size_t end = controller.document().length() - 1;
    controller.replaceText(end, 0, text, TextSelection{end + text.size(), end + text.size()});
    ASSERT_FALSE(panel_->modifiedForTesting()) << "the change was reported already";
  }
  // Types at the end of the note, as a person would, and waits for the change report.
  void type(const std::string& text) {
    RichTextView& view = panel_->editorForTesting()->editor();
    ASSERT_TRUE(test::click(view));
    ASSERT_TRUE(runMainLoopUntil([&] { return view.has_focus(); }, 5s));
    ASSERT_TRUE(test::pressKey("ctrl+End"));
    ASSERT_TRUE(test::typeText(text));
    ASSERT_TRUE(runMainLoopUntil([&] { return panel_->modifiedForTesting(); }, 5s));
  }
  std::string barText() {
    MessageBar* bar = MessageBar::forWindow(*window_);
    return bar ? bar->text() : std::string();
  }

  std::shared_ptr<test::FakeSyncService> sync_ = std::make_shared<test::FakeSyncService>();
  std::int64_t a_ = 0, b_ = 0;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<TaskEditorPanel> panel_;
};

TEST_F(TaskEditorPanelTest, ShowsTheEmptyStateAndAMissingTask) {
  EXPECT_TRUE(test::findLabel(*panel_, "Select a task to edit")->get_visible());
  container_.controller(selectedTaskIdProvider).value(999);
  ASSERT_TRUE(runMainLoopUntil([&] { return panel_->messageForTesting().get_visible(); }, 5s));
  EXPECT_EQ(panel_->messageForTesting().get_text(), "Task not found");
}

TEST_F(TaskEditorPanelTest, AutoSavesOnlyAfterAQuietInterval) {
  runTask(container_.read(settingsProvider).setAutoSaveInterval(1));
  select(a_);
  EXPECT_NE(shown().find("stored A"), std::string::npos);
  type("xy");
  EXPECT_EQ(stored(a_), R"([{"insert":"stored A\n"}])") << "written before the interval";
  ASSERT_TRUE(runMainLoopUntil([&] { return !panel_->modifiedForTesting(); }, 5s));
  EXPECT_NE(stored(a_).find("stored Axy"), std::string::npos);
  EXPECT_EQ(contentHistory(a_), 2u);  // creation and this change
  ASSERT_TRUE(runMainLoopUntil([&] { return !container_.read(editorModifiedProvider); }, 2s));
}

// A refused auto-save is tried again on its own, later each time, so the
// note is written once the disk takes it again, with no key pressed.
TEST_F(TaskEditorPanelTest, AFailedAutoSaveIsRetriedLaterAndLaterUntilItIsWritten) {
  using std::chrono::milliseconds;
  runTask(container_.read(settingsProvider).setAutoSaveInterval(1));
  select(a_);
  test::ManualClock clock;
  type("xy");
  QivDatabaseInternals::connection(db()).executeScript(
      "CREATE TRIGGER refuse BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'no room'); END;");
  clock.advance(1s);
  EXPECT_EQ(barText(), "Failed to save task: no room");
  EXPECT_TRUE(panel_->modifiedForTesting());
  // Each retry fails again, after twice the wait of the one before.
  milliseconds wait = TaskEditorPanel::kFirstAutoSaveRetry;
  for (int retry = 0; retry < 3; ++retry) {
    const std::int64_t before = contentHistory(a_);
    clock.advance(wait - 1ms);
    clock.advance(1ms);
    EXPECT_EQ(contentHistory(a_), before);
    EXPECT_TRUE(panel_->modifiedForTesting());
    wait *= 2;
  }
  QivDatabaseInternals::connection(db()).executeScript("DROP TRIGGER refuse;");
  clock.advance(wait - 1ms);
  EXPECT_TRUE(panel_->modifiedForTesting()) << "not before its time";
  clock.advance(1ms);
  EXPECT_FALSE(panel_->modifiedForTesting());
  EXPECT_NE(stored(a_).find("stored Axy"), std::string::npos);
}

TEST_F(TaskEditorPanelTest, SwitchingTaskWritesTheNoteAndBackShowsIt) {
  select(a_);
  type("1");
  select(b_);
  EXPECT_NE(stored(a_).find("stored A1"), std::string::npos);
  EXPECT_NE(shown().find("stored B"), std::string::npos);
  select(a_);
  EXPECT_NE(shown().find("stored A1"), std::string::npos);
  EXPECT_FALSE(panel_->modifiedForTesting());
}

TEST_F(TaskEditorPanelTest, FlushHookWritesOnlyWhatIsModified) {
  select(a_);
  ASSERT_TRUE(runMainLoopUntil([&] { return static_cast<bool>(container_.read(editorFlushProvider)); }, 5s));
  runTask(container_.read(editorFlushProvider)());
  EXPECT_EQ(contentHistory(a_), 1u) << "a flush with nothing modified writes nothing";
  type("z");
  runTask(container_.read(editorFlushProvider)());
  EXPECT_NE(stored(a_).find("stored Az"), std::string::npos);
  EXPECT_FALSE(panel_->modifiedForTesting());
  panel_.reset();
  EXPECT_FALSE(container_.read(editorFlushProvider)) << "the hook goes with the panel";
}

// A note whose task was deleted meanwhile (from another view, a sync or an
// agent) is not written into the removed row: the user is told, and the
// text comes back when the task is opened again.
TEST_F(TaskEditorPanelTest, ASaveToARemovedTaskIsRefusedAndTheTextKept) {
  select(a_);
  type("late");
  ASSERT_TRUE(db().deleteTask(a_));
  const std::size_t history = contentHistory(a_);
  select(b_);
  EXPECT_EQ(stored(a_), R"([{"insert":"stored A\n"}])");
  EXPECT_EQ(contentHistory(a_), history);
  EXPECT_EQ(barText(), "Failed to save task: the task was deleted");
  ASSERT_TRUE(container_.read(unsavedNotesProvider).contains(a_));

  // The flush path fails its future and keeps the note modified.
  type("b");
  ASSERT_TRUE(db().deleteTask(b_));
  EXPECT_THROW(runTask(panel_->flushPendingSave()), std::runtime_error);
  EXPECT_TRUE(panel_->modifiedForTesting());

  ASSERT_TRUE(db().undeleteTask(a_, "2030-01-01T00:00:00.000Z"));
  select(a_);
  EXPECT_NE(shown().find("stored Alate"), std::string::npos);
  EXPECT_TRUE(panel_->modifiedForTesting()) << "the kept text is written on the next save";
  runTask(panel_->flushPendingSave());
  EXPECT_NE(stored(a_).find("stored Alate"), std::string::npos);
  EXPECT_FALSE(container_.read(unsavedNotesProvider).contains(a_));
}

// Two notes equal when loaded (both empty, typically) say nothing about
// what the editor holds after typing: the next task shows its own note.
TEST_F(TaskEditorPanelTest, ATaskSwitchShowsExactlyTheNewTasksNote) {
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
    bool reported;  // the change report ran before the switch
  };
  const std::string same = R"([{"insert":"same\n"}])";
  const std::vector<Case> table = {
      {"no content, reported", std::nullopt, std::nullopt, true},
      {"empty content, reported", "", "", true},
      {"equal notes, reported", same, same, true},
      {"no content, report pending", std::nullopt, std::nullopt, false},
      {"equal notes, report pending", same, same, false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const std::int64_t first = db().createTask({.title = "first", .worldId = generateUuidV4(), .content = c.first});
    const std::int64_t second = db().createTask({.title = "second", .worldId = generateUuidV4(), .content = c.second});
    select(first);
    const std::string untouched = shown();
    if (c.reported) {
      type("one");
    } else {
      editUnreported("one");
    }
    container_.controller(selectedTaskIdProvider).value(second);
    ASSERT_TRUE(runMainLoopUntil([&] { return panel_->loadedTaskIdForTesting() == second; }, 5s));
    test::runWhatIsDue();
    EXPECT_EQ(shown(), untouched) << "the first task's text came along";
    EXPECT_FALSE(panel_->modifiedForTesting());
    type("two");
    select(first);
    EXPECT_NE(stored(first).find("one"), std::string::npos) << stored(first);
    EXPECT_EQ(stored(second).find("one"), std::string::npos) << stored(second);
    EXPECT_NE(stored(second).find("two"), std::string::npos) << stored(second);
    EXPECT_EQ(shown().find("two"), std::string::npos) << shown();
    select(std::nullopt);
  }
}

// Each flush point writes what the editor holds, also when its change
// report has not run yet (the last keystrokes before a click or a quit).
TEST_F(TaskEditorPanelTest, EveryFlushPointWritesTheTextBeforeTheEditorReportedIt) {
  const fs::path file = dir_ / "notes.qiv";
  struct Case {
    const char* point;
    std::function<void()> act;
  };
  const std::vector<Case> table = {
      {"switch", [&] { container_.controller(selectedTaskIdProvider).value(b_); }},
      {"cleared", [&] { container_.controller(selectedTaskIdProvider).value(std::nullopt); }},
      {"close",
       [&] {
         window_->remove();
         panel_.reset();
       }},
      {"exit",
       [&] {
         EXPECT_TRUE(runTask(AppMenuBar::runExitSequence(container_)));
         ASSERT_TRUE(runTask(container_.read(databaseManagerProvider).openDatabase(file.string())));
       }},
      {"sync", [&] { runTask(runSync(container_)); }},
      // What the agent server awaits before each write tool.
      {"agent", [&] { runTask(container_.read(editorFlushProvider)()); }},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.point);
    if (!panel_) makePanel();
    select(a_);
    editUnreported(std::string(" ") + c.point);
    c.act();
    EXPECT_NE(stored(a_).find(c.point), std::string::npos) << stored(a_);
    test::runWhatIsDue();  // the editor's change report, a turn later
    if (panel_) EXPECT_FALSE(panel_->modifiedForTesting()) << "the late report marked the written text again";
  }
  EXPECT_EQ(sync_->syncs, 1);
}

// Work that yields at the default idle priority (a sync applying a large
// packet, the outline's refill) runs without pause while the user types
// and clicks another task.
TEST_F(TaskEditorPanelTest, TypingWhileDefaultIdleWorkRunsIsKeptAcrossASwitch) {
  select(a_);
  RichTextView& view = panel_->editorForTesting()->editor();
  ASSERT_TRUE(test::click(view));
  ASSERT_TRUE(runMainLoopUntil([&] { return view.has_focus(); }, 5s));
  ASSERT_TRUE(test::pressKey("ctrl+End"));
  sigc::connection busy = Glib::signal_idle().connect([] { return true; });
  ASSERT_TRUE(test::typeText("busy"));
  ASSERT_TRUE(runMainLoopUntil([&] { return shown().find("stored Abusy") != std::string::npos; }, 5s));
  container_.controller(selectedTaskIdProvider).value(b_);
  ASSERT_TRUE(runMainLoopUntil([&] { return panel_->loadedTaskIdForTesting() == b_; }, 5s));
  EXPECT_NE(stored(a_).find("stored Abusy"), std::string::npos) << stored(a_);
  EXPECT_NE(shown().find("stored B"), std::string::npos) << shown();
  busy.disconnect();
  select(a_);
  EXPECT_NE(shown().find("stored Abusy"), std::string::npos) << shown();
}

// Deleting the open task from the outline is the user's own choice: the
// unsaved text goes with the task, without a failure and without being
// kept for later.
// Another writer (a sync, an agent) changes the open note while the user
// types, and the editor keeps the user's text: its save never writes over
// that change. Edits of different places end merged in the note and in the
// editor; edits of one place keep the other text as a conflict copy. The
// window and the sync journal say which.
// A sync or an agent writes the open note straight into the store while
// nothing is typed: the editor shows the new text with nobody telling it,
// and after a save of its own it still follows the next one.
TEST_F(TaskEditorPanelTest, TheOpenNoteFollowsWhatAnotherWriterStores) {
  select(a_);
  ASSERT_TRUE(db().updateTask(a_, {.content = R"([{"insert":"from a sync\n"}])"}));
  EXPECT_TRUE(runMainLoopUntil([&] { return shown().find("from a sync") != std::string::npos; }, 5s)) << shown();
  type("!");
  runTask(container_.read(editorFlushProvider)());
  ASSERT_NE(stored(a_).find("from a sync!"), std::string::npos) << stored(a_);
  ASSERT_TRUE(db().updateTask(a_, {.content = R"([{"insert":"from an agent\n"}])"}));
  EXPECT_TRUE(runMainLoopUntil([&] { return shown().find("from an agent") != std::string::npos; }, 5s)) << shown();
  EXPECT_FALSE(panel_->modifiedForTesting());
}

TEST_F(TaskEditorPanelTest, ASaveOverANoteChangedElsewhereKeepsBothTexts) {
  struct Case {
    const char* name;
    std::string elsewhere;  // what the other writer stores while the user types
    std::string note;       // the note after the save and one more key
    std::optional<std::string> copy;
    const char* bar;
    const char* journalKind;
  };
  const std::vector<Case> cases = {
      {"apart", R"([{"insert":"STORED A\n"}])", "STORED Atyped!", std::nullopt, "both changes were kept together",
       "note"},
      {"the same place", R"([{"insert":"stored A AG1\n"}])", "stored Atyped!",
       std::string(R"([{"insert":"stored A AG1\n"}])"), "the other text was kept as \u201cA (conflict ", "conflict-copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().updateTask(a_, {.content = R"([{"insert":"stored A\n"}])"});
    select(b_);
    select(a_);
    type("typed");
    ASSERT_TRUE(db().updateTask(a_, {.content = c.elsewhere}));
    test::settle(50ms);
    runTask(container_.read(editorFlushProvider)());
    const std::string note = stored(a_);
    type("!");
    runTask(container_.read(editorFlushProvider)());
    EXPECT_NE(note.find(c.note.substr(0, c.note.size() - 1) + "\\n"), std::string::npos) << note;
    // The next save builds on what the first one stored.
    EXPECT_NE(stored(a_).find(c.note + "\\n"), std::string::npos) << stored(a_);
    std::optional<TaskRow> copy;
    for (const TaskRow& row : db().getTopLevelTasks()) {
      if (row.title.rfind("A (conflict ", 0) == 0) copy = row;
    }
    EXPECT_EQ(copy ? copy->content : std::nullopt, c.copy);
    EXPECT_NE(barText().find(c.bar), std::string::npos) << barText();
    const std::vector<SyncLogEventRow> events =
        db().getSyncLogEvents({.search = db().getTaskById(a_)->worldId});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, c.journalKind);
    if (copy) db().deleteTask(copy->id);
  }
}

// An agent (after its flush) or a sync deletes the open task while the user
// keeps typing; the outline moves the selection to the parent. The editor
// gives up the keyboard and says the task is gone: the keys that follow
// land in no note, neither the parent's nor the removed one's.
TEST_F(TaskEditorPanelTest, TheOpenTaskDeletedElsewhereTakesNoMoreKeys) {
  container_.overrideWith(taskTreeControllerFactoryProvider,
                          TaskTreeControllerFactory([](QivDatabase& database) -> std::shared_ptr<TaskTreeController> {
                            return std::make_shared<TaskTreeController>(database);
                          }));
  Gtk::Window outline;
  TaskTreePanel tree(container_);
  outline.add(tree);
  outline.show_all();
  struct Case {
    const char* name;
    bool agent;
  };
  for (const Case& c : {Case{"an agent", true}, Case{"a sync", false}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t child = db().createTask({.orderId = 0, .parentId = a_, .title = "child", .worldId = generateUuidV4(),
                                                .content = R"([{"insert":"stored child\n"}])"});
    ASSERT_TRUE(runMainLoopUntil([&] {
      const auto& controller = container_.read(taskTreeControllerProvider);
      return outline.get_mapped() && controller && !controller->isLoading() && controller->nodeById(child);
    }, 10s));
    select(child);
    test::focusWindow(*window_);
    type("typed");
    if (c.agent) {
      runTask(container_.read(editorFlushProvider)());
      TaskWriteService(db()).deleteTask(child, {});
    } else {
      ASSERT_TRUE(db().deleteTask(child, std::string("2030-01-01T00:00:00.000Z")));
    }
    const std::string parentNote = stored(a_);
    const std::string childNote = stored(child);
    ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(selectedTaskIdProvider) != child; }, 5s));
    test::settle(100ms);
    ASSERT_TRUE(test::typeText("stray"));
    test::settle(100ms);
    runTask(container_.read(editorFlushProvider)());
    EXPECT_EQ(stored(a_), parentNote);
    EXPECT_EQ(stored(child), childNote);
    if (c.agent) EXPECT_NE(childNote.find("stored childtyped"), std::string::npos) << "the flush wrote what was typed";
    EXPECT_EQ(shown().find("stray"), std::string::npos) << shown();
    EXPECT_FALSE(panel_->editorForTesting()->editor().has_focus());
    // After the agent's flush nothing was left to save; the sync's removal
    // refused the save of what was typed, which waits for the task to come
    // back.
    EXPECT_NE(barText().find(c.agent ? "\u201cchild\u201d was deleted" : "Failed to save task: the task was deleted"),
              std::string::npos)
        << barText();
    EXPECT_EQ(container_.read(unsavedNotesProvider).contains(child), !c.agent);
  }
  outline.remove();
}

TEST_F(TaskEditorPanelTest, DeletingTheOpenTaskDiscardsItsUnsavedTextQuietly) {
  container_.overrideWith(taskTreeControllerFactoryProvider,
                          TaskTreeControllerFactory([](QivDatabase& database) -> std::shared_ptr<TaskTreeController> {
                            return std::make_shared<TaskTreeController>(database);
                          }));
  const std::int64_t child = db().createTask({.orderId = 0, .parentId = a_, .title = "child", .worldId = generateUuidV4(),
                                              .content = R"([{"insert":"stored child\n"}])"});
  Gtk::Window outline;
  TaskTreePanel tree(container_);
  outline.add(tree);
  outline.show_all();
  ASSERT_TRUE(runMainLoopUntil([&] {
    const auto& controller = container_.read(taskTreeControllerProvider);
    return outline.get_mapped() && controller && !controller->isLoading() && controller->nodeById(child);
  }, 10s));
  struct Case {
    const char* name;
    std::int64_t open, deleted;
  };
  const std::vector<Case> table = {{"the open task", b_, b_}, {"its parent", child, a_}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    select(c.open);
    const std::string before = stored(c.open);
    const std::size_t history = contentHistory(c.open);
    type("doomed");
    runTask(tree.deleteTask(c.deleted));
    test::settle(100ms);
    EXPECT_EQ(barText(), "") << "a deliberate delete is no failure";
    EXPECT_FALSE(container_.read(unsavedNotesProvider).contains(c.open));
    EXPECT_EQ(stored(c.open), before);
    EXPECT_EQ(contentHistory(c.open), history);
    EXPECT_FALSE(panel_->modifiedForTesting());
  }
  outline.remove();
}

}  // namespace
}  // namespace qiv
