/*
 * Runs the menu bar's database commands (open, new, export, import, compact) and checks what they
 * leave behind: the manager's current file, the shared selection and tracking values, the message
 * shown and the file on disk. Picker and password answers are queued in dialogs_ before a run,
 * while real GTK dialogs are searched for among the shown windows and clicked. A command that
 * needs no click goes through run(); one that waits on a dialog is spawned, answered, and awaited
 * through a done flag. The vault services and the tree controller are replaced through provider
 * overrides, which must be in place before the command or the opened database asks for them.
 */
#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/async/spawn.h"
#include "core/utils/format_bytes.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database_internal.h"
#include "data/services/vault/obsidian_export_service.h"
#include "data/services/vault/obsidian_import_service.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/vault_providers.h"
#include "presentation/widgets/app_menu_bar.h"
#include "presentation/providers/task_tree_controller.h"
#include "shell_command_fixture.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using test::runMainLoopUntil;
using test::runTask;

// Reads in binary so that line endings are compared byte for byte. The empty braces make the end
// iterator, and a path that cannot be opened gives an empty string instead of an error.
std::string textOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searches depth first and stops at the first match. The whole label text has to be equal, so part
// of a sentence finds nothing.
bool containsLabel(Gtk::Widget& widget, const std::string& text) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_text() == text) return true;
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (containsLabel(*child, text)) return true;
    }
  }
  return false;
}

// The shown modal dialog that holds a label with `text`, or null.
Gtk::Dialog* shownDialogWithText(const std::string& text) {
  // GTK lists hidden toplevels as well, so a dialog that was closed but not destroyed must be
  // ruled out by its visibility.
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
    if (dialog && dialog->get_visible() && dialog->get_modal() && containsLabel(*dialog, text)) return dialog;
  }
  return nullptr;
}

// Answers an export without touching the disk. The callback runs inside the coroutine, while the
// command is still waiting for it, so a test can look at the screen in mid-export from there.
class FakeExporter : public ObsidianExportService {
 public:
  FakeExporter(QivDatabase& database, std::function<ObsidianExportResult(const std::string&)> answer)
      : ObsidianExportService(database), answer_(std::move(answer)) {}
  Task<ObsidianExportResult> exportVault(std::string folder) override { co_return answer_(folder); }

 private:
  std::function<ObsidianExportResult(const std::string&)> answer_;
};

// The import counterpart, which also receives the id generator the command passes to the factory
// and hands it on to the base class, so that importVault can test one of its ids.
class FakeImporter : public ObsidianImportService {
 public:
  FakeImporter(QivDatabase& database, std::function<std::string()> ids,
               std::function<ObsidianImportResult(const std::string&)> answer)
      : ObsidianImportService(database, std::move(ids)), answer_(std::move(answer)) {}
  Task<ObsidianImportResult> importVault(std::string folder) override {
    // EXPECT rather than ASSERT, because a fatal assertion contains a plain return, which is not
    // allowed in a coroutine.
    EXPECT_TRUE(isCanonicalUuid(newWorldId_())) << "world ids are UUIDs";
    co_return answer_(folder);
  }

 private:
  std::function<ObsidianImportResult(const std::string&)> answer_;
};

// Keeps tree loading away from the database: loadTree just raises a counter. The counter belongs
// to the test and is held by reference, so it has to exist for as long as loadTree can be called.
class CountingTree : public TaskTreeController {
 public:
  CountingTree(QivDatabase& database, int& loads) : TaskTreeController(database), loads_(loads) {}
  Task<void> loadTree() override {
    ++loads_;
    co_return;
  }
  void scheduleUiStateSave() override {}
  void dispose() override {}

 private:
  int& loads_;
};

class DatabaseCommandsTest : public test::ShellCommandTest {
 protected:
  // Runs a command to its end.
  void run(Task<void> (*command)(ViewContext, ProviderContainer&)) { runTask(command(context(), container())); }

  // Verifying access without a password leaves a plain database at the path, and closing it leaves
  // the file to the command under test. A failed assertion returns from this helper alone; the
  // calling test goes on.
  static void makePlain(const std::string& path) {
    auto db = QivDatabase::fromPath(path, std::nullopt);
    ASSERT_TRUE(db->verifyAccess());
    db->close();
  }
};

