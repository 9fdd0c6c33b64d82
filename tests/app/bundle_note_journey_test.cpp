// Notes used as a person uses them, in the real bundle: five tasks, each
// note typed after a click on its row, switching back and forth, some
// switches right after typing and some after the auto-save, one edit while
// the start-up sync is held between two large packets from the relay
// stand-in, one right before Ctrl+Q; the sqlcipher tool reads every note
// after each quit, and after a restart every task shows exactly its own
// text. Then a file on a small full file system: the failed auto-save,
// Ctrl+Q keeping the window and the text, and Retry saving it once there
// is room.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Our headers before the X11 ones the bundle drivers pull in (X11's macros
// clash with our names).
#include "data/database/qiv_database.h"
#include "data/sync/sync_api_client.h"
#include "support/async_test.h"
#include "support/bundle_sync_fixture.h"
#include "support/relay_stand_in.h"
#include "support/test_file_systems.h"

#include "support/accessibility_tree.h"
#include "support/accessibility_watch.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";
constexpr const char* kDevice = "0b6f3c1e-7d2a-4f55-9c1e-2a8d4b6e9f01";
constexpr const char* kSyncing = "Syncing...";
constexpr const char* kSynced = "Synced \u2014 click to sync";
// The notes typed during the run are still to be sent.
constexpr const char* kSyncedButPending = "Pending changes \u2014 click to sync";
// Enough changes that applying them takes many chunks, with other work at
// the default idle priority in between. They come in two packets, one a
// page, so the relay can hold the run between them.
constexpr int kRelayTasks = 200;
// Long enough that "Modified" stays in the status bar across a few polls of
// the accessibility bus on a machine loaded at twice its cores.
constexpr int kAutoSaveSeconds = 10;
constexpr std::chrono::seconds kApplyTimeout{600};
// How long the relay holds the run's request for its second page at most
// (it keeps the connection busy meanwhile, so the client waits).
constexpr int kHoldSeconds = 600;

// `text` as the accessibility bus shows it: runs of white space as one
// space, none at the ends.
std::string oneLine(const std::string& text) {
  std::istringstream words(text);
  std::string line;
  for (std::string word; words >> word;) line += (line.empty() ? "" : " ") + word;
  return line;
}

// The plain text of a stored note (Delta JSON), or what the tool said when
// it is none.
std::string noteText(const std::string& stored) {
  nlohmann::json delta = nlohmann::json::parse(stored, nullptr, false);
  if (!delta.is_array()) return "<not a note: " + stored + ">";
  std::string text;
  for (const nlohmann::json& op : delta) {
    if (op.contains("insert") && op["insert"].is_string()) text += op["insert"].get<std::string>();
  }
  return text;
}

int countRole(GPid pid, const std::string& role) {
  int count = 0;
  for (const Accessible& object : accessibleTree(pid)) count += object.role == role && object.width > 0;
  return count;
}

// The sync indicator's name once a run is over, or nothing while one runs
// (or the window showed nothing readable).
std::optional<std::string> syncEndedAs(GPid pid) {
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.role == "push button" && object.name.ends_with(" \u2014 click to sync")) return object.name;
    if (object.role == "push button" && object.name.ends_with(" \u2014 click to retry")) return object.name;
  }
  return std::nullopt;
}

bool shows(GPid pid, const std::string& name) {
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.name == name && object.width > 0) return true;
  }
  return false;
}

