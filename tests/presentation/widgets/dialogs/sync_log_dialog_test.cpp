// The sync log dialog in a real window, driven by pointer clicks and typed
// keys: run selection, the level and direction filters, the search, a
// journal write while open, the copy read back by xclip and jq, and the
// clear with its confirmation.
#include "presentation/widgets/dialogs/sync_log_dialog.h"

#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/listbox.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/treeview.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "core/async/spawn.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/widgets/message_bar.h"
#include "support/root_window_test.h"
#include "support/temp_store.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The folder is a macro that has to expand to a string literal when this is compiled. File names
// are appended with their own leading slash, so the macro needs none at its end.
const std::string kShots = QIV_SCREENSHOT_DIR;

// Runs `command` on a thread while the main loop keeps serving the
// clipboard it reads; its standard output.
std::string runWhileServing(const std::string& command) {
  // The launch policy matters: a deferred task would report itself as deferred and not as ready,
  // so the wait below would run out without the command having started. The command is captured by
  // value because another thread reads it.
  std::future<std::string> output = std::async(std::launch::async, [command] {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
      pclose(pipe);
    }
    return text;
  });
  // Polling with a zero timeout returns to the main loop between looks. Blocking on the future
  // here would stop this process from answering xclip, which asks it for the clipboard's content,
  // and both would wait for each other.
  test::waitFor([&] { return output.wait_for(0s) == std::future_status::ready; }, 20s);
  // The wait may have ended by timeout, so readiness is asked again before get(), which blocks on
  // an unfinished command. The marker text makes a timeout show up in the failed comparison
  // instead of an empty string.
  return output.wait_for(0s) == std::future_status::ready ? output.get() : std::string("(timed out)");
}

