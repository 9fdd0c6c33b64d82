// File > Export to Obsidian... and File > Import from Obsidian... in the real
// bundle: the folder chooser answered by keys, the progress dialog and the
// result text read from the accessibility bus, the vault checked on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long notes, so the progress dialog stays up long enough to be seen, all
// under one collapsed task, so the outline stays quick to read over the
// accessibility bus.
constexpr int kNotes = 100;

std::string sqlite(const fs::path& file, const std::string& script) {
  return run({"sqlcipher", "-batch", file.string(), script});
}

class BundleVaultTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    scratch_ = test::scratchDir();
    test::freshConfigDir();
  }

  Window waitForTitle(Qiv& qiv, const std::string& title, std::chrono::milliseconds timeout = kOpenTimeout) {
    std::optional<Window> window = x_.waitForWindowTitled(qiv.pid(), title, timeout);
    EXPECT_TRUE(window) << "no window titled " << title;
    return window.value_or(0);
  }

  void chooseMenuItem(Qiv& qiv, Window window, const std::string& menu, const std::string& item) {
    test::focusWindow(window);
    ASSERT_TRUE(clickAccessible(qiv.pid(), menu, "menu"));
    ASSERT_TRUE(clickAccessible(qiv.pid(), item, "menu item"));
  }

  // Answers the folder chooser titled `title` with the existing `folder`
  // and answers the chooser's window once the typed path is in and Return
  // pressed. The chooser opens on its recent files, where a typed path is
  // not followed, so it goes Home first; there the path typed with a
  // closing slash opens the location entry (Ctrl+L would toggle it, hiding
  // an entry already shown) and takes the chooser into the folder.
  Window answerFolderChooser(Qiv& qiv, const std::string& title, const fs::path& folder) {
    Window chooser = waitForTitle(qiv, title, test::kBundleTimeout);
    if (chooser == 0) return 0;
    test::focusWindow(chooser);
    EXPECT_TRUE(clickAccessible(qiv.pid(), "Home", "label"));
    EXPECT_TRUE(waitFor([&] {
      for (const test::Accessible& object : test::accessibleTree(qiv.pid())) {
        if (object.role == "push button" && object.name == "Select") return object.enabled;
      }
      return false;
    })) << "Home cannot be chosen";
    const std::string typedPath = folder.string() + "/";
    const bool typed = waitFor(
        [&] {
          test::focusWindow(chooser);
          pressKey("ctrl+a");
          typeText(typedPath);
          // Drops what the entry completed behind the typed path (selected).
          std::this_thread::sleep_for(500ms);
          pressKey("Delete");
          return waitForAccessible(qiv.pid(), typedPath, "text", 3s).has_value();
        },
        test::kBundleTimeout);
    EXPECT_TRUE(typed) << "the chooser never took " << typedPath;
    pressKey("Return");
    return chooser;
  }

  // A shown window of the program other than `main` and `chooser` and
  // other than a pop-up (a completion list): the command's progress dialog.
  std::optional<Window> progressWindow(Qiv& qiv, Window main, Window chooser) {
    for (Window window : x_.shownWindowsOf(qiv.pid())) {
      XWindowAttributes attributes{};
      if (window == main || window == chooser || !XGetWindowAttributes(x_.display(), window, &attributes)) continue;
      if (!attributes.override_redirect) return window;
    }
    return std::nullopt;
  }

  // Confirms the chooser `chooser` once Return was pressed in it, and
  // answers the progress dialog of the command it was for; none when none
  // came. From Return on, only Xlib watches: a command of this size may be
  // over within the time one read of the accessibility tree takes.
  std::optional<Window> confirmAndCatchProgress(Qiv& qiv, Window window, Window chooser) {
    std::optional<Window> dialog;
    auto progressShown = [&] { return (dialog = progressWindow(qiv, window, chooser)).has_value(); };
    const auto pressed = std::chrono::steady_clock::now();
    waitFor([&] {
      return progressShown() || (x_.viewable(chooser) && std::chrono::steady_clock::now() - pressed > 10s);
    }, 60s);
    if (!dialog && x_.viewable(chooser)) {
      // Return went into the folder, which leaves Select to choose it.
      EXPECT_TRUE(clickAccessible(qiv.pid(), "Select", "push button"));
      waitFor(progressShown, 60s);
    }
    return dialog;
  }

  // Starts the program on `database`, runs the File menu's `item` on
  // `folder`, photographs its progress dialog and waits for `result`.
  void runVaultCommand(const fs::path& database, const std::string& item, const std::string& chooserTitle,
                       const fs::path& folder, const std::string& result, const std::string& shots) {
    Qiv qiv({database.string()});
    Window window = waitForTitle(qiv, "Qiv \u2014 vault.qiv");
    ASSERT_NE(window, 0u);
    chooseMenuItem(qiv, window, "File", item);
    const Window chooser = answerFolderChooser(qiv, chooserTitle, folder);
    ASSERT_NE(chooser, 0u);
    // Its result shows for four seconds.
    const std::optional<Window> dialog = confirmAndCatchProgress(qiv, window, chooser);
    ASSERT_TRUE(dialog) << "no progress dialog";
    // The whole screen is taken, since the dialog may close while the
    // picture is taken; without a compositor its pixels stay until
    // something else draws there.
    EXPECT_TRUE(test::saveScreenshot(DefaultRootWindow(x_.display()),
                                     fs::path(QIV_SCREENSHOT_DIR) / (shots + "-progress.png")));
    EXPECT_TRUE(waitFor([&] { return !x_.viewable(*dialog); }, 120s)) << "the command never ended";
    EXPECT_TRUE(waitForAccessible(qiv.pid(), result, "label", 10s)) << "no result text";
    EXPECT_TRUE(test::saveScreenshot(window, fs::path(QIV_SCREENSHOT_DIR) / (shots + "-result.png")));
    x_.requestClose(window);
    EXPECT_EQ(qiv.waitForExit(), 0);
  }

  fs::path scratch_;
};