class BundleNoteJourneyTest : public test::BundleTest {
 protected:
  // What the note editor (the largest text area) holds, as the bus shows it.
  std::optional<std::string> editorText(GPid pid) {
    std::optional<Accessible> editor = largestAccessible(pid, "text");
    if (!editor) return std::nullopt;
    return editor->name;
  }
  // Selects the task titled `title` with a click on its row, once the
  // status bar shows it selected and the editor shows `note`.
  void openTask(GPid pid, const std::string& title, const std::string& note) {
    std::optional<Accessible> row;
    ASSERT_TRUE(waitFor([&] { return (row = largestAccessible(pid, "table cell", title)).has_value(); }))
        << "no row " << title << describeShown(pid);
    clickAt(row->centreX() + 40, row->centreY());
    ASSERT_TRUE(waitForAccessible(pid, title, "label")) << "the status bar does not show " << title;
    EXPECT_TRUE(waitFor([&] { return editorText(pid) == oneLine(note); }))
        << title << " shows \"" << editorText(pid).value_or("<no editor>") << "\", not its own \"" << oneLine(note)
        << "\"";
  }
  // Clicks into the editor and types `text` at the note's end. Nothing is
  // awaited after the keys: the caller decides what comes next.
  void typeIntoNote(GPid pid, const std::string& text) {
    std::optional<Accessible> editor = largestAccessible(pid, "text");
    ASSERT_TRUE(editor) << "no editor" << describeShown(pid);
    clickAt(editor->centreX(), editor->centreY());
    pressKey("ctrl+End");
    typeText(text);
  }
  // Adds a task titled `title` with Ctrl+N; the title is typed once the
  // new row is there (its rename field takes the keys in the same turn).
  void addTaskWithCtrlN(GPid pid, const std::string& title) {
    const int before = countRole(pid, "table cell");
    pressKey("ctrl+n");
    ASSERT_TRUE(waitFor([&] { return countRole(pid, "table cell") > before; })) << "Ctrl+N made no row";
    typeText(title);
    pressKey("Return");
    ASSERT_TRUE(waitFor([&] { return largestAccessible(pid, "table cell", title).has_value(); }))
        << "the new task is not titled " << title << describeShown(pid);
  }
  // Whether a read of the window shows the editor and no "Modified": an
  // empty read of a busy window lacks "Modified" too.
  bool showsNoteSaved(GPid pid) {
    bool editor = false, modified = false;
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.width <= 0) continue;
      editor = editor || object.role == "text";
      modified = modified || (object.role == "label" && object.name == "Modified");
    }
    return editor && !modified;
  }
  // Waits for the auto-save: "Modified" shows, then goes.
  void waitForAutoSave(GPid pid) {
    EXPECT_TRUE(waitForAccessible(pid, "Modified", "label")) << "the typing was not taken";
    EXPECT_TRUE(waitFor([&] { return showsNoteSaved(pid); }, 40s)) << "no auto-save";
  }
  // Starts the bundle on `file`, made anew and unkeyed, with the auto-save
  // after kAutoSaveSeconds, adds a task "Groceries" with Ctrl+N and selects
  // it, and types `note` into it and waits for the auto-save when `note` is
  // not empty: where the tests of a failing disk begin. `window` is the
  // focused main window.
  void startOnGroceries(std::optional<Qiv>& qiv, Window& window, const fs::path& file, const std::string& note) {
    makeEmptyDatabase(file);
    writePreferences({{"auto_save_interval", kAutoSaveSeconds}});
    window = startOn(x_, qiv, file);
    ASSERT_NE(window, 0u);
    const GPid pid = qiv->pid();
    ASSERT_TRUE(waitForAccessible(pid, "No tasks yet", "label")) << describeShown(pid);
    ASSERT_NO_FATAL_FAILURE(addTaskWithCtrlN(pid, "Groceries"));
    ASSERT_NO_FATAL_FAILURE(openTask(pid, "Groceries", ""));
    if (note.empty()) return;
    ASSERT_NO_FATAL_FAILURE(typeIntoNote(pid, note));
    ASSERT_NO_FATAL_FAILURE(waitForAutoSave(pid));
  }
  // Opens the menu of the row titled `title` with a right click on it.
  void openRowMenu(GPid pid, const std::string& title) {
    std::optional<Accessible> row = largestAccessible(pid, "table cell", title);
    ASSERT_TRUE(row) << "no row " << title << describeShown(pid);
    run({"xdotool", "mousemove", std::to_string(row->centreX() + 40), std::to_string(row->centreY()), "click", "3"});
  }
  // Puts `text` on the clipboard, for a paste longer than typing takes.
  void putOnClipboard(const std::string& text) {
    const fs::path clip = scratchDir() / "clip.txt";
    std::ofstream(clip) << text;
    ASSERT_EQ(std::system(("xclip -selection clipboard -loops 4 -i " + shellQuoted(clip.string())).c_str()), 0);
  }
  std::string storedNote(const fs::path& file, const std::string& title,
                         const std::optional<std::string>& password = kPassword) {
    std::string out = sqlcipher(file, "SELECT content FROM tasks WHERE title = '" + title + "';", password);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return noteText(out);
  }
};