// Each case writes runs and events straight into the temporary store, opens the dialog over the
// same store, and then judges it from outside: by the number of rows in its tree view, by label
// texts and by what the store holds afterwards. Reloads happen on the main loop, so a check that
// follows a click or a write waits for the expected state instead of reading it once.
class SyncLogDialogTest : public test::RootWindowTest {
 protected:
  // The overrides go in before the settings are loaded and before a dialog is opened, so that both
  // work on the scratch folder and the temporary store. The base set-up runs first, since the rest
  // builds on the window it provides.
  void SetUp() override {
    test::RootWindowTest::SetUp();
    dir_ = test::testScratchFolder();
    test::usePreferencesFile(container_, dir_ / "preferences.json");
    container_.overrideWith(databaseProvider, &store_.db());
    ASSERT_TRUE(test::loadSettings(container_));
  }
  // Dialogs go first, while the container and the store that they read are still whole.
  void TearDown() override {
    test::closeDialogs();
    // Until the dialog is destroyed, not just hidden: taking down a long
    // event list is the case's own cost, not the next one's. Under the
    // sanitiser's malloc stacks that alone takes a minute on a busy
    // machine (a fraction of a second in a release build).
    EXPECT_TRUE(test::waitFor(
        [] {
          // The list of toplevels also holds hidden windows, so a dialog that was merely hidden
          // still counts here. That is the difference from dialogTitled, which accepts mapped
          // dialogs only.
          for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
            if (window->get_title() == "Sync Log") return false;
          }
          return true;
        },
        180s));
    test::RootWindowTest::TearDown();
  }

  QivDatabase& db() { return store_.db(); }

  // A relay run with three events (info in, warning out, error local) and
  // a newer peer run with one event of a task named "Quarterly plan".
  void writeJournal() {
    // The same id goes to the task and to the peer run's event. This link lets the dialog show and
    // search that event by the task's title.
    world_ = generateUuidV4();
    db().createTask({.title = "Quarterly plan", .worldId = world_});
    relay_ = db().startSyncLogRun("relay", std::string("https://relay.example"), "device-a");
    // The level is left out for the first event and set to 1 for the warning and 2 for the error.
    // The error also has no direction, so the "outgoing" filter leaves just the second event. The
    // row counts expected in the cases depend on this mix.
    db().insertSyncLogEvents(std::vector<SyncLogEventsCompanion>{
        {.runId = relay_, .seq = 1, .at = QivDatabase::nowIso(), .kind = "packet-stored",
         .direction = std::string("in"), .originDevice = std::string("device-b-0123456789"), .counter = 4},
        {.runId = relay_, .seq = 2, .at = QivDatabase::nowIso(), .level = 1, .kind = "lww-skip",
         .direction = std::string("out"), .message = std::string("local edit is newer")},
        {.runId = relay_, .seq = 3, .at = QivDatabase::nowIso(), .level = 2, .kind = "apply-failed",
         .message = std::string("could not parse")},
    });
    // The counts are stored text of their own and are not derived from the events above. The run's
    // subtitle is built from them: one packet stored, one warning and one error give "↓ 1 · 1
    // warning · 1 error".
    db().updateSyncLogRun(relay_, R"({"packet-stored":1,"warnings":1,"errors":1})",
                          SyncLogRunUpdate{.outcome = std::string("ok"), .finished = true});
    // Started second, this is the newest run and the one the dialog opens on. It is left
    // unfinished and without counts, which is why its subtitle reads "running" and "Nothing
    // exchanged".
    lan_ = db().startSyncLogRun("lan", std::string("Laptop"), "device-a");
    db().insertSyncLogEvents(std::vector<SyncLogEventsCompanion>{
        {.runId = lan_, .seq = 1, .at = QivDatabase::nowIso(), .kind = "field-applied", .direction = std::string("in"),
         .entityType = std::string("task"), .worldId = world_, .field = std::string("title"),
         .valuePreview = std::string("Quarterly plan")},
    });
  }

  // The coroutine is spawned and not awaited, so the case goes on while the dialog shows. The
  // result is null when no mapped dialog turns up in time, and callers assert on that before using
  // it.
  Gtk::Dialog* open() {
    spawn(SyncLogDialog::show(container_));
    Gtk::Dialog* found = nullptr;
    test::waitFor([&] { return (found = dialogTitled("Sync Log")) != nullptr; });
    return found;
  }
  // Only mapped dialogs with exactly this title count. A confirmation that was answered is
  // therefore gone for this lookup as soon as it is hidden, even if it has not been destroyed yet.
  static Gtk::Dialog* dialogTitled(const std::string& title) {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
      if (dialog && dialog->get_mapped() && dialog->get_title() == title) return dialog;
    }
    return nullptr;
  }
  // Run headers and events are both top-level rows, so both are counted. The result is -1 while
  // the view is absent, has no model or is not mapped, which keeps a hidden list from passing as
  // one with zero rows.
  static int shownRows(Gtk::Dialog& dialog) {
    auto* view = test::findWidget<Gtk::TreeView>(dialog);
    if (!view || !view->get_model() || !view->get_mapped()) return -1;
    return static_cast<int>(view->get_model()->children().size());
  }
  static bool waitForRows(Gtk::Dialog& dialog, int rows, std::chrono::milliseconds timeout = 10s) {
    return test::waitFor([&] { return shownRows(dialog) == rows; }, timeout);
  }
  static Gtk::ListBox* runList(Gtk::Dialog& dialog) { return test::findWidget<Gtk::ListBox>(dialog); }
  // The button is handed over as a lookup and not as a pointer, and the result is false when the
  // click could not be made. Callers assert on it, since later row counts mean nothing without the
  // click.
  static bool clickButton(Gtk::Widget& root, const std::string& label) {
    return test::clickFound([&]() -> Gtk::Widget* { return test::findButton(root, label); });
  }

  fs::path dir_;
  // Declared before the container, so it is destroyed after it: the container holds a plain
  // pointer to this store's database.
  test::TempStore store_;
  ProviderContainer container_;
  std::string world_;
  std::int64_t relay_ = 0, lan_ = 0;
};

