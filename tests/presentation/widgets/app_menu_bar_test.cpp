/*
 * Checks the menu bar itself, from the rows it shows and when they are enabled to the dialogs and
 * commands they start, and then the exit sequence. Menu tests activate real items and turn the
 * main loop until the effect shows; exit tests spawn the sequence and answer its prompts. Before
 * it may offer a sync, the sequence flushes the open note, ends the running record and saves the
 * tree state, and it closes the database when it goes on. A bar is built on a container, so the
 * fixture replaces the two together and drops the bar first.
 */
#include "presentation/widgets/app_menu_bar.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/separatormenuitem.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/qiv_app.h"
#include "core/async/spawn.h"
#include "data/database/qiv_database_internal.h"
#include "data/database/sql_error.h"
#include "platform/window_state_store.h"
#include "presentation/providers/engine_providers.h"
#include "support/fake_window_manager.h"
#include "core/utils/uuid.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/providers/task_tree_controller.h"
#include "shell_command_fixture.h"

namespace qiv {
namespace {

using test::runMainLoopUntil;
using test::runTask;

// The texts of an item's row: its label, then its shortcut label if any.
std::vector<std::string> itemTexts(Gtk::MenuItem& item) {
  // Relies on an item's child being a container with labels directly inside. Any other item gives
  // an empty list. In the theme rows the first label is the check mark, not the name.
  std::vector<std::string> texts;
  auto* row = dynamic_cast<Gtk::Container*>(item.get_child());
  if (!row) return texts;
  for (Gtk::Widget* child : row->get_children()) {
    if (auto* label = dynamic_cast<Gtk::Label*>(child)) texts.emplace_back(label->get_text());
  }
  return texts;
}

// The rows of a menu: "label|shortcut", or "-" for a divider.
std::vector<std::string> menuRows(Gtk::MenuItem& top) {
  // The menu must have a submenu, which is used without a check. As an example, the labels
  // "Open..." and "Ctrl+O" become "Open...|Ctrl+O".
  std::vector<std::string> rows;
  for (Gtk::Widget* child : top.get_submenu()->get_children()) {
    // Asked first because a separator is itself a menu item and would otherwise be listed as an
    // ordinary row. Dividers are listed whether visible or not, while hidden items are left out.
    if (dynamic_cast<Gtk::SeparatorMenuItem*>(child)) {
      rows.emplace_back("-");
      continue;
    }
    auto* item = dynamic_cast<Gtk::MenuItem*>(child);
    if (!item || !item->get_visible()) continue;
    std::vector<std::string> texts = itemTexts(*item);
    std::string row = texts.empty() ? "" : texts[0];
    if (texts.size() > 1) row += "|" + texts[1];
    rows.push_back(row);
  }
  return rows;
}

// Compares the item's own label and looks at the bar's direct children, so entries inside the
// menus are not found.
Gtk::MenuItem* topItem(AppMenuBar& bar, const std::string& label) {
  for (Gtk::Widget* child : bar.get_children()) {
    auto* item = dynamic_cast<Gtk::MenuItem*>(child);
    if (item && item->get_label() == label) return item;
  }
  return nullptr;
}

// Stands in for the tree so that no tree is loaded and the saves can be counted. The count goes
// into the fixture's treeSaves_ through a reference, so it can still be read when the controller
// is gone.
class FakeTreeController : public TaskTreeController {
 public:
  FakeTreeController(QivDatabase& database, int& saves) : TaskTreeController(database), saves_(saves) {}
  Task<void> loadTree() override { co_return; }
  void scheduleUiStateSave() override {}
  // The exit sequence waits for the tree state to be written.
  Task<void> persistUiState() override {
    ++saves_;
    co_return;
  }
  void dispose() override {}