// Two packets from the device "laptop", sealed by the independent python
// writer and put on the relay: the first holds a task "Relay archive" and
// half of its kRelayTasks children, the second the other half.
void putLargePacketsOnRelay(RelayStandIn& relay) {
  const fs::path scratch = scratchDir();
  SyncApiClient laptop(SyncConfig{.enabled = true, .serverUrl = relay.url(), .username = "dana",
                                  .password = "relay login", .deviceId = "laptop"});
  runTask(laptop.login());
  for (int counter = 1; counter <= 2; ++counter) {
    nlohmann::json changes = nlohmann::json::array();
    if (counter == 1) {
      changes.push_back({{"entity_type", "task"}, {"world_id", "w-archive"}, {"field", "title"},
                         {"value", "Relay archive"}, {"timestamp", "2025-03-01T09:00:00.000Z"}, {"is_creation", true}});
    }
    for (int i = (counter - 1) * kRelayTasks / 2; i < counter * kRelayTasks / 2; ++i) {
      const std::string id = "w-archived-" + std::to_string(i);
      changes.push_back({{"entity_type", "task"}, {"world_id", id}, {"field", "title"},
                         {"value", "Archived " + std::to_string(i)}, {"timestamp", "2025-03-01T09:00:01.000Z"},
                         {"is_creation", true}, {"parent_world_id", "w-archive"}});
      changes.push_back({{"entity_type", "task"}, {"world_id", id}, {"field", "content"},
                         {"value", R"([{"insert":"archived note )" + std::to_string(i) + R"(\n"}])"},
                         {"timestamp", "2025-03-01T09:00:02.000Z"}, {"is_creation", false}});
    }
    const nlohmann::json packet = {{"version", 3}, {"device_id", "laptop"}, {"counter", counter},
                                   {"timestamp", "2025-03-01T10:00:00.000Z"}, {"changes", changes}};
    std::ofstream(scratch / "packet.json") << packet.dump();
    run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", "seal", kPassword, "dana",
         "laptop:" + std::to_string(counter), (scratch / "packet.json").string(), (scratch / "payload.bin").string()});
    std::ifstream in(scratch / "payload.bin", std::ios::binary);
    const std::vector<std::uint8_t> payload{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(payload.empty()) << "the python writer sealed nothing";
    runTask(laptop.uploadPacket({}, counter, "laptop", payload));
  }
}