TEST_F(SyncLogDialogTest, FiltersSearchAndRunsNarrowTheEvents) {
  writeJournal();
  Gtk::Dialog* dialog = open();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitForRows(*dialog, 1)) << "opens on the newest run: its one event, no run header";
  Gtk::ListBox* runs = runList(*dialog);
  ASSERT_NE(runs, nullptr);
  ASSERT_NE(test::findLabel(*dialog, "All runs"), nullptr);
  EXPECT_NE(test::findLabel(*dialog, "2 recorded"), nullptr);
  // The peer run shows its remote first, then its state, then what it exchanged. A run that has
  // ended well names no state, as the relay run's label below shows.
  EXPECT_NE(test::findLabel(*dialog, "Laptop \u00b7 running \u00b7 Nothing exchanged"), nullptr);
  EXPECT_NE(test::findLabel(*dialog, "\u2193 1 \u00b7 1 warning \u00b7 1 error"), nullptr) << "relay: no remote";
  test::saveScreenshot(*window_, kShots + "/sync_log_dialog.png");

  ASSERT_TRUE(test::clickFound([&]() -> Gtk::Widget* { return test::findLabel(*dialog, "All runs"); }));
  ASSERT_TRUE(waitForRows(*dialog, 6)) << "four events under two run headers";

  // "Warnings" means this level and above: the relay run keeps its warning and its error under one
  // header, 1 + 2 = 3 rows. The peer run has no such event, so its header goes too.
  ASSERT_TRUE(clickButton(*dialog, "Warnings"));
  ASSERT_TRUE(waitForRows(*dialog, 3)) << "one header, a warning and an error";
  // One header and the single level 2 event.
  ASSERT_TRUE(clickButton(*dialog, "Errors"));
  ASSERT_TRUE(waitForRows(*dialog, 2));
  ASSERT_TRUE(clickButton(*dialog, "All"));
  ASSERT_TRUE(waitForRows(*dialog, 6));

  auto* direction = test::findWidget<Gtk::ComboBoxText>(*dialog);
  ASSERT_NE(direction, nullptr);
  // Only the skipped edit has the direction "out", so it stays with its header. The error event
  // has no direction and is left out as well, not treated as matching both ways.
  direction->set_active_id("outgoing");  // a drop-down choice, as the user makes it
  ASSERT_TRUE(waitForRows(*dialog, 2));
  direction->set_active_id("all");
  ASSERT_TRUE(waitForRows(*dialog, 6));

  // The search waits for typing to pause, then finds by the task's name.
  auto* search = test::findWidget<Gtk::Entry>(*dialog);
  ASSERT_NE(search, nullptr);
  // The click gives the entry the keyboard focus, without which the typed keys would go elsewhere.
  ASSERT_TRUE(test::click(*search));
  ASSERT_TRUE(test::typeText("quarterly"));
  ASSERT_TRUE(waitForRows(*dialog, 2)) << "one header and the event of that task";
  // By a device too, searched from the whole list: from one two-row result
  // to another the count would not tell that the waiting search had run.
  search->set_text("");
  ASSERT_TRUE(waitForRows(*dialog, 6));
  // Just one event carries an origin device starting like this. The runs themselves were recorded
  // for "device-a", so the result is that event and its header.
  search->set_text("device-b");
  ASSERT_TRUE(waitForRows(*dialog, 2));
  search->set_text("");
  ASSERT_TRUE(waitForRows(*dialog, 6));

  // A journal write while open shows 400 ms later.
  const std::int64_t newer = db().startSyncLogRun("package", std::nullopt, "device-a");
  // The label counts runs, not events, so a run without any event is enough to change it.
  ASSERT_TRUE(test::waitFor([&] { return test::findLabel(*dialog, "3 recorded") != nullptr; }, 10s));
  (void)newer;
}

