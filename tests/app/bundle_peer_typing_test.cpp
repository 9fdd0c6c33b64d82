// Typing into a note while a local-network exchange applies the other
// device's edit of it, and typing just before an exchange, in two real
// bundles on loopback (in a network namespace of the test's own where one
// can be made). The desk rewrote the note; the laptop has it open. The
// desk's peer server listens on a second loopback address, and a forwarder
// in its name on the first holds the laptop's request for the desk's
// changes until the laptop's typing shows unsaved, so the exchange applies
// the desk's text under the editor. Afterwards both files hold the desk's
// text and all the laptop's typing (merged, or the desk's text as a
// conflict copy), the laptop's journal names the note, and text typed just
// before the next exchange reaches the desk in it. Files are read back by
// the sqlcipher tool.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "data/database/qiv_database.h"
#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_sync_fixture.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";

// The sync account both bundles share, one per run: two runs on one
// machine outside a namespace would otherwise sync with each other.
std::string accountName() { return "dana-" + std::to_string(getpid()); }

class BundlePeerTypingTest : public test::BundleTest {
 protected:
  // Closes `window` of `qiv` and leaves without syncing if asked; expects a
  // normal end.
  void quit(Qiv& qiv, Window window) {
    x_.requestClose(window);
    std::optional<Accessible> dontSync;
    waitFor([&] {
      return qiv.status().has_value() ||
             (dontSync = largestAccessible(qiv.pid(), "push button", "Don't sync")).has_value();
    }, kOpenTimeout);
    if (dontSync && !qiv.status()) clickShown(*dontSync);
    EXPECT_EQ(qiv.waitForExit(kOpenTimeout), 0) << describeShown(qiv.pid());
  }
};

// The name of the largest text `pid` shows: the note editor's text.
std::string editorText(GPid pid) {
  const std::optional<Accessible> editor = largestAccessible(pid, "text");
  return editor ? editor->name : std::string();
}