TEST_F(BundleNoteJourneyTest, FiveNotesStayWithTheirTasksThroughSwitchesASyncAndRestarts) {
  // The whole journey, which a loaded machine stretches past the default.
  RelayStandIn relay(std::chrono::minutes(40));
  ASSERT_FALSE(relay.url().empty());
  relay.control("seed-user", {{"username", "dana"}, {"password", "relay login"}});
  auto preferences = [&](bool syncOnStart) {
    nlohmann::json values = relayPreferences(relay.url(), kDevice);
    values["sync_on_start"] = syncOnStart;
    values["sync_on_exit"] = false;
    values["auto_save_interval"] = kAutoSaveSeconds;
    writePreferences(values);
  };
  const fs::path file = scratchDir() / "journey.qiv";
  ASSERT_NO_FATAL_FAILURE(makeKeyedDatabaseWithTask(file, kPassword, "Alpha"));

  enum class Then { switchAtOnce, autoSave, duringSync, quit };
  struct Step {
    const char* task;
    const char* typed;
    Then then;
  };
  // Each session's steps; the last of each ends with Ctrl+Q.
  const std::vector<std::vector<Step>> sessions = {
      {
          {"Alpha", "apple", Then::switchAtOnce},
          {"Bravo", "banana", Then::switchAtOnce},
          {"Alpha", " avocado", Then::autoSave},
          {"Charlie", "cherry", Then::switchAtOnce},
          {"Delta", "date", Then::autoSave},
          {"Bravo", " blueberry", Then::switchAtOnce},
          {"Echo", "elderberry", Then::switchAtOnce},
          {"Charlie", " cranberry", Then::autoSave},
          {"Alpha", " almond", Then::switchAtOnce},
          {"Echo", " endive", Then::quit},
      },
      {
          {"Delta", " dewberry", Then::duringSync},
          {"Alpha", " apricot", Then::switchAtOnce},
          {"Echo", " eggplant", Then::autoSave},
          {"Bravo", " blackberry", Then::switchAtOnce},
          {"Delta", " durian", Then::switchAtOnce},
          {"Charlie", " clementine", Then::quit},
      },
  };
  const std::vector<std::string> titles = {"Alpha", "Bravo", "Charlie", "Delta", "Echo"};
  std::map<std::string, std::string> expected;
  auto expectFileHoldsEachNote = [&] {
    for (const std::string& title : titles) {
      EXPECT_EQ(storedNote(file, title), expected[title] + "\n") << title;
    }
  };

  for (std::size_t session = 0; session < sessions.size(); ++session) {
    SCOPED_TRACE("session " + std::to_string(session + 1));
    const bool syncing = session == 1;
    if (syncing) {
      // One packet a page; the run's request for the second page waits
      // until the edit is on screen.
      ASSERT_NO_FATAL_FAILURE(putLargePacketsOnRelay(relay));
      relay.control("options", {{"page_size", 1}});
      relay.fault("/api/v2/changes/", {{"action", "hold"}, {"seconds", kHoldSeconds}, {"method", "GET"},
                                       {"exact", true}, {"after", 1}});
    }
    preferences(syncing);
    std::optional<Qiv> qiv;
    const Window window = startOn(x_, qiv, file, kPassword);
    ASSERT_NE(window, 0u);
    const GPid pid = qiv->pid();
    if (session == 0) {
      for (std::size_t i = 1; i < titles.size(); ++i) ASSERT_NO_FATAL_FAILURE(addTaskWithCtrlN(pid, titles[i]));
    }
    for (const Step& step : sessions[session]) {
      std::optional<std::string> ended;
      SCOPED_TRACE(std::string(step.task) + " +\"" + step.typed + "\"");
      if (step.then == Then::duringSync) {
        // The start-up sync has applied the first packet and waits for the
        // page with the second; a person hides its progress and goes on
        // writing.
        ASSERT_TRUE(waitFor([&] { return relay.held() == 1; }, kApplyTimeout))
            << "the run never asked for its second page" << describeShown(pid);
        ASSERT_TRUE(clickAccessible(pid, "Hide", "push button")) << describeShown(pid);
        focusWindow(window);
      }
      ASSERT_NO_FATAL_FAILURE(openTask(pid, step.task, expected[step.task]));
      ASSERT_NO_FATAL_FAILURE(typeIntoNote(pid, step.typed));
      expected[step.task] += step.typed;
      switch (step.then) {
        case Then::switchAtOnce: break;
        case Then::autoSave: waitForAutoSave(pid); break;
        case Then::duringSync:
          // On screen while the run is still held; then the second packet
          // and the run's reload of the views must keep it.
          EXPECT_TRUE(waitFor([&] { return editorText(pid) == oneLine(expected[step.task]); }))
              << "the typing did not show: " << editorText(pid).value_or("<no editor>");
          // Waited for, not read once: the status bar builds its parts anew
          // when the note becomes modified, and a read of the tree that
          // straddles that misses them.
          EXPECT_TRUE(waitFor([&] { return shows(pid, kSyncing); })) << "the sync was not running during the edit";
          ASSERT_EQ(relay.release(), 1) << "the relay stopped holding the run before the edit was on screen";
          // Seen from what the indicator shows once the run is over: a read
          // of a busy window can come back empty, and "Syncing..." missing
          // from it says nothing.
          EXPECT_TRUE(waitFor([&] { return (ended = syncEndedAs(pid)).has_value(); }, kApplyTimeout))
              << "the sync never ended" << describeShown(pid);
          EXPECT_TRUE(ended == kSynced || ended == kSyncedButPending) << "the sync ended as " << ended.value_or("?");
          EXPECT_TRUE(waitFor([&] { return editorText(pid) == oneLine(expected[step.task]); }))
              << "after the sync " << step.task << " shows " << editorText(pid).value_or("<no editor>");
          break;
        case Then::quit:
          pressKey("ctrl+q");
          ASSERT_EQ(qiv->waitForExit(kOpenTimeout), 0);
          break;
      }
    }
    expectFileHoldsEachNote();
    if (syncing) {
      EXPECT_EQ(sqlcipher(file, "SELECT count(*) FROM tasks t JOIN tasks p ON t.parent_id = p.id "
                                "WHERE p.world_id = 'w-archive';", kPassword),
                std::to_string(kRelayTasks) + "\n")
          << "the relay's packet was applied whole; the last run's log:\n"
          << sqlcipher(file, "SELECT * FROM sync_log_events WHERE run_id = (SELECT max(id) FROM sync_log_runs);",
                       kPassword);
    }
  }

  // A restart shows every task's own note, visited in turn both ways.
  preferences(false);
  std::optional<Qiv> qiv;
  const Window window = startOn(x_, qiv, file, kPassword);
  ASSERT_NE(window, 0u);
  for (const std::string& title : {"Echo", "Alpha", "Delta", "Bravo", "Charlie", "Alpha", "Echo"}) {
    ASSERT_NO_FATAL_FAILURE(openTask(qiv->pid(), title, expected[title]));
  }
  quitWithCtrlQ(qiv, window);
  expectFileHoldsEachNote();
}