 private:
  int& saves_;
};

class AppMenuBarTest : public test::ShellCommandTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the bar is built on the container it provides.
    ShellCommandTest::SetUp();
    makeBar();
  }
  void TearDown() override {
    // The reverse of SetUp: the bar has to go while its container still exists.
    bar_.reset();
    ShellCommandTest::TearDown();
  }
  void makeBar() {
    // Assigning over the old pointer would build the new bar before destroying the old one, and
    // both would exist for a moment. Resetting first prevents that.
    bar_.reset();
    bar_ = std::make_unique<AppMenuBar>(container());
    content_.pack_start(*bar_, Gtk::PACK_SHRINK);
    bar_->show();
  }
  // A new container (and bar) whose sync service exists when `withSync`.
  void freshContainer(bool withSync) {
    // The order matters: the bar goes before its container is replaced, withSync_ is set before
    // makeContainer runs, and the tree factory is overridden before a new bar or an opened
    // database can ask for a controller.
    bar_.reset();
    withSync_ = withSync;
    makeContainer();
    container().overrideWith(taskTreeControllerFactoryProvider,
                             TaskTreeControllerFactory([this](QivDatabase& database) -> std::shared_ptr<TaskTreeController> {
                               return std::make_shared<FakeTreeController>(database, treeSaves_);
                             }));
    makeBar();
  }
  void activate(const std::string& menu, const std::string& label) {
    // Activating from code is not the same as a click, so the item is checked first: a disabled
    // one fails here instead of running a command that a user could not reach. For entries that
    // lead to a command, this starts the command without waiting for its end.
    Gtk::MenuItem* item = bar_->findItem(menu, label);
    ASSERT_NE(item, nullptr) << menu << " > " << label;
    ASSERT_TRUE(item->is_sensitive()) << label << " is disabled";
    item->activate();
  }

  std::unique_ptr<AppMenuBar> bar_;
  // Shared by the fake controllers, and set back to 0 by the exit tests just before they start the
  // sequence.
  int treeSaves_ = 0;
};

TEST_F(AppMenuBarTest, ShowsEveryMenuWithItsItemsShortcutLabelsAndDividers) {
  // An open database is needed for the full list, as "Sync Log..." is hidden without one.
  openPlain("menus.qiv");
  struct Expected {
    std::string menu;
    std::vector<std::string> rows;
  };
  const std::vector<Expected> table = {
      {"File",
       {"Open...|Ctrl+O", "New Database...", "-", "Export to Obsidian...|Ctrl+E", "Import from Obsidian...", "-",
        "Exit|Ctrl+Q"}},
      {"View", {"Find...|Ctrl+Shift+F", "-", "Theme"}},
      {"Tools",
       {"Timeline...|Ctrl+Shift+T", "Time Report...|Ctrl+Shift+R", "-", "Compact Database...", "-",
        "Sync Now|F5", "Sync P2P...|Shift+F5", "Sync Log...", "-", "Preferences...|Ctrl+,"}},
      {"Help", {"Check for Update...", "-", "About Qiv"}},
  };
  std::vector<std::string> tops;
  // The cast is unchecked and holds as long as the bar has nothing but menu items as children.
  for (Gtk::Widget* child : bar_->get_children()) tops.emplace_back(static_cast<Gtk::MenuItem*>(child)->get_label());
  EXPECT_EQ(tops, (std::vector<std::string>{"File", "View", "Tools", "Help"}));
  for (const Expected& expected : table) {
    Gtk::MenuItem* top = topItem(*bar_, expected.menu);
    ASSERT_NE(top, nullptr) << expected.menu;
    EXPECT_EQ(menuRows(*top), expected.rows) << expected.menu;
  }
  // The theme choices sit in a nested submenu, which menuRows does not enter, so they are counted
  // apart: System, Light and Dark.
  Gtk::MenuItem* theme = bar_->findItem("View", "Theme");
  ASSERT_NE(theme, nullptr);
  ASSERT_NE(theme->get_submenu(), nullptr);
  EXPECT_EQ(theme->get_submenu()->get_children().size(), 3u);
}