TEST_F(SyncLogDialogTest, CopyPutsTheShownEventsOnTheClipboardInKeyOrder) {
  writeJournal();
  Gtk::Dialog* dialog = open();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitForRows(*dialog, 1));
  ASSERT_TRUE(test::clickFound([&]() -> Gtk::Widget* { return test::findLabel(*dialog, "All runs"); }));
  ASSERT_TRUE(waitForRows(*dialog, 6));
  // The filter is set before copying to show that the copy takes the shown events, 2 of the 4, and
  // not the whole journal.
  ASSERT_TRUE(clickButton(*dialog, "Warnings"));
  ASSERT_TRUE(waitForRows(*dialog, 3));
  ASSERT_TRUE(clickButton(*dialog, "Copy as JSON"));
  // The message is awaited before the clipboard is read, as it tells that the copy has been made.
  // Its number counts events only: the header row is the third row but not an event.
  ASSERT_TRUE(test::waitFor([&] {
    MessageBar* bar = MessageBar::forWindow(*dialog);
    return bar && bar->shown() && bar->text() == "Copied 2 events as JSON";
  }));

  // keys_unsorted reports keys in document order, whereas jq's plain keys would sort them and hide
  // a changed order. With -c the whole answer is one line, which can be compared as one string.
  const std::string jq =
      "xclip -o -selection clipboard | jq -c '[keys_unsorted, (.filters | keys_unsorted), .filters.level, "
      ".filters.run, ([.runs[].id] | length), (.runs[0] | keys_unsorted), (.events[0] | keys_unsorted), "
      "[.events[].kind]]'";
  // "All runs" is selected, so the run filter is null. One run is exported because the peer run
  // has no event left under the filter. The expected text ends in a line break because jq writes
  // one after its result.
  EXPECT_EQ(runWhileServing(jq),
            "[[\"exported_at\",\"filters\",\"runs\",\"events\"],[\"run\",\"level\",\"direction\",\"search\"],"
            "\"warnings\",null,1,"
            "[\"id\",\"startedAt\",\"finishedAt\",\"trigger\",\"remote\",\"deviceId\",\"outcome\",\"error\","
            "\"countsJson\"],"
            "[\"id\",\"runId\",\"seq\",\"at\",\"level\",\"kind\",\"direction\",\"originDevice\",\"counter\","
            "\"packetHash\",\"entityType\",\"worldId\",\"field\",\"remoteTs\",\"localTs\",\"valueHash\","
            "\"valuePreview\",\"message\",\"detailJson\"],"
            "[\"lww-skip\",\"apply-failed\"]]\n");
}

// A sync records a run while the dialog shows, and another window clears
// the journal: the dialog follows the store with nobody telling it.
TEST_F(SyncLogDialogTest, TheDialogFollowsRunsWrittenWhileItShows) {
  writeJournal();
  Gtk::Dialog* dialog = open();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitForRows(*dialog, 1));
  // The run rows listed, "All runs" included; none while the list is hidden.
  const auto runsListed = [&]() -> std::size_t {
    // The list is looked up on every call, since a pointer kept from an earlier state could be
    // stale once the dialog has hidden or rebuilt it.
    Gtk::ListBox* list = runList(*dialog);
    return list ? list->get_children().size() : 0;
  };
  // Two runs and the "All runs" row. The later checks count from this number.
  const std::size_t runsShown = runsListed();
  ASSERT_EQ(runsShown, 3u);

  // Written through the database and not through the dialog, so the new row can only come from the
  // dialog noticing the change in the store.
  const std::int64_t later = db().startSyncLogRun("relay", std::string("https://relay.example"), "device-a");
  db().insertSyncLogEvents(std::vector<SyncLogEventsCompanion>{
      {.runId = later, .seq = 1, .at = QivDatabase::nowIso(), .kind = "packet-stored", .direction = std::string("out")}});
  EXPECT_TRUE(test::waitFor([&] { return runsListed() == runsShown + 1; }, 10s)) << runsListed();

  db().clearSyncLog();
  // Zero, not one: with no runs left, the "All runs" row is not offered either.
  EXPECT_TRUE(test::waitFor([&] { return runsListed() == 0; }, 10s)) << runsListed();
  // Finding the label is not enough, because it may sit in the dialog while hidden. Being mapped
  // shows that it has taken the place of the events.
  EXPECT_TRUE(test::waitFor([&] {
    return test::findLabel(*dialog, "No events match.") != nullptr &&
           test::findLabel(*dialog, "No events match.")->get_mapped();
  }));
}