TEST_F(BundleNoteJourneyTest, ANoteTheFullDiskRefusesKeepsTheWindowAtCtrlQUntilRetrySavesIt) {
  SmallFileSystem disk(scratchDir() / "small", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs file system here: " << disk.why();
  const fs::path file = disk.dir() / "full.qiv";
  std::optional<Qiv> qiv;
  Window window = 0;
  ASSERT_NO_FATAL_FAILURE(startOnGroceries(qiv, window, file, "milk"));
  const GPid pid = qiv->pid();

  ASSERT_TRUE(disk.fill()) << "the small file system did not fill";
  // A long paste: the store needs new pages for it, where a few typed
  // words would fit into room the file already has.
  std::string pasted = " eggs";
  while (pasted.size() < 48 * 1024) pasted += " flour sugar butter";
  ASSERT_NO_FATAL_FAILURE(putOnClipboard(pasted));
  ASSERT_NO_FATAL_FAILURE(typeIntoNote(pid, ""));
  // The refusal shows for a few seconds only, and on a loaded machine one
  // read of a tree that holds the long note can outlast it: what the bus
  // announced is kept.
  test::AccessibilityWatch watch(scratchDir() / "shown.tsv", {pid});
  ASSERT_TRUE(watch.ready());
  pressKey("ctrl+v");
  ASSERT_TRUE(waitFor([&] { return editorText(pid) == oneLine("milk" + pasted); })) << "the paste did not land";
  EXPECT_TRUE(waitFor([&] { return watch.showed(pid, "Failed to save task: the disk is full"); }))
      << "the refusal of the save was not shown";
  watch.stop();
  EXPECT_TRUE(waitForAccessible(pid, "Modified", "label")) << "the status bar no longer says the note is unsaved";

  focusWindow(window);
  pressKey("ctrl+q");
  ASSERT_TRUE(x_.waitForWindowTitled(pid, "Note not saved")) << describeShown(pid);
  EXPECT_TRUE(waitForAccessible(pid, "The note of Groceries could not be saved: the disk is full", "label"))
      << describeShown(pid);
  EXPECT_FALSE(qiv->status()) << "the program ended with the note unsaved";
  EXPECT_TRUE(showsWindowTitled(x_, pid, mainWindowTitle(file)));
  EXPECT_EQ(editorText(pid), oneLine("milk" + pasted));

  disk.makeRoom();
  ASSERT_TRUE(clickAccessible(pid, "Retry", "push button")) << describeShown(pid);
  ASSERT_EQ(qiv->waitForExit(kOpenTimeout), 0);
  EXPECT_EQ(storedNote(file, "Groceries", std::nullopt), "milk" + pasted + "\n");
}

// Once there is room again the refused note is written by itself: no key,
// no quit needed.
TEST_F(BundleNoteJourneyTest, ANoteTheFullDiskRefusedIsWrittenOnItsOwnOnceThereIsRoom) {
  SmallFileSystem disk(scratchDir() / "small", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs file system here: " << disk.why();
  const fs::path file = disk.dir() / "full.qiv";
  std::optional<Qiv> qiv;
  Window window = 0;
  ASSERT_NO_FATAL_FAILURE(startOnGroceries(qiv, window, file, ""));
  const GPid pid = qiv->pid();
  ASSERT_TRUE(disk.fill()) << "the small file system did not fill";
  std::string pasted = "milk";
  while (pasted.size() < 48 * 1024) pasted += " flour sugar butter";
  ASSERT_NO_FATAL_FAILURE(putOnClipboard(pasted));
  ASSERT_NO_FATAL_FAILURE(typeIntoNote(pid, ""));
  pressKey("ctrl+v");
  ASSERT_TRUE(waitFor([&] { return editorText(pid) == oneLine(pasted); })) << "the paste did not land";
  EXPECT_TRUE(waitForAccessible(pid, "Failed to save task: the disk is full", "label", 60s)) << describeShown(pid);
  EXPECT_TRUE(waitForAccessible(pid, "Modified", "label"));

  disk.makeRoom();
  EXPECT_TRUE(waitFor([&] { return showsNoteSaved(pid); }, 120s)) << "the note stayed unsaved once there was room";
  quitWithCtrlQ(qiv, window);
  EXPECT_EQ(storedNote(file, "Groceries", std::nullopt), pasted + "\n");
}

// The first label whose name starts with `prefix`, or nothing.
std::optional<std::string> labelStartingWith(GPid pid, const std::string& prefix) {
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.role == "label" && object.width > 0 && object.name.starts_with(prefix)) return object.name;
  }
  return std::nullopt;
}