TEST_F(DatabaseCommandsTest, OpenSwitchesToAPlainFileAtOnceAfterStoppingTracking) {
  openPlain("first.qiv");
  // The running record exists twice, as a row without an end time and as the shared tracking value
  // below. The switch has to end the row while first.qiv is still open, since afterwards the
  // manager holds another file.
  std::int64_t record = manager().database()->createTimeRecord(
      {.taskId = 4, .startTime = QivDatabase::nowIso(), .worldId = generateUuidV4()});
  container().controller(activeTrackingProvider).value(RunningRecord{.taskId = 4, .recordId = record});
  container().controller(selectedTaskIdProvider).value(4);
  makePlain(file("second.qiv"));
  dialogs_->pickedPaths = {file("second.qiv")};

  run(&AppMenuBar::openDatabase);
  EXPECT_EQ(manager().currentFileName(), "second.qiv");
  EXPECT_NE(manager().database(), nullptr);
  EXPECT_TRUE(dialogs_->openPrompts.empty()) << "a plain file needs no password";
  EXPECT_EQ(dialogs_->pickerTitles, std::vector<std::string>{"Open Database"});
  EXPECT_EQ(dialogs_->pickerStartFolders, std::vector<std::string>{manager().getDefaultDirectory()});
  EXPECT_EQ(messageText(), "Opened: second.qiv");
  EXPECT_EQ(messageKind(), MessageKind::information);
  // Task ids belong to one file: id 4 could name a different task in second.qiv, or none, so the
  // selection must not survive the switch.
  EXPECT_FALSE(container().read(selectedTaskIdProvider));
  EXPECT_FALSE(container().read(activeTrackingProvider).taskId);
  // The manager has moved on, so the old file is opened on its own to see whether the row got its
  // end time.
  auto first = QivDatabase::fromPath(file("first.qiv"), std::nullopt);
  EXPECT_TRUE(first->getTimeRecordById(record)->endTime) << "the old database's record was closed";

  // An empty optional is a picker closed without a choice.
  dialogs_->pickedPaths = {std::nullopt};
  run(&AppMenuBar::openDatabase);
  EXPECT_EQ(manager().currentFileName(), "second.qiv") << "nothing chosen, nothing changes";
}