TEST_F(BundlePeerTypingTest, TypingWhileAnExchangeAppliesTheOtherDevicesEditAndJustBeforeOneKeepsBothTexts) {
  const fs::path scratch = test::scratchDir();
  // The desk has the smaller id: it pulls as soon as it finds the laptop
  // and then asks the laptop to pull back, through the forwarder.
  test::LanDevice desk{"1a6f0c3e-5b2d-4e8f-9a71-0c3d2e1f4a5b", "Desk", "desk.qiv", "Written on the desk"};
  desk.listenAddress = "127.0.0.2";
  test::LanDevice laptop{"9b2e4d6f-8a1c-4b3e-8d5f-7e6a5b4c3d2e", "Laptop", "laptop.qiv", "Written on the laptop"};
  // Long enough that typing is still unsaved when the exchange comes.
  laptop.preferences = {{"auto_save_interval", 30}};
  const test::BundleHome deskHome(scratch / "desk"), laptopHome(scratch / "laptop");
  ASSERT_NO_FATAL_FAILURE(laptop.prepare(laptopHome, accountName(), kPassword));
  ASSERT_NO_FATAL_FAILURE(desk.prepare(deskHome, accountName(), kPassword));
  const fs::path deskFile = desk.path(deskHome), laptopFile = laptop.path(laptopHome);
  // Both hold the note; the desk rewrote it afterwards.
  {
    auto db = QivDatabase::fromPath(laptopFile.string(), kPassword);
    ASSERT_TRUE(db->verifyAccess());
    db->createTask({.title = "Shared", .worldId = "w-shared", .content = test::noteDelta("X original")});
    db->close();
  }
  {
    auto db = QivDatabase::fromPath(deskFile.string(), kPassword);
    ASSERT_TRUE(db->verifyAccess());
    const std::int64_t id =
        db->createTask({.title = "Shared", .worldId = "w-shared", .content = test::noteDelta("X original")});
    ASSERT_TRUE(db->updateTask(id, {.content = test::noteDelta("X note by A")}));
    db->close();
  }

  Qiv deskQiv({deskFile.string()}, deskHome);
  std::optional<Window> deskWindow = test::waitForMainWindow(x_, deskQiv.pid(), deskFile, kPassword);
  ASSERT_TRUE(deskWindow);
  Qiv laptopQiv({laptopFile.string()}, laptopHome);
  std::optional<Window> laptopWindow = test::waitForMainWindow(x_, laptopQiv.pid(), laptopFile, kPassword);
  ASSERT_TRUE(laptopWindow);
  // The desk shows the note too, so the next text it takes in shows. The
  // windows lie over each other: the one clicked is raised first.
  test::raiseWindow(*deskWindow);
  test::focusWindow(*deskWindow);
  test::clickRow(deskQiv.pid(), "Shared");
  ASSERT_TRUE(waitFor([&] { return editorText(deskQiv.pid()) == "X note by A"; }, kOpenTimeout))
      << describeShown(deskQiv.pid());

  // The desk's session, and the forwarder to its server where its
  // datagrams say it is.
  test::focusWindow(*deskWindow);
  test::pressKey("shift+F5");
  ASSERT_TRUE(x_.waitForWindowTitled(deskQiv.pid(), "Sync P2P", kOpenTimeout)) << describeShown(deskQiv.pid());
  ASSERT_TRUE(test::waitForAccessible(deskQiv.pid(), "Looking for devices on this network...", "label", kOpenTimeout))
      << describeShown(deskQiv.pid());
  const int deskPort = test::peerServerPort(deskQiv.pid());
  ASSERT_GT(deskPort, 0) << test::run({"ss", "-Htlnp"});
  const fs::path held = scratch / "held", release = scratch / "release";
  ChildProcess forwarder({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/holding_proxy.py", "127.0.0.1", "127.0.0.2",
                          std::to_string(deskPort), "GET /peer/v2/changes", held.string(), release.string(), "600"});
  const std::string forwarderAddress = "127.0.0.1:" + std::to_string(deskPort);
  ASSERT_TRUE(waitFor([&] { return test::run({"ss", "-Htln"}).find(forwarderAddress) != std::string::npos; }))
      << test::run({"ss", "-Htlnp"});

  // The laptop shows the note as it was, and meets the desk: the desk
  // pulls, then the laptop pulls back and waits for the desk's changes.
  test::raiseWindow(*laptopWindow);
  test::focusWindow(*laptopWindow);
  test::clickRow(laptopQiv.pid(), "Shared");
  ASSERT_TRUE(waitFor([&] { return editorText(laptopQiv.pid()) == "X original"; }, kOpenTimeout))
      << describeShown(laptopQiv.pid());
  test::focusWindow(*laptopWindow);
  test::pressKey("shift+F5");
  ASSERT_TRUE(x_.waitForWindowTitled(laptopQiv.pid(), "Sync P2P", kOpenTimeout)) << describeShown(laptopQiv.pid());
  ASSERT_TRUE(waitFor([&] { return fs::exists(held); }, kOpenTimeout))
      << "the laptop never asked for the desk's changes" << describeShown(laptopQiv.pid());
  // Closing the dialog ends the session; the exchange goes on.
  ASSERT_TRUE(test::closeWithEscape(x_, laptopQiv.pid(), "Sync P2P")) << describeShown(laptopQiv.pid());
  test::focusWindow(*laptopWindow);
  std::optional<Accessible> editor = largestAccessible(laptopQiv.pid(), "text");
  ASSERT_TRUE(editor);
  test::clickShown(*editor);
  test::pressKey("ctrl+End");
  test::typeText(" typed by B");
  ASSERT_TRUE(waitFor([&] { return editorText(laptopQiv.pid()) == "X original typed by B"; }))
      << describeShown(laptopQiv.pid());
  ASSERT_TRUE(test::waitForAccessible(laptopQiv.pid(), "Modified", "label")) << describeShown(laptopQiv.pid());
  std::ofstream(release).close();
  // The desk's changes applied (its task shows), then the auto-save.
  EXPECT_TRUE(waitFor([&] { return showsCell(laptopQiv.pid(), desk.task); }, kOpenTimeout))
      << "the exchange never applied the desk's changes" << describeShown(laptopQiv.pid());
  EXPECT_TRUE(waitFor([&] { return !largestAccessible(laptopQiv.pid(), "label", "Modified"); }, 90s))
      << "the auto-save did not write the note" << describeShown(laptopQiv.pid());

  // Typing just before the next exchange, not yet saved, reaches the desk
  // in it.
  editor = largestAccessible(laptopQiv.pid(), "text");
  ASSERT_TRUE(editor);
  test::clickShown(*editor);
  test::pressKey("ctrl+End");
  test::typeText(" just before");
  ASSERT_TRUE(test::waitForAccessible(laptopQiv.pid(), "Modified", "label")) << describeShown(laptopQiv.pid());
  test::focusWindow(*laptopWindow);
  test::pressKey("shift+F5");
  ASSERT_TRUE(x_.waitForWindowTitled(laptopQiv.pid(), "Sync P2P", kOpenTimeout)) << describeShown(laptopQiv.pid());
  EXPECT_TRUE(waitFor([&] { return editorText(deskQiv.pid()).find("just before") != std::string::npos; },
                      kOpenTimeout))
      << "the desk's note: " << editorText(deskQiv.pid());
  EXPECT_TRUE(waitFor([&] {
    for (const Accessible& object : accessibleTree(laptopQiv.pid())) {
      if (object.width > 0 && object.name.starts_with("Synced \u2014 ")) return true;
    }
    return false;
  }, kOpenTimeout)) << describeShown(laptopQiv.pid());
  ASSERT_TRUE(test::closeWithEscape(x_, laptopQiv.pid(), "Sync P2P")) << describeShown(laptopQiv.pid());
  ASSERT_TRUE(test::closeWithEscape(x_, deskQiv.pid(), "Sync P2P")) << describeShown(deskQiv.pid());
  quit(laptopQiv, *laptopWindow);
  quit(deskQiv, *deskWindow);

  // Both devices' words in both files, merged or beside a conflict copy,
  // the same notes on each.
  const std::string deskNotes = test::liveNoteTexts(deskFile, kPassword);
  for (const char* words : {"by A", "typed by B", "just before"}) {
    EXPECT_NE(deskNotes.find(words), std::string::npos) << deskNotes;
  }
  EXPECT_EQ(test::liveNoteTexts(laptopFile, kPassword), deskNotes);
  std::cout << "The notes on both devices: " << deskNotes << "\n";
  EXPECT_NE(test::sqlcipher(laptopFile,
                            "SELECT r.trigger || ' ' || e.world_id FROM sync_log_events e "
                            "JOIN sync_log_runs r ON r.id = e.run_id;",
                            kPassword)
                .find("note-save w-shared"),
            std::string::npos)
      << test::sqlcipher(laptopFile, "SELECT * FROM sync_log_runs; SELECT * FROM sync_log_events;", kPassword);
}

}  // namespace
}  // namespace qiv::test