// An item is enabled exactly while its command can run, and follows an
// opened or a lost database at once.
TEST_F(AppMenuBarTest, EachItemIsEnabledOnlyWhileItsCommandCanRun) {
  // The condition for each item: none, an open file, or a sync service.
  enum Needs { always, database, sync };
  struct Item {
    const char* menu;
    const char* label;
    Needs needs;
  };
  const std::vector<Item> items = {
      {"File", "Open...", always},         {"File", "New Database...", always},
      {"File", "Export to Obsidian...", database}, {"File", "Import from Obsidian...", database},
      {"File", "Exit", always},            {"View", "Find...", always},
      {"View", "Theme", always},           {"Theme", "System", always},
      {"Theme", "Light", always},          {"Theme", "Dark", always},
      {"Tools", "Timeline...", database},  {"Tools", "Time Report...", database},
      {"Tools", "Compact Database...", database}, {"Tools", "Sync Now", sync},
      {"Tools", "Sync P2P...", database},  {"Tools", "Sync Log...", database},
      {"Tools", "Preferences...", always}, {"Help", "Check for Update...", always},
      {"Help", "About Qiv", always},
  };
  // Looks at every item in one state of the application. The assertion inside ends this lambda and
  // not the test, so later states are still checked.
  auto expectEnabled = [&](bool open, bool syncSetUp) {
    for (const Item& item : items) {
      SCOPED_TRACE(std::string(item.menu) + " > " + item.label);
      Gtk::MenuItem* shown = bar_->findItem(item.menu, item.label);
      ASSERT_NE(shown, nullptr);
      // A sync item depends on the service alone. With sync set up and no file open, "Sync Now" is
      // expected to be enabled while "Sync Log..." is not.
      const bool enabled = item.needs == always || (item.needs == database ? open : syncSetUp);
      EXPECT_EQ(shown->is_sensitive(), enabled);
    }
  };
  // Hides the fixture's file() method within this test, which is why the calls below are written
  // this->file().
  int file = 0;
  for (bool syncSetUp : {false, true}) {
    SCOPED_TRACE(syncSetUp ? "sync set up" : "no sync");
    freshContainer(syncSetUp);
    expectEnabled(false, syncSetUp);
    openPlain("enabled-" + std::to_string(file++) + ".qiv");
    expectEnabled(true, syncSetUp);
    // A failed switch leaves no database open.
    std::ofstream(this->file("not-a-database.qiv")) << "this is no database file at all, just text";
    // The text file is no database, so the open fails after the previous file was given up. This
    // takes the bar from open back to none, the third state tested for each kind of container.
    EXPECT_FALSE(runTask(manager().openDatabase(this->file("not-a-database.qiv"))));
    expectEnabled(false, syncSetUp);
  }
}

TEST_F(AppMenuBarTest, SyncLogAppearsOnlyWhileADatabaseIsOpen) {
  Gtk::MenuItem* tools = topItem(*bar_, "Tools");
  // Hidden items are not counted, so a difference of exactly one after opening means that one row
  // appeared and the others stayed.
  size_t rowsWithout = menuRows(*tools).size();
  // Looked up although hidden: findItem returns the item whether or not it is visible.
  EXPECT_FALSE(bar_->findItem("Tools", "Sync Log...")->get_visible());

  openPlain("log.qiv");
  EXPECT_TRUE(bar_->findItem("Tools", "Sync Log...")->get_visible());
  EXPECT_EQ(menuRows(*tools).size(), rowsWithout + 1) << "no other item changes";

  // A failed switch leaves no database open.
  std::ofstream(file("not-a-database.qiv")) << "this is no database file at all, just text";
  EXPECT_FALSE(runTask(manager().openDatabase(file("not-a-database.qiv"))));
  EXPECT_FALSE(bar_->findItem("Tools", "Sync Log...")->get_visible());
}

TEST_F(AppMenuBarTest, OpenAndNewFromTheFileMenuSwitchTheManagersFile) {
  openPlain("start.qiv");
  {
    // The inner block makes a plain file and lets its database object go before the menu opens the
    // same path.
    auto other = QivDatabase::fromPath(file("other.qiv"), std::nullopt);
    ASSERT_TRUE(other->verifyAccess());
  }
  dialogs_->pickedPaths = {file("other.qiv")};
  activate("File", "Open...");
  // Activating the item returns before the command is done, so the new state is waited for. The
  // message has a wait of its own, as it can come after the switch.
  ASSERT_TRUE(runMainLoopUntil([&] { return manager().currentFileName() == "other.qiv" && manager().database(); }));
  EXPECT_TRUE(runMainLoopUntil([&] { return messageText() == "Opened: other.qiv"; }));

  dialogs_->pickedPaths = {file("fresh.qiv")};
  dialogs_->passwords = {""};
  activate("File", "New Database...");
  ASSERT_TRUE(runMainLoopUntil([&] { return manager().currentFileName() == "fresh.qiv" && manager().database(); }));
  EXPECT_TRUE(runMainLoopUntil([&] { return messageText() == "Created: fresh.qiv"; }));
  EXPECT_EQ(container().read(currentDatabaseFileNameProvider), "fresh.qiv");
  EXPECT_EQ(manager().password(), std::nullopt) << "an empty password makes a plain file";
}

