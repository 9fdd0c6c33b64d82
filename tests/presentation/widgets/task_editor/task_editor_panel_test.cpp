// The note pane in a real window under Xvfb over a real store: typing into
// the editor, auto-save after the interval, the saves at a task switch and
// through the flush hook, and the failures that must keep the text.
#include "presentation/widgets/task_editor/task_editor_panel.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <memory>

#include "app/root_window.h"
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
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"
#include "support/async_test.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

class TaskEditorPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }

  void SetUp() override {
    dir_ = fs::path(std::getenv("QIV_TEST_SCRATCH")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    container_.overrideWith(preferencesStoreProvider, std::shared_ptr<PreferencesStore>(std::make_shared<JsonPreferencesStore>(
                                                          (dir_ / "preferences.json").string())));
    ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(settingsProvider).isLoaded(); }));
    ASSERT_TRUE(runTask(container_.read(databaseManagerProvider).openDatabase((dir_ / "notes.qiv").string())));
    a_ = add("A", R"([{"insert":"stored A\n"}])");
    b_ = add("B", R"([{"insert":"stored B\n"}])");
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(700, 500);
    window_->move(0, 0);
    panel_ = std::make_unique<TaskEditorPanel>(container_);
    window_->add(*panel_);
    window_->show_all();
    setRootWindow(window_.get());
    ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_mapped(); }, 10s));
    test::focusWindow(*window_);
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
    test::settle(50ms);
  }
  std::string shown() { return panel_->editorForTesting()->contentAsJson(); }
  // Types at the end of the note, as a person would, and waits for the change report.
  void type(const std::string& text) {
    RichTextView& view = panel_->editorForTesting()->editor();
    ASSERT_TRUE(test::click(view));
    ASSERT_TRUE(runMainLoopUntil([&] { return view.has_focus(); }, 5s));
    ASSERT_TRUE(test::pressKey("ctrl+End"));
    ASSERT_TRUE(test::typeText(text));
    ASSERT_TRUE(runMainLoopUntil([&] { return panel_->modifiedForTesting(); }, 5s));
    test::settle(100ms);
  }
  std::string barText() {
    MessageBar* bar = MessageBar::forWindow(*window_);
    return bar ? bar->text() : std::string();
  }

  ProviderContainer container_;
  fs::path dir_;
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

}  // namespace
}  // namespace qiv