// A disk that turns read-only under the running program: Ctrl+N says that
// the task could not be made and the title typed for it goes into no note;
// a quit while a time record runs says that the record could not be saved
// and leaves only on "Quit anyway"; the next start offers to end that
// record at the last change stored, not to count the time qiv was closed.
TEST_F(BundleNoteJourneyTest, OnADiskTurnedReadOnlyCtrlNAndAQuitWhileTrackingSaySoAndTheRecordIsEndedLater) {
  ReadOnlyTurningDisk disk(scratchDir() / "turning");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount an ext4 image on a loop device here: " << disk.why();
  const fs::path file = disk.dir() / "turning.qiv";
  {
    std::optional<Qiv> qiv;
    Window window = 0;
    ASSERT_NO_FATAL_FAILURE(startOnGroceries(qiv, window, file, "milk"));
    const GPid pid = qiv->pid();
    // From the row's menu (the status bar's button has a picture only).
    ASSERT_NO_FATAL_FAILURE(openRowMenu(pid, "Groceries"));
    ASSERT_TRUE(clickAccessible(pid, "Start tracking", "menu item")) << describeShown(pid);
    ASSERT_NO_FATAL_FAILURE(openRowMenu(pid, "Groceries"));
    ASSERT_TRUE(waitForAccessible(pid, "Stop tracking", "menu item")) << "not tracked" << describeShown(pid);
    pressKey("Escape");
    const std::string beforeTheDiskTurned = QivDatabase::formatIsoMillis(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    ASSERT_TRUE(disk.turnReadOnly()) << "the file system still takes writes";

    // Ctrl+N with the note focused, the title typed at once.
    ASSERT_NO_FATAL_FAILURE(typeIntoNote(pid, ""));
    const int cells = countRole(pid, "table cell");
    pressKey("ctrl+n");
    typeText("Bread");
    std::optional<std::string> refusal;
    EXPECT_TRUE(waitFor([&] { return (refusal = labelStartingWith(pid, "Could not create the task: ")).has_value(); }))
        << describeShown(pid);
    if (refusal) EXPECT_EQ(refusal->find("code"), std::string::npos) << "the engine's wording: " << *refusal;
    EXPECT_EQ(editorText(pid), oneLine("milk")) << "the title went into the note";
    EXPECT_FALSE(waitForAccessible(pid, "Modified", "label", 2s)) << "the note of Groceries was changed";
    EXPECT_EQ(countRole(pid, "table cell"), cells) << "a row came" << describeShown(pid);

    // The quit asks, and stays until told to leave.
    focusWindow(window);
    pressKey("ctrl+q");
    ASSERT_TRUE(x_.waitForWindowTitled(pid, "Time record not saved")) << describeShown(pid);
    EXPECT_TRUE(labelStartingWith(pid, "The running time record could not be saved: ")) << describeShown(pid);
    EXPECT_FALSE(qiv->status()) << "the program ended with the record open";
    ASSERT_TRUE(clickAccessible(pid, "Quit anyway", "push button")) << describeShown(pid);
    ASSERT_EQ(qiv->waitForExit(kOpenTimeout), 0);

    ASSERT_TRUE(disk.remount()) << disk.why();
    EXPECT_EQ(sqlcipher(file, "SELECT count(*) FROM timeline WHERE end_time IS NULL;", std::nullopt), "1\n")
        << "the record was closed after all";
    // The next start offers to end it where the work stopped.
    Qiv again({file.string()});
    std::optional<Window> shown = waitForMainWindow(x_, again.pid(), file);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(x_.waitForWindowTitled(again.pid(), "Time record left running")) << describeShown(again.pid());
    std::optional<Accessible> end;
    ASSERT_TRUE(waitFor([&] {
      for (const Accessible& object : accessibleTree(again.pid())) {
        if (object.role == "push button" && object.name.starts_with("End at ")) end = object;
      }
      return end.has_value();
    })) << describeShown(again.pid());
    clickAt(end->centreX(), end->centreY());
    EXPECT_TRUE(waitFor([&] { return !showsWindowTitled(x_, again.pid(), "Time record left running"); }));
    ASSERT_NO_FATAL_FAILURE(openRowMenu(again.pid(), "Groceries"));
    EXPECT_TRUE(waitForAccessible(again.pid(), "Start tracking", "menu item")) << "still tracked" << describeShown(again.pid());
    pressKey("Escape");
    quitWithCtrlQ(again, *shown);
    // One record; stored times share one fixed-width form, so text order is time order.
    const std::string stored = sqlcipher(file, "SELECT start_time || ' ' || end_time FROM timeline;", std::nullopt);
    const std::size_t space = stored.find(' ');
    ASSERT_NE(space, std::string::npos) << "no closed record: " << stored;
    const std::string start = stored.substr(0, space);
    const std::string ended = stored.substr(space + 1, stored.find('\n') - space - 1);
    EXPECT_EQ(ended.size(), start.size()) << stored;
    EXPECT_LE(ended, beforeTheDiskTurned)
        << "counted past the last change: " << stored << "; the changes stored since:\n"
        << sqlcipher(file,
                     "SELECT 'task', field, timestamp, is_remote FROM history_task WHERE timestamp > '" +
                         beforeTheDiskTurned + "' UNION ALL SELECT 'time', field, timestamp, is_remote FROM "
                         "history_timeline WHERE timestamp > '" + beforeTheDiskTurned + "';",
                     std::nullopt);
    EXPECT_GE(ended, start) << stored;
  }
}

// A pull that the full disk stops part-way fails saying how far it got and
// that it goes on; once there is room the next run brings the rest.
TEST_F(BundleNoteJourneyTest, APullTheFullDiskStopsPartWaySaysSoAndTheNextRunBringsTheRest) {
  SmallFileSystem disk(scratchDir() / "small", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs file system here: " << disk.why();
  RelayStandIn relay(std::chrono::minutes(20));
  ASSERT_FALSE(relay.url().empty());
  relay.control("seed-user", {{"username", "dana"}, {"password", "relay login"}});
  ASSERT_NO_FATAL_FAILURE(putLargePacketsOnRelay(relay));
  const fs::path file = disk.dir() / "pull.qiv";
  ASSERT_NO_FATAL_FAILURE(makeKeyedDatabaseWithTask(file, kPassword, "Alpha"));
  nlohmann::json values = relayPreferences(relay.url(), kDevice);
  values["sync_on_exit"] = false;
  writePreferences(values);

  std::optional<Qiv> qiv;
  const Window window = startOn(x_, qiv, file, kPassword);
  ASSERT_NE(window, 0u);
  const GPid pid = qiv->pid();
  // Room for the packets themselves, not for all they hold.
  ASSERT_TRUE(disk.fillLeaving(96 * 1024));
  focusWindow(window);
  pressKey("F5");
  std::optional<Window> failed = x_.waitForWindowTitled(pid, "Sync failed", kApplyTimeout);
  ASSERT_TRUE(failed) << describeShown(pid);
  std::optional<std::string> said;
  EXPECT_TRUE(waitFor([&] { return (said = labelStartingWith(pid, "The pull stopped part-way: the disk is full. ")).has_value(); }))
      << describeShown(pid);
  if (said) EXPECT_TRUE(said->ends_with(" applied; the rest follow at the next sync.")) << *said;
  focusWindow(*failed);
  pressKey("Escape");
  ASSERT_TRUE(waitFor([&] { return !showsWindowTitled(x_, pid, "Sync failed"); }));

  disk.makeRoom();
  focusWindow(window);
  pressKey("F5");
  std::optional<Window> complete = x_.waitForWindowTitled(pid, "Sync complete", kApplyTimeout);
  ASSERT_TRUE(complete) << describeShown(pid);
  focusWindow(*complete);
  pressKey("Escape");
  ASSERT_TRUE(waitFor([&] { return !showsWindowTitled(x_, pid, "Sync complete"); }));
  quitWithCtrlQ(qiv, window);
  EXPECT_EQ(sqlcipher(file,
                      "SELECT count(*) FROM tasks t JOIN tasks p ON t.parent_id = p.id WHERE p.world_id = 'w-archive';",
                      kPassword),
            std::to_string(kRelayTasks) + "\n");
}

}  // namespace
}  // namespace qiv::test