// A running record the store refuses to close asks before another file is
// opened or made: Cancel stays in the file with the record still tracked;
// going on switches and leaves the record open, as the user chose.
TEST_F(DatabaseCommandsTest, ARunningRecordThatCannotBeClosedAsksBeforeTheFileIsSwitched) {
  // Both commands are paired with both answers. The button to click is in goOn, which for the
  // cancelled rows is "Cancel" itself.
  struct Case {
    const char* name;
    Task<void> (*command)(ViewContext, ProviderContainer&);
    const char* goOn;
    bool switches;
  };
  const std::vector<Case> table = {
      {"open, cancelled", &AppMenuBar::openDatabase, "Cancel", false},
      {"open anyway", &AppMenuBar::openDatabase, "Open anyway", true},
      {"new, cancelled", &AppMenuBar::newDatabase, "Cancel", false},
      {"create anyway", &AppMenuBar::newDatabase, "Create anyway", true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the row's index, so the third row uses tracked-2.qiv and
    // other-2.qiv. It works because c is a reference into the table; a copy would have an
    // unrelated address. Separate files keep one row's trigger out of the next.
    const std::string first = std::string("tracked-") + std::to_string(&c - table.data()) + ".qiv";
    openPlain(first);
    QivDatabase& db = *manager().database();
    const std::int64_t task = db.createTask({.title = "Write", .worldId = generateUuidV4()});
    const std::int64_t record =
        db.createTimeRecord({.taskId = task, .startTime = QivDatabase::nowIso(), .worldId = generateUuidV4()});
    container().controller(activeTrackingProvider).value(RunningRecord{.taskId = task, .recordId = record});
    // Makes every update of the timeline table fail while inserts still work, so it has to come
    // after the record is created. The text given to RAISE is the cause the prompt must quote.
    QivDatabaseInternals::connection(db).executeScript(
        "CREATE TRIGGER refuse BEFORE UPDATE ON timeline BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    const std::string second = file(std::string("other-") + std::to_string(&c - table.data()) + ".qiv");
    makePlain(second);
    dialogs_->pickedPaths = {second};
    // An empty password is for the rows that make a new file, and gives a plain one. The rows that
    // open a file are not asked, as makePlain left it without a password.
    dialogs_->passwords = {std::string()};

    bool done = false;
    // Spawned instead of passed to run(), because the command stays suspended at the prompt until
    // the button is clicked further down.
    spawn([&, command = c.command]() -> Task<void> {
      co_await command(context(), container());
      done = true;
    });
    Gtk::Dialog* prompt = waitForDialog("Time record not saved");
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(shownDialogWithText("The running time record could not be saved: disk I/O error"));
    clickButton(*prompt, c.goOn);
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
    if (c.switches) {
      EXPECT_EQ(manager().currentFileName(), fs::path(second).filename().string());
      // Going on gives up the tracking value although the row in the first file could not be
      // ended.
      EXPECT_FALSE(container().read(activeTrackingProvider).taskId);
    } else {
      EXPECT_EQ(manager().currentFileName(), first);
      EXPECT_EQ(container().read(activeTrackingProvider).recordId, record) << "still tracked, to be stopped later";
      // Touches db in the cancelled rows alone, where the manager still has that file open.
      // Dropping the trigger lets the row be updated again before the next case moves to its own
      // file.
      QivDatabaseInternals::connection(db).executeScript("DROP TRIGGER refuse;");
    }
  }
}

TEST_F(DatabaseCommandsTest, OpenAsksForThePasswordAgainOnlyWhileItIsWrong) {
  makeEncrypted(file("locked.qiv"), "right");
  openPlain("before.qiv");

  dialogs_->pickedPaths = {file("locked.qiv")};
  // Cancelling at the password comes after the old file was let go, so before.qiv is not open any
  // more either. The new command differs: it asks for its password first and keeps the current
  // file on cancel.
  dialogs_->passwords = {std::nullopt};
  run(&AppMenuBar::openDatabase);
  EXPECT_EQ(dialogs_->openPrompts.size(), 1u);
  EXPECT_EQ(manager().database(), nullptr) << "a cancelled switch leaves no database open";
  EXPECT_EQ(messageText(), "") << "cancel shows no message";

  dialogs_->openPrompts.clear();
  dialogs_->pickedPaths = {file("locked.qiv")};
  // The first answer fails and brings a second prompt, the second one opens the file. Hence two
  // prompts, of which the first carries no message and the second explains the failure.
  dialogs_->passwords = {"wrong", "right"};
  run(&AppMenuBar::openDatabase);
  ASSERT_EQ(dialogs_->openPrompts.size(), 2u);
  EXPECT_EQ(dialogs_->openPrompts[0].path, file("locked.qiv"));
  EXPECT_EQ(dialogs_->openPrompts[0].message, std::nullopt);
  EXPECT_EQ(dialogs_->openPrompts[1].message, "The password is wrong, or this is not a qiv database. Please try again.");
  EXPECT_EQ(manager().currentFileName(), "locked.qiv");
  EXPECT_EQ(manager().password(), "right");
  EXPECT_EQ(messageText(), "Opened: locked.qiv");
}

// Asking again cannot help when the file itself fails: the loop ends and
// says why instead of asking with the stale text.
TEST_F(DatabaseCommandsTest, OpenLeavesThePasswordLoopOnAnyOtherFailureAndSaysWhy) {
  const std::string path = file("vanishing.qiv");
  makeEncrypted(path, "right");
  dialogs_->pickedPaths = {path};
  // Two answers are queued although one prompt is expected, so a needless second prompt would also
  // be answered and then show up in the count.
  dialogs_->passwords = {"right", "right"};
  // Changes the file between the question and the answer: it is a proper encrypted database when
  // the command decides to ask, and unusable when the password is tried.
  dialogs_->beforePasswordAnswer = [&] {
    // Removing the file is not enough, since opening a missing path can simply create a new
    // database, as makePlain relies on. A directory of the same name makes the open fail for a
    // reason other than the password.
    fs::remove(path);
    fs::create_directory(path);  // no longer a file the store can open
  };

  run(&AppMenuBar::openDatabase);
  EXPECT_EQ(dialogs_->openPrompts.size(), 1u);
  EXPECT_EQ(manager().database(), nullptr);
  EXPECT_NE(manager().error(), DatabaseError::wrongPassword);
  // Searching backwards from position 0 can match at the start only, so this is a test for the
  // prefix. The checks after it require a cause behind the prefix, and that the cause does not
  // bring a prefix of its own.
  EXPECT_EQ(messageText().rfind("Failed to open database: ", 0), 0u) << messageText();
  EXPECT_GT(messageText().size(), std::string("Failed to open database: ").size()) << "with the cause";
  EXPECT_EQ(messageText().find("Failed to open database: Failed"), std::string::npos) << "the prefix once";
  EXPECT_EQ(messageKind(), MessageKind::failure);
}

TEST_F(DatabaseCommandsTest, NewCreatesAnEncryptedFileOverAnExistingOneAndSwitchesToIt) {
  openPlain("current.qiv");
  const std::string path = file("made.qiv");
  {
    auto old = QivDatabase::fromPath(path, std::nullopt);
    ASSERT_TRUE(old->verifyAccess());
    // The property marks the old contents. If it could still be read after the command, the file
    // would have been reused instead of replaced.
    old->setProperty("marker", "old");
    old->close();
  }

  dialogs_->pickedPaths = {path};
  // First run: the existing file is picked but the password prompt is cancelled, which must leave
  // both the open file and the selection as they are.
  dialogs_->passwords = {std::nullopt};
  container().controller(selectedTaskIdProvider).value(9);
  run(&AppMenuBar::newDatabase);
  EXPECT_EQ(manager().currentFileName(), "current.qiv") << "cancelled at the password: nothing changed";
  EXPECT_EQ(container().read(selectedTaskIdProvider), 9);

  dialogs_->pickedPaths = {path};
  dialogs_->passwords = {"secret"};
  run(&AppMenuBar::newDatabase);
  EXPECT_EQ(dialogs_->pickerTitles.back(), "Create New Database");
  // Counts over both runs, the cancelled one and the one that made the file.
  EXPECT_EQ(dialogs_->createPrompts, 2);
  EXPECT_EQ(manager().currentFileName(), "made.qiv");
  EXPECT_FALSE(container().read(selectedTaskIdProvider));
  EXPECT_EQ(manager().database()->getProperty("marker"), std::nullopt) << "the old file was replaced";
  EXPECT_EQ(messageText(), "Created: made.qiv");
  auto plain = QivDatabase::fromPath(path, std::nullopt);
  EXPECT_FALSE(plain->verifyAccess()) << "encrypted with the password";
}

TEST_F(DatabaseCommandsTest, VaultCommandsNeedAnOpenDatabaseAndOpenNoPickerWithout) {
  // No database is opened in this test, so both commands have to stop at their first check, before
  // a picker title is recorded.
  for (auto command : {&AppMenuBar::exportObsidian, &AppMenuBar::importObsidian}) {
    run(command);
    EXPECT_EQ(messageText(), "Open a database first");
    EXPECT_EQ(messageKind(), MessageKind::information);
  }
  EXPECT_TRUE(dialogs_->pickerTitles.empty());
}

TEST_F(DatabaseCommandsTest, ExportShowsProgressThenTheCountsOrTheFailure) {
  openPlain("vault.qiv");
  bool progressShown = false;
  std::string exportedTo;
  container().overrideWith(
      vaultServiceFactoriesProvider,
      VaultServiceFactories{.makeExporter = [&](QivDatabase& db) -> std::unique_ptr<ObsidianExportService> {
        return std::make_unique<FakeExporter>(db, [&](const std::string& folder) {
          // Recorded from inside the export, as the progress dialog is gone again by the time
          // run() returns.
          progressShown = shownDialogWithText("Exporting to Obsidian format...") != nullptr;
          exportedTo = folder;
          // The counts of 3, 1 and 1 cover both word forms in the message: "3 tasks" in the
          // plural, "1 timeline file" and "1 image" in the singular.
          return ObsidianExportResult{.success = true, .notes = 3, .timelines = 1, .images = 1};
        });
      }});
  dialogs_->pickedPaths = {file("out")};
  run(&AppMenuBar::exportObsidian);
  EXPECT_EQ(dialogs_->pickerTitles.back(), "Export to Obsidian Directory");
  EXPECT_TRUE(progressShown);
  EXPECT_EQ(exportedTo, file("out"));
  EXPECT_EQ(shownDialogWithText("Exporting to Obsidian format..."), nullptr) << "closed afterwards";
  EXPECT_EQ(messageText(), "Exported 3 tasks, 1 timeline file, 1 image");
}

TEST_F(DatabaseCommandsTest, TheRealVaultServicesExportAndImportThroughTheMenu) {
  openPlain("vault.qiv");
  QivDatabase& db = *manager().database();
  const std::int64_t parent = db.createTask({.orderId = 0, .title = "Plans", .worldId = generateUuidV4()});
  const std::int64_t step = db.createTask({.orderId = 0, .parentId = parent, .title = "Step", .worldId = generateUuidV4()});
  // One path is used up per run: the export, the import of what it wrote, then an import from a
  // folder that does not exist.
  dialogs_->pickedPaths = {file("out"), file("out"), file("missing")};
  run(&AppMenuBar::exportObsidian);
  EXPECT_EQ(messageText(), "Exported 2 tasks, 0 timeline files, 0 images");
  EXPECT_TRUE(fs::exists(file("out") + "/Plans/Step.md"));

  run(&AppMenuBar::importObsidian);
  EXPECT_EQ(messageText(), "Imported 2 tasks, 0 time records");
  // Importing adds tasks and does not merge them with those of the same title. The database now
  // holds "Plans" with "Step" twice, which is why the later export counts 2 + 2 = 4 tasks.
  EXPECT_EQ(db.getTopLevelTasks().size(), 2u);
  run(&AppMenuBar::importObsidian);
  EXPECT_EQ(messageText(), "Import failed: Directory does not exist: " + file("missing"));
  EXPECT_EQ(messageKind(), MessageKind::failure);

  // The export's chooser no longer starts in the folder an import read;
  // an export into it asks first, with the real count, and names what it
  // replaces. Cancel leaves the notes as they were.
  db.updateTask(step, {.content = std::string("<p>changed</p>")});
  // A file that the export did not write and must leave alone. The temporary stream closes at the
  // end of the statement, so the text is on disk before the next command.
  std::ofstream(file("out") + "/mine.txt") << "mine";
  // Taken after the task's content was changed in the database but before the next export, so an
  // unwanted rewrite would show as a difference.
  const std::string before = textOf(file("out") + "/Plans/Step.md");
  dialogs_->pickedPaths = {file("out"), file("out")};
  // No answer to the replace question is queued for this run, which counts as declining it.
  run(&AppMenuBar::exportObsidian);
  EXPECT_FALSE(dialogs_->pickerStartFolders.back().starts_with(file("out"))) << dialogs_->pickerStartFolders.back();
  ASSERT_EQ(dialogs_->replaceQuestions.size(), 1u);
  EXPECT_EQ(dialogs_->replaceQuestions.back(),
            "The folder holds 2 notes; replace the ones of the same name?\n"
            "Replaced with their contents: Plans/. What else the folder holds stays.");
  EXPECT_EQ(textOf(file("out") + "/Plans/Step.md"), before);

  dialogs_->replaceAnswers = {true};
  run(&AppMenuBar::exportObsidian);
  EXPECT_EQ(messageText(), "Exported 4 tasks, 0 timeline files, 0 images");
  EXPECT_EQ(textOf(file("out") + "/Plans/Step.md"), "# Step\n\nchanged\n");
  // Two top-level tasks are called "Plans", the original and the imported one. The second gets a
  // numbered folder, so neither overwrites the other.
  EXPECT_TRUE(fs::exists(file("out") + "/Plans (2)/Step.md"));
  EXPECT_EQ(textOf(file("out") + "/mine.txt"), "mine") << "what the export does not write stays";
  // Looks at the top level of the chosen folder, where no entry with the .qiv-export prefix may
  // remain once the export is over.
  for (const auto& entry : fs::directory_iterator(file("out"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".qiv-export")) << entry.path();
  }
}

TEST_F(DatabaseCommandsTest, ImportSaysWhatItBroughtOrWhyItFailed) {
  int loads = 0;
  container().overrideWith(taskTreeControllerFactoryProvider,
                           TaskTreeControllerFactory([&](QivDatabase& database) -> std::shared_ptr<TaskTreeController> {
                             return std::make_shared<CountingTree>(database, loads);
                           }));
  // Captured by reference in the importer's callback, so flipping it between the runs changes the
  // second answer without another override.
  bool succeed = true;
  container().overrideWith(
      vaultServiceFactoriesProvider,
      VaultServiceFactories{.makeImporter = [&](QivDatabase& db, std::function<std::string()> ids)
                                -> std::unique_ptr<ObsidianImportService> {
        return std::make_unique<FakeImporter>(db, std::move(ids), [&](const std::string&) {
          EXPECT_NE(shownDialogWithText("Importing from Obsidian format..."), nullptr);
          // This error already begins with "Import failed: ", and the message expected at the end
          // has the prefix once, so the command shows the text as it comes.
          if (!succeed) return ObsidianImportResult{.error = "Import failed: broken note"};
          return ObsidianImportResult{.success = true, .tasks = 4, .timeRecords = 5};
        });
      }});
  // Opened after both overrides, so the tree controller read next is built by the replaced
  // factory.
  openPlain("import.qiv");
  ASSERT_NE(container().read(taskTreeControllerProvider), nullptr);
  dialogs_->pickedPaths = {file("v1"), file("v2")};
  run(&AppMenuBar::importObsidian);
  EXPECT_EQ(messageText(), "Imported 4 tasks, 5 time records");
  succeed = false;
  run(&AppMenuBar::importObsidian);
  EXPECT_EQ(messageText(), "Import failed: broken note");
}

class CompactionTest : public DatabaseCommandsTest {
 protected:
  // Leaves free pages behind, which only VACUUM gives back.
  void makeFreePages() {
    SqlConnection& sql = QivDatabaseInternals::connection(*manager().database());
    sql.executeScript("CREATE TABLE junk(x BLOB)");
    // Writes 64 blobs of 8192 bytes, 524288 bytes in all, so dropping the table frees far more
    // than the few pages a command might add by itself. Random data keeps the rows from being
    // stored as anything smaller.
    for (int i = 0; i < 64; ++i) sql.execute("INSERT INTO junk VALUES (randomblob(8192))");
    sql.executeScript("DROP TABLE junk");
  }
  // Needs an open database, since the optional path is dereferenced without a check.
  std::string path() { return *manager().currentPath(); }
  // Runs the command and answers the confirmation with `button`.
  void compact(const std::string& button) {
    // The command waits for the confirmation, so it is spawned and its end is seen through this
    // flag. When compact() returns, the whole command has finished, whichever button was named.
    bool done = false;
    spawn([&]() -> Task<void> {
      co_await AppMenuBar::compactDatabase(context(), container());
      done = true;
    });
    Gtk::Dialog* confirm = waitForDialog("Compact Database");
    ASSERT_NE(confirm, nullptr);
    // The match is on the complete text, so a change to the wording of the confirmation has to be
    // made here as well.
    EXPECT_NE(shownDialogWithText(
                  "Rewrites the database file so the space held by deleted tasks, attachments and old change history "
                  "is returned to the disk.\n\nThe contents of deleted attachments are released too, and are "
                  "downloaded again from the server if you ever restore one.\n\nNothing you can still see is removed. "
                  "On a large database this takes a while, and the app cannot be used until it finishes."),
              nullptr);
    clickButton(*confirm, button);
    // The longer limit leaves room for VACUUM, which rewrites the whole file.
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }, std::chrono::milliseconds(20000)));
  }
};