TEST_F(AppMenuBarTest, ThemeItemsStoreTheModeAndMarkTheCurrentOne) {
  // Each theme row begins with its mark label, so the first text is either the check mark or
  // empty. The result keeps the order System, Light, Dark.
  auto marks = [&] {
    std::vector<std::string> shown;
    for (const char* label : {"System", "Light", "Dark"}) shown.push_back(itemTexts(*bar_->findItem("Theme", label))[0]);
    return shown;
  };
  const std::string check = "\u2713";
  EXPECT_EQ(marks(), (std::vector<std::string>{check, "", ""}));
  // For the repeated choice the wait is met at once, since the mode is already dark. That pass
  // shows that choosing the current mode again neither fails nor changes it.
  for (const char* label : {"Dark", "Dark", "Light"}) {  // the current one again writes it again
    activate("Theme", label);
    ThemeMode wanted = std::string(label) == "Dark" ? ThemeMode::dark : ThemeMode::light;
    ASSERT_TRUE(runMainLoopUntil([&] { return settings().settings()->themeMode == wanted; })) << label;
  }
  EXPECT_EQ(marks(), (std::vector<std::string>{"", check, ""}));
  auto* row = dynamic_cast<Gtk::Container*>(bar_->findItem("Theme", "Light")->get_child());
  ASSERT_NE(row, nullptr);
  int markWidth = 0, natural = 0;
  // The first child of the row is the mark. The first value filled in is the minimum width, the
  // one checked; the natural width is fetched because the call needs both.
  row->get_children().front()->get_preferred_width(markWidth, natural);
  EXPECT_EQ(markWidth, 18)
      << "the mark takes 18 pixels whether shown or not";
}

TEST_F(AppMenuBarTest, FindShowsTheSearchPanelAndNeverHidesIt) {
  activate("View", "Find...");
  EXPECT_TRUE(container().read(searchVisibleProvider));
  // The second activation is the real test: an item that toggled the panel would set the value
  // back to false here.
  activate("View", "Find...");
  EXPECT_TRUE(container().read(searchVisibleProvider));
}

TEST_F(AppMenuBarTest, DialogItemsOpenTheirDialogs) {
  openPlain("dialogs.qiv");
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> table = {
      {{"Tools", "Preferences..."}, "preferences"},
      {{"Tools", "Sync P2P..."}, "p2p"},            {{"Tools", "Sync Log..."}, "sync log"},
      {{"Help", "Check for Update..."}, "update"},
  };
  for (const auto& [item, dialog] : table) {
    // Cleared before each item so that the comparison sees exactly one dialog, the one just
    // opened.
    dialogs_->opened.clear();
    activate(item.first, item.second);
    EXPECT_EQ(dialogs_->opened, std::vector<std::string>{dialog}) << item.second;
  }
  activate("Tools", "Time Report...");
  EXPECT_EQ(timeDialogs_->opened, std::vector<std::string>{"time report"});
  // The hook was handed over when the loop opened the update dialog. It is run after the loop
  // because a finished exit sequence closes the database, which some of the items above need to be
  // enabled. "About Qiv" works without one.
  ASSERT_TRUE(dialogs_->updateHook) << "the update dialog gets the exit sequence";
  EXPECT_TRUE(runTask(dialogs_->updateHook()));

  activate("Help", "About Qiv");
  Gtk::Dialog* about = waitForDialog("About Qiv");
  ASSERT_NE(about, nullptr);
  about->response(Gtk::RESPONSE_CLOSE);
  EXPECT_TRUE(runMainLoopUntil([&] { return shownDialog("About Qiv") == nullptr; }));
}

TEST_F(AppMenuBarTest, TimelineNeedsASelectedTaskAndShowsItsRecords) {
  openPlain("timeline.qiv");
  // A file is open but no task is selected, so the item is enabled and the command answers with a
  // message instead of a dialog.
  activate("Tools", "Timeline...");
  ASSERT_TRUE(runMainLoopUntil([&] { return messageText() == "Select a task first"; }));
  EXPECT_EQ(messageKind(), MessageKind::information);
  EXPECT_TRUE(timeDialogs_->opened.empty());

  QivDatabase& db = *manager().database();
  // Two records for task id 7: one from 07:00 to 08:00, and one from 09:00 without an end. The
  // dialog must receive them in this order, the ended one at index 0 and the running one at index
  // 1.
  db.createTimeRecord({.taskId = 7, .startTime = "2024-03-05T07:00:00.000000Z", .worldId = generateUuidV4(),
                       .endTime = "2024-03-05T08:00:00.000000Z"});
  std::int64_t running =
      db.createTimeRecord({.taskId = 7, .startTime = "2024-03-05T09:00:00.000000Z", .worldId = generateUuidV4()});
  container().controller(selectedTaskIdProvider).value(7);
  activate("Tools", "Timeline...");
  ASSERT_TRUE(runMainLoopUntil([&] { return !timeDialogs_->opened.empty(); }));
  EXPECT_EQ(timeDialogs_->timelineTask, 7);
  ASSERT_EQ(timeDialogs_->timeline->records.size(), 2u);
  const domain::TimeRecord& last = timeDialogs_->timeline->records[1];
  EXPECT_EQ(last.id, running);
  // The stored text has six fraction digits and this one none, so the values are compared as
  // parsed instants and not as strings.
  EXPECT_EQ(last.start, QivDatabase::parseIso("2024-03-05T09:00:00Z"));
  EXPECT_FALSE(last.end) << "a running record has no end";
  EXPECT_EQ(timeDialogs_->timeline->records[0].end, QivDatabase::parseIso("2024-03-05T08:00:00Z"));
}