TEST_F(SyncLogDialogTest, ClearAsksFirstAndEmptiesTheJournal) {
  writeJournal();
  Gtk::Dialog* dialog = open();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitForRows(*dialog, 1));

  ASSERT_TRUE(clickButton(*dialog, "Clear Log"));
  Gtk::Dialog* confirm = nullptr;
  ASSERT_TRUE(test::waitFor([&] { return (confirm = dialogTitled("Clear sync log?")) != nullptr; }));
  test::saveScreenshot(*window_, kShots + "/sync_log_clear_confirmation.png");
  ASSERT_TRUE(clickButton(*confirm, "Cancel"));
  // The first confirmation has to be gone before the second click on "Clear Log". Otherwise the
  // next wait could find the old dialog and press a button in it.
  ASSERT_TRUE(test::waitFor([&] { return dialogTitled("Clear sync log?") == nullptr; }));
  EXPECT_EQ(db().getSyncLogRuns().size(), 2u) << "cancelled: nothing cleared";

  ASSERT_TRUE(clickButton(*dialog, "Clear Log"));
  ASSERT_TRUE(test::waitFor([&] { return (confirm = dialogTitled("Clear sync log?")) != nullptr; }));
  ASSERT_TRUE(clickButton(*confirm, "Clear"));
  // The empty text is awaited before the store and the buttons are checked, since clearing and
  // reloading both finish after the click.
  ASSERT_TRUE(test::waitFor([&] { return test::findLabel(*dialog, "No events match.") != nullptr &&
                                         test::findLabel(*dialog, "No events match.")->get_mapped(); }));
  EXPECT_TRUE(db().getSyncLogRuns().empty());
  // With an empty journal there is nothing to clear or to copy, so both buttons are disabled.
  EXPECT_FALSE(test::findButton(*dialog, "Clear Log")->get_sensitive());
  EXPECT_FALSE(test::findButton(*dialog, "Copy as JSON")->get_sensitive());
}

TEST_F(SyncLogDialogTest, FiveThousandEventsShowTheNoticeAndScroll) {
  const std::int64_t run = db().startSyncLogRun("relay", std::nullopt, "device-a");
  std::vector<SyncLogEventsCompanion> events;
  // 200 events more than the 5000 that are shown. The dialog then has 5000 event rows and one
  // notice row, 5001 in all, and the notice has the zero-based index 5000.
  for (int i = 1; i <= 5200; ++i) {
    events.push_back({.runId = run, .seq = i, .at = QivDatabase::nowIso(), .kind = "field-applied",
                      .direction = std::string("in"), .message = "event " + std::to_string(i)});
  }
  db().insertSyncLogEvents(events);
  Gtk::Dialog* dialog = open();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitForRows(*dialog, 5001)) << "the store's cap and the notice";
  auto* view = test::findWidget<Gtk::TreeView>(*dialog);
  // Scrolled through to the end, the last row is the notice.
  ASSERT_TRUE(test::waitUntilDrawn(*view));
  Glib::RefPtr<Gtk::Adjustment> scroll = view->get_vadjustment();
  for (int step = 0; step <= 20; ++step) {
    // The range is read anew at each step, because a tree view corrects its height as it measures
    // more rows. The target is a share of what can be scrolled: with lower 0, upper 1000 and a
    // page of 200, step 10 goes to 800 * 10 / 20 = 400.
    scroll->set_value(scroll->get_lower() + (scroll->get_upper() - scroll->get_page_size() - scroll->get_lower()) * step / 20.0);
    ASSERT_TRUE(test::waitUntilDrawn(*view));
  }
  // The visible range is the proof that the end was reached. It may lag behind the adjustment
  // until the last rows are measured, hence the wait.
  ASSERT_TRUE(test::waitFor([&] {
    Gtk::TreeModel::Path first, last;
    return view->get_visible_range(first, last) && last.front() == 5000;
  }, 20s));
  view->scroll_to_row(Gtk::TreeModel::Path(std::to_string(5000)));
  test::saveScreenshot(*window_, kShots + "/sync_log_truncated.png");
}