TEST_F(CompactionTest, NeedsAnOpenDatabase) {
  run(&AppMenuBar::compactDatabase);
  EXPECT_EQ(messageText(), "No database open");
  EXPECT_EQ(shownDialog("Compact Database"), nullptr);
}

TEST_F(CompactionTest, CancelChangesNothing) {
  useSync();
  openPlain("keep.qiv");
  // Without free pages the size check below would prove little, as a VACUUM could leave the size
  // as it was.
  makeFreePages();
  auto before = AppMenuBar::fileSizeOrNull(path());
  compact("Cancel");
  EXPECT_EQ(sync_->collects, 0);
  EXPECT_EQ(AppMenuBar::fileSizeOrNull(path()), before);
  EXPECT_EQ(messageText(), "");
}

TEST_F(CompactionTest, RunsTheStepsInOrderUnderProgressAndReportsWhatItFreed) {
  useSync();
  openPlain("big.qiv");
  makeFreePages();
  std::int64_t before = *AppMenuBar::fileSizeOrNull(path());
  // A blocked blob step is no failure: the compaction goes on, and the reason is appended to the
  // final message.
  sync_->blobs = RemovedBlobsResult{.blocked = "A sync is already in progress."};
  bool progressShown = false;
  std::optional<std::int64_t> sizeAtBlobStep;
  // Runs in the middle of the command. A size still equal to the starting one shows that VACUUM
  // has not happened yet, and the progress dialog can be seen at this moment.
  sync_->onCollect = [&] {
    progressShown = shownDialogWithText("Compacting database...") != nullptr;
    sizeAtBlobStep = AppMenuBar::fileSizeOrNull(path());
  };
  compact("Compact");
  EXPECT_EQ(sync_->collects, 1);
  EXPECT_TRUE(progressShown);
  EXPECT_EQ(sizeAtBlobStep, before) << "VACUUM comes after the blob step";
  std::int64_t after = *AppMenuBar::fileSizeOrNull(path());
  // Fatal, because the expected message is built from before - after, which has to be positive.
  ASSERT_LT(after, before);
  EXPECT_EQ(messageText(), "Database compacted \u2014 " + formatBytes(before - after) + " freed (now " +
                               formatBytes(after) + "). A sync is already in progress.");
  EXPECT_EQ(messageKind(), MessageKind::information);
  EXPECT_EQ(shownDialogWithText("Compacting database..."), nullptr);
}