TEST_F(BundleVaultTest, FileExportAndImportShowProgressAndTheirCounts) {
  const fs::path database = scratch_ / "vault.qiv";
  const fs::path vault = scratch_ / "exported vault";
  test::makeEmptyDatabase(database);
  ASSERT_TRUE(test::makeTablesByAFirstStart(x_, database));
  sqlite(database,
         "INSERT INTO tasks(world_id, order_id, title, timestamp) "
         "VALUES (lower(hex(randomblob(16))), 0, 'Vault', '2024-01-01T00:00:00.000000Z'); "
         "INSERT INTO tasks(world_id, parent_id, order_id, title, content, timestamp) "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kNotes) + ") "
         "SELECT lower(hex(randomblob(16))), (SELECT id FROM tasks WHERE title = 'Vault'), i, 'Note ' || i, '<p>Text <b>' || i || '</b></p>' || "
         "replace(hex(zeroblob(50000)), '0', 'x'), '2024-01-01T00:00:00.000000Z' FROM n;");
  ASSERT_EQ(sqlite(database, "SELECT count(*) FROM tasks;"), std::to_string(kNotes + 1) + "\n");
  // GTK's folder chooser picks an existing folder reliably; an empty one is
  // what an export writes into.
  fs::create_directories(vault);

  // Each command in a start of its own, the way a user meets it after
  // opening the file.
  runVaultCommand(database, "Export to Obsidian...", "Export to Obsidian Directory", vault,
                  "Exported " + std::to_string(kNotes + 1) + " tasks, 0 timeline files, 0 images", "vault-export");
  EXPECT_TRUE(fs::is_regular_file(vault / "Vault" / "Vault.md"));
  EXPECT_TRUE(fs::is_regular_file(vault / "Vault" / ("Note " + std::to_string(kNotes) + ".md")));

  runVaultCommand(database, "Import from Obsidian...", "Import from Obsidian Directory", vault,
                  "Imported " + std::to_string(kNotes + 1) + " tasks, 0 time records", "vault-import");
  EXPECT_EQ(sqlite(database, "SELECT count(*) FROM tasks WHERE removed = 0;"), std::to_string(2 * (kNotes + 1)) + "\n");
  EXPECT_EQ(sqlite(database, "SELECT count(*) FROM tasks WHERE title = 'Note 7' AND content LIKE '<p>Text 7</p><p>xx%';"),
            "1\n");
}