// One screenshot a case, of a journal of two runs with one event each, so
// that a loaded machine lays out little before the first row shows.
class SyncLogScreenshotTest : public SyncLogDialogTest {
 protected:
  // The journal is written first, then theme and width are set, and the dialog is opened last, so
  // that it is built once in its final form. Each call stands for one of the four combinations and
  // names its image after it.
  void shoot(bool compact, bool dark) {
    const std::int64_t relay = db().startSyncLogRun("relay", std::string("https://relay.example"), "device-a");
    db().insertSyncLogEvents(std::vector<SyncLogEventsCompanion>{
        {.runId = relay, .seq = 1, .at = QivDatabase::nowIso(), .level = 1, .kind = "lww-skip",
         .direction = std::string("out"), .message = std::string("local edit is newer")}});
    db().updateSyncLogRun(relay, R"({"packet-stored":1,"warnings":1})",
                          SyncLogRunUpdate{.outcome = std::string("ok"), .finished = true});
    // Started after the relay run, so the dialog opens on this one and shows a single event row
    // without a header.
    const std::int64_t lan = db().startSyncLogRun("lan", std::string("Laptop"), "device-a");
    db().insertSyncLogEvents(std::vector<SyncLogEventsCompanion>{
        {.runId = lan, .seq = 1, .at = QivDatabase::nowIso(), .kind = "packet-stored", .direction = std::string("in"),
         .originDevice = std::string("device-b-0123456789"), .counter = 4}});
    db().updateSyncLogRun(lan, R"({"packet-stored":1})",
                          SyncLogRunUpdate{.outcome = std::string("ok"), .finished = true});

    ThemeCssInstaller theme(Gdk::Screen::get_default());
    ASSERT_TRUE(theme.apply(dark ? *AppTheme::dark() : *AppTheme::light()));
    const int width = compact ? 480 : 900;
    window_->resize(width, compact ? 800 : 640);
    // Resizing only asks for a new size. The dialog is opened once the window really has it,
    // because the form it is expected to take goes with the width: 480 for compact, 900 for wide.
    ASSERT_TRUE(test::waitFor([&] { return window_->get_allocated_width() == width; }));
    Gtk::Dialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitForRows(*dialog, 1, 30s)) << "rows: " << shownRows(*dialog);
    // The compact form names the runs in a drop-down instead of a list.
    EXPECT_EQ(runList(*dialog) == nullptr, compact);
    EXPECT_TRUE(test::saveScreenshot(*dialog, kShots + "/sync_log_dialog-" + (compact ? "compact" : "wide") +
                                                  (dark ? "-dark" : "-light") + ".png"));
    // The dialog is closed before the theme goes back to light, so the change does not restyle a
    // dialog that is no longer needed.
    test::closeDialogs();
    ASSERT_TRUE(theme.apply(*AppTheme::light()));
  }
};

TEST_F(SyncLogScreenshotTest, WideLight) { shoot(false, false); }
TEST_F(SyncLogScreenshotTest, WideDark) { shoot(false, true); }
TEST_F(SyncLogScreenshotTest, CompactLight) { shoot(true, false); }
TEST_F(SyncLogScreenshotTest, CompactDark) { shoot(true, true); }

}  // namespace
}  // namespace qiv