TEST_F(CompactionTest, AnUnchangedSizeReadsAlreadyCompactAndNoSyncMeansNoNote) {
  openPlain("small.qiv");
  // The first run may still shrink the fresh file. The second finds nothing left to free, so
  // before and after are equal and the message takes its other form.
  compact("Compact");
  compact("Compact");
  EXPECT_EQ(messageText(),
            "Database compacted \u2014 already compact (" + formatBytes(*AppMenuBar::fileSizeOrNull(path())) + ")");
}

TEST_F(CompactionTest, AFailingStepStopsBeforeVacuumAndSaysWhy) {
  useSync();
  openPlain("offline.qiv");
  makeFreePages();
  auto before = AppMenuBar::fileSizeOrNull(path());
  // Fails the blob step itself, unlike the blocked result above, so the command has to end there
  // with the free pages still in the file.
  sync_->collectFailure = "Could not reach the sync server";
  compact("Compact");
  EXPECT_EQ(messageText(), "Compacting failed: Could not reach the sync server");
  EXPECT_EQ(messageKind(), MessageKind::failure);
  EXPECT_EQ(AppMenuBar::fileSizeOrNull(path()), before) << "no VACUUM after a failure";
}

TEST_F(CompactionTest, FileSizeOfAMissingFileIsNone) {
  // None instead of zero keeps a missing file apart from an empty one.
  EXPECT_EQ(AppMenuBar::fileSizeOrNull(file("nowhere.qiv")), std::nullopt);
}

}  // namespace
}  // namespace qiv