TEST_F(AppMenuBarTest, StopActiveTrackingClosesWhatIsKnownAndAlwaysClearsTracking) {
  openPlain("tracking.qiv");
  QivDatabase& db = *manager().database();
  // A row still running, whose id the first case passes on.
  std::int64_t open = db.createTimeRecord({.taskId = 3, .startTime = "2024-01-01T10:00:00.000000Z",
                                           .worldId = generateUuidV4()});
  Instant start = *QivDatabase::parseIso("2024-01-02T10:00:00Z");
  struct Case {
    const char* name;
    std::optional<std::int64_t> recordId;
    std::optional<Instant> start;
    std::size_t recordsAfter;
  };
  // The cases share one database, so the row counts build up. The known record is ended in place
  // and 1 row remains; a start alone gets a new ended row, which makes 2; with neither there is
  // nothing to write and it stays at 2.
  for (const Case& c : {Case{"record id known", open, std::nullopt, 1}, Case{"only the start", std::nullopt, start, 2},
                        Case{"neither", std::nullopt, std::nullopt, 2}}) {
    container().controller(activeTrackingProvider).value(RunningRecord{.taskId = 3, .start = c.start, .recordId = c.recordId});
    runTask(AppMenuBar::stopActiveTracking(container()));
    std::vector<TimelineEntry> rows = db.getTimelineForTask(3);
    ASSERT_EQ(rows.size(), c.recordsAfter) << c.name;
    for (const TimelineEntry& row : rows) EXPECT_TRUE(row.endTime) << c.name << ": every record ended";
    EXPECT_FALSE(container().read(activeTrackingProvider).taskId) << c.name;
    EXPECT_FALSE(container().read(activeTrackingProvider).recordId) << c.name;
    EXPECT_FALSE(container().read(activeTrackingProvider).start) << c.name;
  }
  // Index 1 is the row the second case wrote. Its start went from an instant back to text, which
  // gives three fraction digits.
  EXPECT_EQ(db.getTimelineForTask(3)[1].startTime, "2024-01-02T10:00:00.000Z");
}

