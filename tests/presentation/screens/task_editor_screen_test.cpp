// The compact task page in a real window under Xvfb over a real store: its
// title and tabs follow the selected task, the Files caption counts the
// attachments, and leaving the page writes the open note.
#include "presentation/screens/task_editor_screen.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "presentation/widgets/root_window.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/widgets/attachments/add_attachments.h"
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"
#include "presentation/widgets/task_editor/task_editor_panel.h"
#include "support/async_test.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

// Keeps the page and its window as separate owned objects, so a test can take the page out and
// destroy it while the window and the store live on.
class TaskEditorScreenTest : public test::WidgetTest {
 protected:
  // The settings and the store are ready before any test calls open(), because the page reads from
  // container_ as soon as it is built.
  void SetUp() override {
    WidgetTest::SetUp();
    loadSettings();
    openDatabase("page.qiv");
  }

  // Takes the page out of the window before destroying it, then destroys the window. The null
  // check covers a test that ended before open(); the steps also work when the test has already
  // removed the page itself. The short settle lets remaining main loop work finish.
  void TearDown() override {
    if (window_) window_->remove();
    page_.reset();
    window_.reset();
    setRootWindow(nullptr);
    test::settle(50ms);
  }

  // Returns once the window is mapped, not once the page has loaded its data; tests wait for the
  // title, caption or editor themselves. Tasks and selection that should be there from the start
  // must be set before this call.
  void open(int tab) {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(400, 600);
    page_ = std::make_unique<TaskEditorScreen>(container_, tab);
    window_->add(*page_);
    window_->show_all();
    setRootWindow(window_.get());
    ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_mapped(); }, 10s));
  }
  QivDatabase& db() { return *container_.read(databaseProvider); }
  // Labels showing `text` on any tab, shown or not.
  std::size_t labels(const std::string& text) {
    // Compares the whole text, so "Files" does not count a label reading "Files (1)". The result
    // is a number, which lets a test tell one tab showing a text from two.
    return test::findWidgets(*page_, [&](Gtk::Widget& w) {
             auto* l = dynamic_cast<Gtk::Label*>(&w);
             return l && l->get_text() == text;
           }).size();
  }

  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<TaskEditorScreen> page_;
};

TEST_F(TaskEditorScreenTest, WithoutSelectionEveryTabSaysSo) {
  open(7);
  // 7 is beyond the last tab, and the page settles on the Files tab instead of failing.
  EXPECT_EQ(page_->currentTabForTesting(), TaskEditorScreen::kFilesTab) << "clamped";
  EXPECT_EQ(page_->titleForTesting().get_text(), "Task");
  // Two tabs share this wording and the Notes tab has its own, so the two counts together cover
  // three tabs.
  EXPECT_EQ(labels("No task selected."), 2u);
  EXPECT_EQ(labels("Select a task to edit"), 1u) << "the Notes tab exists too";
}

TEST_F(TaskEditorScreenTest, FollowsTheTaskCountsItsFilesAndWritesTheNoteOnLeaving) {
  const std::int64_t id = db().createTask({.title = "", .worldId = generateUuidV4()});
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before it is read as an attachment.
  std::ofstream(dir_ / "a.txt") << "A";
  // Runs the storing to its end before the page exists, so the caption has one attachment to count
  // from the beginning.
  runTask(storeFilesAsAttachments(container_, id, {(dir_ / "a.txt").string()}));
  container_.controller(selectedTaskIdProvider).value(id);
  open(TaskEditorScreen::kFilesTab);
  // The task is selected but has no title, so the page falls back to the same word that it shows
  // without a selection.
  EXPECT_EQ(page_->titleForTesting().get_text(), "Task") << "an empty title";
  ASSERT_TRUE(runMainLoopUntil([&] { return page_->filesCaptionForTesting().get_text() == "Files (1)"; }, 5s));

  std::vector<Gtk::Widget*> panels =
      test::findWidgets(*page_, [](Gtk::Widget& w) { return dynamic_cast<TaskEditorPanel*>(&w) != nullptr; });
  // Exactly one panel, so the edit below cannot land in a different editor from the one the page
  // saves.
  ASSERT_EQ(panels.size(), 1u);
  auto* panel = dynamic_cast<TaskEditorPanel*>(panels.front());
  ASSERT_TRUE(panel);
  // The editor is not there as soon as the page is; using it before this wait could dereference
  // null.
  ASSERT_TRUE(runMainLoopUntil([&] { return panel->editorForTesting() != nullptr; }, 5s));
  EditorController& editor = panel->editorForTesting()->controller();
  // "left behind" is 11 characters long, so the selection 11, 11 is a caret right after the
  // inserted text.
  editor.replaceText(0, 0, Delta().insert("left behind"), TextSelection{11, 11});
  // The panel must have noticed the edit before the page goes away, otherwise the test would not
  // show that a pending change is saved.
  ASSERT_TRUE(runMainLoopUntil([&] { return panel->modifiedForTesting(); }, 5s));
  // The page is removed and destroyed, and the store is read straight after, without running the
  // main loop in between. The note must therefore be written by the time the destructor returns; a
  // save left to a later loop turn would fail here.
  window_->remove();
  page_.reset();
  EXPECT_NE(db().getTaskById(id)->content.value_or("").find("left behind"), std::string::npos);
}

// A sync or an agent renames the task and adds a file straight in the
// store: the title and the Files caption show it, with nobody telling the page.
TEST_F(TaskEditorScreenTest, TheTitleAndTheFilesCaptionFollowAnotherWriter) {
  const std::int64_t id = db().createTask({.title = "First", .worldId = generateUuidV4()});
  container_.controller(selectedTaskIdProvider).value(id);
  open(TaskEditorScreen::kFilesTab);
  ASSERT_TRUE(runMainLoopUntil([&] { return page_->titleForTesting().get_text() == "First"; }, 5s));
  // Without attachments the caption is the bare word, not "Files (0)". Waiting for it also makes
  // sure that the change below starts from a known state.
  ASSERT_TRUE(runMainLoopUntil([&] { return page_->filesCaptionForTesting().get_text() == "Files"; }, 5s));

  ASSERT_TRUE(db().updateTask(id, {.title = "Renamed elsewhere"}));
  // taskId ties the attachment to the selected task, which takes the caption from "Files" to
  // "Files (1)". The one byte of content is enough, as just the number of files is shown.
  db().createAttachment({.content = {1}, .filename = "synced.txt", .orderId = 0, .taskId = id,
                         .worldId = generateUuidV4()});
  EXPECT_TRUE(runMainLoopUntil([&] { return page_->titleForTesting().get_text() == "Renamed elsewhere"; }, 5s))
      << page_->titleForTesting().get_text();
  EXPECT_TRUE(runMainLoopUntil([&] { return page_->filesCaptionForTesting().get_text() == "Files (1)"; }, 5s));
}

}  // namespace
}  // namespace qiv