// After an import, File > Export does not start in the folder just read,
// and an export into that folder asks before it replaces anything there.
// The import's progress dialog is a dialog of the main window with the
// program's title.
TEST_F(BundleVaultTest, AnExportAfterAnImportStartsElsewhereAndAsksBeforeReplacingTheNotes) {
  const fs::path database = scratch_ / "vault.qiv";
  test::makeEmptyDatabase(database);
  ASSERT_TRUE(test::makeTablesByAFirstStart(x_, database));
  sqlite(database,
         "INSERT INTO tasks(world_id, order_id, title, timestamp) "
         "VALUES (lower(hex(randomblob(16))), 0, 'Own', '2024-01-01T00:00:00.000000Z');");
  // A vault no one exported from here, deep enough that no chooser lists it
  // from the home or documents folder.
  const fs::path vault = scratch_ / "elsewhere" / "field notes";
  fs::create_directories(vault / "Trips");
  const std::string body(50000, 'x');
  for (int i = 0; i < kNotes; ++i) {
    std::ofstream(vault / "Trips" / ("Day " + std::to_string(i) + ".md")) << "# Day " << i << "\n\n" << body << "\n";
  }
  std::ofstream(vault / "Trips" / "Trips.md") << "# Trips\n\nWhere we went.\n";
  const std::string dayOne = test::fileText(vault / "Trips" / "Day 1.md");

  Qiv qiv({database.string()});
  Window window = waitForTitle(qiv, "Qiv \u2014 vault.qiv");
  ASSERT_NE(window, 0u);
  chooseMenuItem(qiv, window, "File", "Import from Obsidian...");
  const Window importChooser = answerFolderChooser(qiv, "Import from Obsidian Directory", vault);
  ASSERT_NE(importChooser, 0u);
  const std::optional<Window> progress = confirmAndCatchProgress(qiv, window, importChooser);
  ASSERT_TRUE(progress) << "no progress dialog";
  Window transientFor = 0;
  EXPECT_TRUE(XGetTransientForHint(x_.display(), *progress, &transientFor) && transientFor == window)
      << "the progress dialog is a window of its own";
  EXPECT_EQ(x_.titleOf(*progress), "Qiv");
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "Imported " + std::to_string(kNotes + 1) + " tasks, 0 time records",
                                "label", 120s))
      << test::describeShown(qiv.pid());

  chooseMenuItem(qiv, window, "File", "Export to Obsidian...");
  const Window exportChooser = waitForTitle(qiv, "Export to Obsidian Directory", test::kBundleTimeout);
  ASSERT_NE(exportChooser, 0u);
  // The chooser's path bar names the folder it is in.
  ASSERT_TRUE(waitFor([&] { return test::accessibleTree(qiv.pid()).size() > 20; }));
  EXPECT_FALSE(waitForAccessible(qiv.pid(), "field notes", {}, 3s))
      << "the export's chooser starts in the folder just imported:" << test::describeShown(qiv.pid());
  x_.requestClose(exportChooser);
  ASSERT_TRUE(waitFor([&] { return !x_.viewable(exportChooser); }));

  chooseMenuItem(qiv, window, "File", "Export to Obsidian...");
  const Window chooser = answerFolderChooser(qiv, "Export to Obsidian Directory", vault);
  ASSERT_NE(chooser, 0u);
  std::optional<Window> question = x_.waitForWindowTitled(qiv.pid(), "Replace Notes", 20s);
  if (!question && x_.viewable(chooser)) {
    ASSERT_TRUE(clickAccessible(qiv.pid(), "Select", "push button"));
    question = x_.waitForWindowTitled(qiv.pid(), "Replace Notes", 60s);
  }
  ASSERT_TRUE(question) << "the export did not ask before writing into a folder of notes:"
                        << test::describeShown(qiv.pid());
  EXPECT_TRUE(waitForAccessible(qiv.pid(),
                                "The folder holds " + std::to_string(kNotes + 1) +
                                    " notes; replace the ones of the same name?",
                                "label"))
      << test::describeShown(qiv.pid());
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "Replaced with their contents: Trips/. What else the folder holds stays.",
                                "label"))
      << test::describeShown(qiv.pid());
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Cancel", "push button"));
  EXPECT_TRUE(waitFor([&] { return !x_.viewable(*question); }));
  EXPECT_EQ(test::fileText(vault / "Trips" / "Day 1.md"), dayOne) << "a cancelled export wrote over the notes";
  EXPECT_FALSE(fs::exists(vault / "Own.md"));

  x_.requestClose(window);
  EXPECT_EQ(qiv.waitForExit(), 0);
}

}  // namespace
}  // namespace qiv::test