TEST_F(AppMenuBarTest, ExitSequencePromptsOnlyWhenSyncOnExitMeetsPendingChanges) {
  // The value none marks the rows where no prompt may appear.
  enum class Answer { none, cancel, dontSync, sync, closeWithoutButton };
  struct Case {
    const char* name;
    // The first four rows turn off one condition each and expect no prompt. The remaining four
    // have all conditions met and differ in the answer alone.
    bool syncEnabled, syncOnExit, service, pending;
    Answer answer;
    bool prompted, result, synced;
  };
  const std::vector<Case> table = {
      {"sync disabled", false, true, true, true, Answer::none, false, true, false},
      {"sync on exit off", true, false, true, true, Answer::none, false, true, false},
      {"no sync service", true, true, false, true, Answer::none, false, true, false},
      {"nothing pending", true, true, true, false, Answer::none, false, true, false},
      {"cancel", true, true, true, true, Answer::cancel, true, false, false},
      {"don't sync", true, true, true, true, Answer::dontSync, true, true, false},
      {"sync", true, true, true, true, Answer::sync, true, true, true},
      {"closed without a button", true, true, true, true, Answer::closeWithoutButton, true, false, false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    freshContainer(c.service);
    sync_->pending = c.pending;
    sync_->syncs = 0;
    runTask(settings().setSyncEnabled(c.syncEnabled));
    runTask(settings().setSyncOnExit(c.syncOnExit));
    openPlain(std::string("exit-") + std::to_string(&c - table.data()) + ".qiv");
    // A real row to end, so the tests below can tell from its end time that tracking was stopped.
    std::int64_t record = manager().database()->createTimeRecord(
        {.taskId = 1, .startTime = QivDatabase::nowIso(), .worldId = generateUuidV4()});
    container().controller(activeTrackingProvider).value(RunningRecord{.taskId = 1, .recordId = record});
    int flushes = 0;
    container().controller(editorFlushProvider).value([&flushes]() -> Task<void> {
      ++flushes;
      co_return;
    });
    // Set to 0 after the file is open, so that a save made while setting up would not be counted.
    treeSaves_ = 0;

    // Empty until the sequence returns, which keeps "still waiting" apart from a returned false.
    std::optional<bool> result;
    spawn([&]() -> Task<void> { result = co_await AppMenuBar::runExitSequence(container()); });
    if (c.prompted) {
      Gtk::Dialog* prompt = waitForDialog("Unsynced changes");
      ASSERT_NE(prompt, nullptr);
      EXPECT_EQ(flushes, 1);
      EXPECT_EQ(treeSaves_, 1);
      // Read while the prompt is up: the record is already ended, whatever the answer will be.
      EXPECT_TRUE(manager().database()->getTimeRecordById(record)->endTime) << "tracking stopped before asking";
      switch (c.answer) {
        case Answer::cancel: clickButton(*prompt, "Cancel"); break;
        case Answer::dontSync: clickButton(*prompt, "Don't sync"); break;
        case Answer::sync: clickButton(*prompt, "Sync"); break;
        // The delete event is what GTK reports when a dialog is closed by its window frame. It has
        // to count as Cancel, so closing the prompt does not end the application.
        default: prompt->response(Gtk::RESPONSE_DELETE_EVENT); break;
      }
    }
    // Needed in the rows without a prompt as well, since spawn does not promise that the sequence
    // has finished when it returns.
    ASSERT_TRUE(runMainLoopUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(flushes, c.synced ? 2 : 1) << "the sync run flushes once more";
    EXPECT_EQ(treeSaves_, 1);
    EXPECT_EQ(sync_->syncs, c.synced ? 1 : 0);
    if (*result) {
      // A finished sequence has closed the file, so no journal stays.
      EXPECT_THROW(manager().database()->getTimeRecordById(record), StateError);
      // Opens the same file again, as the finished sequence closed it, so that the record can be
      // read below. After a cancelled exit the database is still open and needs no such step.
      openPlain(std::string("exit-") + std::to_string(&c - table.data()) + ".qiv");
    }
    EXPECT_TRUE(manager().database()->getTimeRecordById(record)->endTime);
    EXPECT_FALSE(container().read(activeTrackingProvider).taskId);
    if (!c.prompted) EXPECT_EQ(shownDialog("Unsynced changes"), nullptr);
  }
}

// A note that could not be written stops the exit and asks; leaving it
// behind is only ever the user's answer.
TEST_F(AppMenuBarTest, AFailedNoteFlushStopsTheExitAndAsks) {
  // Retry flushes again, and both Quit and Cancel settle it without another attempt, so the
  // expected flushes are 2 for the first and 1 for the others.
  enum class Answer { retry, quit, cancel, closeWithoutButton };
  struct Case {
    const char* name;
    Answer answer;
    bool result;
    int flushes;
  };
  const std::vector<Case> table = {
      {"retry, which saves", Answer::retry, true, 2},
      {"quit without saving", Answer::quit, true, 1},
      {"cancel", Answer::cancel, false, 1},
      {"closed without a button", Answer::closeWithoutButton, false, 1},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // With no sync service, the sync prompt cannot follow and mix with the one tested here.
    freshContainer(false);
    openPlain(std::string("unsaved-") + std::to_string(&c - table.data()) + ".qiv");
    int flushes = 0;
    container().controller(editorFlushProvider).value([&flushes]() -> Task<void> {
      // The first flush fails and later ones succeed, so a retry gets through. The exception
      // leaves the coroutine where the sequence awaits it.
      if (++flushes == 1) throw NoteSaveException("Groceries", "database or disk is full");
      co_return;
    });
    treeSaves_ = 0;
    std::optional<bool> result;
    spawn([&]() -> Task<void> { result = co_await AppMenuBar::runExitSequence(container()); });
    Gtk::Dialog* prompt = waitForDialog("Note not saved");
    ASSERT_NE(prompt, nullptr);
    EXPECT_NE(test::findLabel(*prompt, "The note of Groceries could not be saved: database or disk is full"), nullptr);
    // The tree state is saved after the note is dealt with, so nothing of the later steps may have
    // happened while the prompt is up.
    EXPECT_EQ(treeSaves_, 0) << "the exit waits for the answer";
    switch (c.answer) {
      case Answer::retry: clickButton(*prompt, "Retry"); break;
      case Answer::quit: clickButton(*prompt, "Quit without saving"); break;
      case Answer::cancel: clickButton(*prompt, "Cancel"); break;
      // Closing the dialog has to mean the same as Cancel, since an unsaved note may be left
      // behind by an explicit choice alone.
      case Answer::closeWithoutButton: prompt->response(Gtk::RESPONSE_DELETE_EVENT); break;
    }
    ASSERT_TRUE(runMainLoopUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(flushes, c.flushes);
    // The sequence reaches the tree save just once, and solely where the exit goes on.
    EXPECT_EQ(treeSaves_, c.result ? 1 : 0);
    EXPECT_EQ(shownDialog("Note not saved"), nullptr);
  }
}

// A running record the store refuses to close stops the exit and asks: a
// record left open would count on through the time qiv is closed.
TEST_F(AppMenuBarTest, ARunningRecordThatCannotBeClosedStopsTheExitAndAsks) {
  enum class Answer { quit, cancel, closeWithoutButton };
  struct Case {
    const char* name;
    Answer answer;
    bool result;
  };
  const std::vector<Case> table = {
      {"quit anyway", Answer::quit, true},
      {"cancel", Answer::cancel, false},
      {"closed without a button", Answer::closeWithoutButton, false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // No sync service, so the prompt about the time record is the one the sequence can stop at.
    freshContainer(false);
    openPlain(std::string("refused-record-") + std::to_string(&c - table.data()) + ".qiv");
    QivDatabase& db = *manager().database();
    const std::int64_t task = db.createTask({.title = "Write", .worldId = generateUuidV4()});
    const std::int64_t record =
        db.createTimeRecord({.taskId = task, .startTime = "2024-01-01T10:00:00.000000Z", .worldId = generateUuidV4()});
    // Both the start and the id are given, as for a record started in this session. The id is what
    // has to survive a cancelled exit.
    const RunningRecord running{.taskId = task, .start = QivDatabase::parseIso("2024-01-01T10:00:00Z"), .recordId = record};
    container().controller(activeTrackingProvider).value(running);
    // Added after the insert, as it blocks updates of the table. Ending the record is such an
    // update, and the message raised here has to appear in the prompt.
    QivDatabaseInternals::connection(db).executeScript(
        "CREATE TRIGGER refuse BEFORE UPDATE ON timeline BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    treeSaves_ = 0;
    std::optional<bool> result;
    spawn([&]() -> Task<void> { result = co_await AppMenuBar::runExitSequence(container()); });
    Gtk::Dialog* prompt = waitForDialog("Time record not saved");
    ASSERT_NE(prompt, nullptr);
    EXPECT_NE(test::findLabel(*prompt, "The running time record could not be saved: disk I/O error"), nullptr);
    // The optional is tested and not its content: it must still be empty, because the sequence has
    // not returned.
    EXPECT_FALSE(result) << "the exit waits for the answer";
    switch (c.answer) {
      case Answer::quit: clickButton(*prompt, "Quit anyway"); break;
      case Answer::cancel: clickButton(*prompt, "Cancel"); break;
      case Answer::closeWithoutButton: prompt->response(Gtk::RESPONSE_DELETE_EVENT); break;
    }
    ASSERT_TRUE(runMainLoopUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(shownDialog("Time record not saved"), nullptr);
    if (!c.result) {
      // Still tracked, so its stop can be tried again.
      EXPECT_EQ(container().read(activeTrackingProvider).recordId, record);
      EXPECT_EQ(container().read(activeTrackingProvider).taskId, task);
      // The database is still open after a cancelled exit, so db can be used. Without the trigger
      // the second stop succeeds, which shows that the kept tracking value is enough to end the
      // same row.
      QivDatabaseInternals::connection(db).executeScript("DROP TRIGGER refuse;");
      runTask(AppMenuBar::stopActiveTracking(container()));
      EXPECT_TRUE(db.getTimeRecordById(record)->endTime);
    }
  }
}

TEST_F(AppMenuBarTest, ExitPromptIsSkippedWithoutAnApplicationWindow) {
  freshContainer(true);
  // Sync is enabled and changes are pending, which brings up the prompt in the tests that have a
  // window. Sync on exit is left at its default.
  sync_->pending = true;
  runTask(settings().setSyncEnabled(true));
  openPlain("headless.qiv");
  setRootWindow(nullptr);
  // With no window to attach the prompt to, the answer is given at once. It lets the exit go on,
  // as waiting for a click would hold it up for good.
  EXPECT_EQ(runTask(AppMenuBar::promptSyncOnExit()), ExitSyncChoice::discard);
  EXPECT_TRUE(runTask(AppMenuBar::runExitSequence(container())));
  EXPECT_EQ(sync_->syncs, 0) << "goes on without syncing";
}

TEST_F(AppMenuBarTest, FileExitAndTheCtrlQCommandEachRunTheSequenceOnce) {
  freshContainer(true);
  sync_->pending = true;
  runTask(settings().setSyncEnabled(true));
  openPlain("exit.qiv");

  activate("File", "Exit");
  Gtk::Dialog* prompt = waitForDialog("Unsynced changes");
  ASSERT_NE(prompt, nullptr);
  clickButton(*prompt, "Cancel");
  ASSERT_TRUE(runMainLoopUntil([&] { return shownDialog("Unsynced changes") == nullptr; }));
  // Keeps the main loop turning a little longer, so that a second run started by the same click
  // would have time to raise pendingChecks.
  test::runMainLoopFor(std::chrono::milliseconds(50));
  EXPECT_EQ(sync_->pendingChecks, 1);

  bool done = false;
  // Calls the exit command directly instead of through the menu. The prompt must be answered with
  // Cancel, since an exit that goes on ends the whole process and the test with it.
  spawn([&]() -> Task<void> {
    co_await AppMenuBar::exitApp(container());
    done = true;
  });
  prompt = waitForDialog("Unsynced changes");
  ASSERT_NE(prompt, nullptr);
  clickButton(*prompt, "Cancel");
  ASSERT_TRUE(runMainLoopUntil([&] { return done; })) << "a cancelled exit leaves the application running";
  // One check per exit: the first came from the menu item, the second from the direct call.
  EXPECT_EQ(sync_->pendingChecks, 2);
}

TEST_F(AppMenuBarTest, TheWindowsCloseButtonRunsThisExitSequenceOnce) {
  freshContainer(true);
  sync_->pending = true;
  runTask(settings().setSyncEnabled(true));
  runTask(settings().setSyncOnStart(false));  // only the exit sequence asks for pending changes
  openPlain("close.qiv");
  auto windowManager = std::make_shared<test::FakeWindowManager>();
  // Both overrides come before QivApp is built, so the application picks up the fake window
  // manager. The cast to the base pointer gives the override the type the provider holds, while
  // the test keeps its own pointer to the fake.
  container().overrideWith(windowManagerProvider, std::shared_ptr<engine::WindowManager>(windowManager));
  container().overrideWith(windowStateStoreProvider, std::make_shared<WindowStateStore>(
                                                         windowManager, nullptr, container().read(preferencesStoreProvider)));
  Gtk::Window appWindow;
  // The window owns the managed widget. As a local of the test, the window is destroyed before
  // TearDown starts to take the fixture apart.
  appWindow.add(*Gtk::make_managed<QivApp>(container()));
  appWindow.show_all();
  ASSERT_TRUE(runMainLoopUntil([&] { return appWindow.get_mapped(); }));
  // The main screen's pending watcher asks too, and says so in the status;
  // the exit asks once more.
  ASSERT_TRUE(runMainLoopUntil(
      [&] { return container().read(syncStatusProvider) == domain::SyncStatus::pendingChanges; }));
  // The baseline is read after the status has changed, when the watcher has asked already. What is
  // added from here on belongs to the exit.
  const int watcherChecks = sync_->pendingChecks;

  // Raises the event on the fake instead of closing the GTK window, so the request takes the path
  // through the window manager.
  windowManager->raise(engine::WindowEvent::close);
  Gtk::Dialog* prompt = waitForDialog("Unsynced changes");
  ASSERT_NE(prompt, nullptr);
  clickButton(*prompt, "Cancel");
  // Gives a second sequence the time to start and be counted. Exactly one more check than the
  // baseline is allowed.
  test::runMainLoopFor(std::chrono::milliseconds(100));
  EXPECT_EQ(sync_->pendingChecks, watcherChecks + 1);
  EXPECT_EQ(windowManager->destroyCalls, 0) << "a cancelled exit leaves the window open";
}

TEST_F(AppMenuBarTest, ExitAppEndsTheProcessWithStatusZeroWhenTheSequenceGoesOn) {
  // In this style the child starts the test program anew and runs this test up to the EXPECT_EXIT
  // statement, instead of going on from a fork of a process that may have threads. The fixture's
  // set-up therefore runs in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends through exit(); the desktop libraries' caches are not
  // the subject here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended to the options already set, so those stay in force. The child inherits the
  // environment, so this has to come before EXPECT_EXIT.
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
  EXPECT_EXIT(
      {
        openPlain("ends.qiv");
        runTask(AppMenuBar::exitApp(container()));
        std::abort();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qiv
