// The start-up screens, the password prompts, the database switches and the
// ways out, as a user meets them in the real bundle: clicks and keys through
// the X server, what the windows show read from the accessibility bus.
// Opening an encrypted file costs seconds under the sanitisers, so each test
// starts the program as few times as it can.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";

// What the sqlcipher tool reads from `file` keyed with `keyText`, or
// without a key when none is given.
std::string sqlcipherCount(const fs::path& file, std::optional<std::string> keyText) {
  std::string script = keyText ? "PRAGMA key = '" + *keyText + "';\n" : "";
  script += "SELECT count(*) FROM sqlite_master;\n";
  return shellOutput("printf %s " + shellQuoted(script) + " | sqlcipher " + shellQuoted(file.string()) + " 2>&1");
}

// A database made by the sqlite3 tool: what the program finds is not its
// own and holds no password.
void makePlainDatabase(const fs::path& file) { test::makeEmptyDatabase(file); }

// An encrypted database made by the sqlcipher tool with `password`'s key.
void makeEncryptedDatabase(const fs::path& file, const std::string& password) {
  test::makeEmptyDatabase(file, password);
}

class BundleScreensTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    home_ = std::getenv("HOME");
    scratch_ = test::scratchDir();
    config_ = test::freshConfigDir();
    defaultDatabase_ = home_ / "Documents" / "qiv" / "database.qiv";
    fs::remove_all(home_ / "Documents" / "qiv");
  }

  fs::path preferencesFile() const { return config_ / "preferences.json"; }

  // The program's window once its title is `title`: as long as an open
  // may take, since a start on a loaded machine is as slow.
  Window waitForTitle(Qiv& qiv, const std::string& title, std::chrono::milliseconds timeout = kOpenTimeout) {
    std::optional<Window> window = x_.waitForWindowTitled(qiv.pid(), title, timeout);
    EXPECT_TRUE(window) << "no window titled " << title;
    return window.value_or(0);
  }

  // The program's window once its title is `title`, with no password
  // prompt shown on the way there.
  Window waitForTitleUnprompted(Qiv& qiv, const std::string& title) {
    bool prompted = false;
    std::optional<Window> found;
    waitFor(
        [&] {
          prompted = prompted || anyPasswordPrompt(qiv);
          for (Window window : x_.shownWindowsOf(qiv.pid())) {
            if (x_.titleOf(window) == title) found = window;
          }
          return found.has_value();
        },
        kOpenTimeout);
    EXPECT_TRUE(found) << "no window titled " << title;
    EXPECT_FALSE(prompted) << "asked for a password on the way to " << title;
    return found.value_or(0);
  }

  // Answers the password prompt titled `title`: types `password` (and the
  // confirmation when it asks for one) and presses its main button.
  void answerPassword(Qiv& qiv, const std::string& title, const std::string& password) {
    Window dialog = waitForTitle(qiv, title);
    ASSERT_NE(dialog, 0u);
    const bool create = title == "Set Database Password";
    std::vector<Accessible> fields;
    ASSERT_TRUE(waitFor([&] {
      fields.clear();
      for (const Accessible& object : accessibleTree(qiv.pid())) {
        if (object.role == "password text" && object.width > 0) fields.push_back(object);
      }
      return fields.size() == (create ? 2u : 1u);
    })) << "password fields: " << fields.size();
    test::focusWindow(dialog);
    for (const Accessible& field : fields) {
      test::clickAt(field.centreX(), field.centreY());
      typeText(password);
    }
    ASSERT_TRUE(clickAccessible(qiv.pid(), create ? "Create" : "Open", "push button"));
  }

  // Presses Cancel in the password prompt titled `title`.
  void cancelPassword(Qiv& qiv, const std::string& title) {
    Window dialog = waitForTitle(qiv, title);
    ASSERT_NE(dialog, 0u);
    test::focusWindow(dialog);
    ASSERT_TRUE(clickAccessible(qiv.pid(), "Cancel", "push button"));
  }

  // The welcome screen's default card, once it knows the folder.
  void chooseDefaultLocation(Qiv& qiv) {
    ASSERT_TRUE(clickAccessible(qiv.pid(), "Use default location", "push button"));
  }

  // Opens the menu `menu` of the menu bar and clicks its item `item`.
  void chooseMenuItem(Qiv& qiv, Window window, const std::string& menu, const std::string& item) {
    test::focusWindow(window);
    ASSERT_TRUE(clickAccessible(qiv.pid(), menu, "menu"));
    ASSERT_TRUE(clickAccessible(qiv.pid(), item, "menu item"));
  }

  // Answers GTK's own file chooser titled `title` by typing `path` into
  // its location entry.
  void answerFileChooser(Qiv& qiv, const std::string& title, const fs::path& path, bool save) {
    Window chooser = waitForTitle(qiv, title);
    ASSERT_NE(chooser, 0u);
    // Keys typed while the location entry is still coming are lost: type
    // again until it holds the whole path.
    bool typed = false;
    for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
      test::focusWindow(chooser);
      // A save chooser's name entry has the focus and takes a whole path.
      if (!save) pressKey("ctrl+l");
      waitFor(
          [&] {
            for (const test::Accessible& object : test::accessibleTree(qiv.pid())) {
              if (object.role == "text" && object.focused) return true;
            }
            return false;
          },
          5s);
      pressKey("ctrl+a");
      typeText(path.string());
      typed = waitForAccessible(qiv.pid(), path.string(), "text", 5s).has_value();
    }
    ASSERT_TRUE(typed) << test::describeShown(qiv.pid());
    pressKey("Return");
    if (!waitFor([&] { return !x_.viewable(chooser); })) {
      test::saveScreenshot(chooser, screenshot("failed-chooser"));
      ADD_FAILURE() << "the chooser stays open: " << test::describeShown(qiv.pid());
    }
  }

  // The process ends normally and its window is gone.
  void expectEndsNormally(Qiv& qiv, Window window) {
    EXPECT_EQ(qiv.waitForExit(), 0);
    EXPECT_FALSE(x_.viewable(window));
  }

  bool anyPasswordPrompt(Qiv& qiv) {
    for (Window window : x_.shownWindowsOf(qiv.pid())) {
      std::string title = x_.titleOf(window);
      if (title == "Enter Password" || title == "Set Database Password") return true;
    }
    return false;
  }

  fs::path screenshot(const std::string& name) const { return fs::path(QIV_SCREENSHOT_DIR) / (name + ".png"); }

  fs::path home_, scratch_, config_, defaultDatabase_;
};

TEST_F(BundleScreensTest, AFirstStartCreatesTheEncryptedDefaultDatabaseWhichTheNextStartAsksThePasswordOf) {
  {
    Qiv qiv({});
    Window window = waitForTitle(qiv, "Qiv");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitForAccessible(qiv.pid(), "Welcome to Qiv", "label"));
    EXPECT_FALSE(anyPasswordPrompt(qiv)) << "nothing to unlock yet";
    chooseDefaultLocation(qiv);
    answerPassword(qiv, "Set Database Password", kPassword);
    ASSERT_NE(waitForTitle(qiv, "Qiv \u2014 database.qiv"), 0u);
    EXPECT_FALSE(anyPasswordPrompt(qiv));
    x_.requestClose(window);
    expectEndsNormally(qiv, window);
  }
  ASSERT_TRUE(fs::exists(defaultDatabase_));
  EXPECT_EQ(sqlcipherCount(defaultDatabase_, keyTextFor(kPassword)).find("Error"), std::string::npos)
      << sqlcipherCount(defaultDatabase_, keyTextFor(kPassword));
  EXPECT_NE(sqlcipherCount(defaultDatabase_, std::nullopt).find("file is encrypted or is not a database"),
            std::string::npos)
      << "unreadable without the key";
  EXPECT_NE(sqlcipherCount(defaultDatabase_, keyTextFor("wrong horse")).find("file is encrypted or is not a database"),
            std::string::npos);
  EXPECT_NE(test::fileText(preferencesFile()).find(defaultDatabase_.string()), std::string::npos) << test::fileText(preferencesFile());

  Qiv again({});
  answerPassword(again, "Enter Password", kPassword);
  Window window = waitForTitle(again, "Qiv \u2014 database.qiv");
  ASSERT_NE(window, 0u);
  EXPECT_FALSE(anyPasswordPrompt(again));
  x_.requestClose(window);
  expectEndsNormally(again, window);
}

TEST_F(BundleScreensTest, WithRememberPasswordAndAKeyringTheStartAfterAnOpenAsksNothing) {
  fs::create_directories(defaultDatabase_.parent_path());
  makeEncryptedDatabase(defaultDatabase_, kPassword);
  test::writePreferencesText(R"({"last_database_path": ")" + defaultDatabase_.string() + R"(", "remember_password": true})");
  {
    Qiv qiv({});
    answerPassword(qiv, "Enter Password", kPassword);
    Window window = waitForTitle(qiv, "Qiv \u2014 database.qiv");
    ASSERT_NE(window, 0u);
    // The title follows the open file at once; the main screen comes once
    // the keyring holds the password.
    ASSERT_TRUE(waitForAccessible(qiv.pid(), "File", "menu", kOpenTimeout));
    x_.requestClose(window);
    expectEndsNormally(qiv, window);
  }
  Qiv again({});
  Window window = waitForTitleUnprompted(again, "Qiv \u2014 database.qiv");
  ASSERT_NE(window, 0u) << "the remembered password opened it";
  x_.requestClose(window);
  expectEndsNormally(again, window);
}

TEST_F(BundleScreensTest, AWrongPasswordIsRefusedAndAskedAgainAndCancelLeadsToTheWelcomeScreen) {
  fs::create_directories(defaultDatabase_.parent_path());
  makeEncryptedDatabase(defaultDatabase_, kPassword);
  test::writePreferencesText(R"({"last_database_path": ")" + defaultDatabase_.string() + R"("})");
  Qiv qiv({});
  EXPECT_FALSE(waitForAccessible(qiv.pid(), "The password is wrong, or this is not a qiv database. Please try again.", "", 1s))
      << "no complaint before an attempt";
  answerPassword(qiv, "Enter Password", "wrong horse");
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "The password is wrong, or this is not a qiv database. Please try again.", "label", kOpenTimeout));
  EXPECT_NE(waitForTitle(qiv, "Enter Password"), 0u) << "asked again";
  cancelPassword(qiv, "Enter Password");
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "Welcome to Qiv", "label"));
  EXPECT_TRUE(waitFor([&] { return !anyPasswordPrompt(qiv); }));
  Window window = waitForTitle(qiv, "Qiv");
  x_.requestClose(window);
  expectEndsNormally(qiv, window);
}

TEST_F(BundleScreensTest, APathOnTheCommandLineIsCreatedWithoutBecomingTheLastDatabaseAndAPlainFileOpensAtOnce) {
  const fs::path created = scratch_ / "new.qiv";
  {
    Qiv qiv({created.string()});
    answerPassword(qiv, "Set Database Password", kPassword);
    Window window = waitForTitle(qiv, "Qiv \u2014 new.qiv");
    ASSERT_NE(window, 0u);
    x_.requestClose(window);
    expectEndsNormally(qiv, window);
  }
  EXPECT_EQ(sqlcipherCount(created, keyTextFor(kPassword)).find("Error"), std::string::npos);
  EXPECT_EQ(test::fileText(preferencesFile()).find("last_database_path"), std::string::npos) << test::fileText(preferencesFile());

  const fs::path plain = scratch_ / "plain.qiv";
  makePlainDatabase(plain);
  Qiv qiv({plain.string()});
  Window window = waitForTitleUnprompted(qiv, "Qiv \u2014 plain.qiv");
  ASSERT_NE(window, 0u);
  x_.requestClose(window);
  expectEndsNormally(qiv, window);
  EXPECT_EQ(test::fileText(preferencesFile()).find("last_database_path"), std::string::npos) << test::fileText(preferencesFile());
}

// Every entry under `folder`, with the size of each file, in name order.
std::string listing(const fs::path& folder) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    entries.insert(fs::relative(entry.path(), folder).string() +
                   (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : "/"));
  }
  std::string text;
  for (const std::string& entry : entries) text += entry + "\n";
  return text;
}

TEST_F(BundleScreensTest, AFolderOnTheCommandLineIsNoPathAndAFifoIsRefusedAndLeftInPlace) {
  const fs::path empty = scratch_ / "empty folder", full = scratch_ / "full folder";
  fs::create_directories(empty);
  fs::create_directories(full / "inner");
  std::ofstream(full / "notes.txt") << "kept";
  std::ofstream(full / "inner" / "old.qiv") << "not a database";
  auto folders = [&] { return listing(empty) + "--\n" + listing(full); };
  const std::string before = folders();
  for (const fs::path& folder : {empty, full}) {
    SCOPED_TRACE(folder);
    Qiv qiv({folder.string()});
    Window window = waitForTitle(qiv, "Qiv");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(waitForAccessible(qiv.pid(), "Welcome to Qiv", "label")) << "as with no path";
    EXPECT_FALSE(anyPasswordPrompt(qiv));
    x_.requestClose(window);
    expectEndsNormally(qiv, window);
    EXPECT_EQ(folders(), before);
  }

  const fs::path fifo = scratch_ / "pipe.qiv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Qiv qiv({fifo.string()});
  Window window = waitForTitle(qiv, "Qiv");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "Failed to Open Database", "label"));
  bool named = false;
  for (const Accessible& object : accessibleTree(qiv.pid())) {
    named = named || object.name.find("is not a regular file") != std::string::npos;
  }
  EXPECT_TRUE(named) << test::describeShown(qiv.pid());
  // Still answering: the way to another file works.
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Open another database\u2026", "push button"));
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "Welcome to Qiv", "label"));
  x_.requestClose(window);
  expectEndsNormally(qiv, window);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

TEST_F(BundleScreensTest, ASecondStartOnAnOpenEncryptedFileShowsLockedWhileTheFirstKeepsSaving) {
  const fs::path file = scratch_ / "shared.qiv";
  makeEncryptedDatabase(file, kPassword);
  {
    // Brought to this program's schema first, so that opening it later
    // only reads: no write takes the lock by the way.
    Qiv upgrade({file.string()});
    answerPassword(upgrade, "Enter Password", kPassword);
    Window window = waitForTitle(upgrade, "Qiv \u2014 shared.qiv");
    ASSERT_NE(window, 0u);
    x_.requestClose(window);
    expectEndsNormally(upgrade, window);
  }
  Qiv first({file.string()});
  answerPassword(first, "Enter Password", kPassword);
  Window window = waitForTitle(first, "Qiv \u2014 shared.qiv");
  ASSERT_NE(window, 0u);

  Qiv second({file.string()});
  Window other = waitForTitle(second, "Qiv");
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(waitForAccessible(second.pid(), "Failed to Open Database", "label"));
  bool locked = false;
  for (const Accessible& object : accessibleTree(second.pid())) {
    locked = locked || object.name.find("locked by another program") != std::string::npos;
  }
  EXPECT_TRUE(locked) << test::describeShown(second.pid());
  EXPECT_FALSE(anyPasswordPrompt(second)) << "a locked file is not a password question";

  // The first window still writes its file: compaction rewrites it whole.
  // The second one moves out of the way of the clicks first.
  run({"xdotool", "windowmove", std::to_string(other), "0", "760"});
  chooseMenuItem(first, window, "Tools", "Compact Database...");
  ASSERT_TRUE(clickAccessible(first.pid(), "Compact", "push button"));
  std::string outcome;
  EXPECT_TRUE(waitFor([&] {
    for (const Accessible& object : accessibleTree(first.pid())) {
      if (object.name.starts_with("Database compacted") || object.name.starts_with("Compacting failed")) {
        outcome = object.name;
      }
    }
    return !outcome.empty();
  })) << test::describeShown(first.pid());
  EXPECT_TRUE(outcome.starts_with("Database compacted")) << outcome;

  x_.requestClose(other);
  expectEndsNormally(second, other);
  x_.requestClose(window);
  expectEndsNormally(first, window);
  EXPECT_EQ(test::sqlcipher(file, "PRAGMA integrity_check;", kPassword), "ok\n");
}

TEST_F(BundleScreensTest, TheFileMenuSwitchesDatabasesAndTheTitleFollows) {
  const fs::path first = scratch_ / "first.qiv", second = scratch_ / "second.qiv", third = scratch_ / "third.qiv";
  makePlainDatabase(first);
  makePlainDatabase(second);
  Qiv qiv({first.string()});
  Window window = waitForTitle(qiv, "Qiv \u2014 first.qiv");
  ASSERT_NE(window, 0u);

  chooseMenuItem(qiv, window, "File", "Open...");
  answerFileChooser(qiv, "Open Database", second, false);
  EXPECT_NE(waitForTitle(qiv, "Qiv \u2014 second.qiv"), 0u);

  chooseMenuItem(qiv, window, "File", "New Database...");
  answerFileChooser(qiv, "Create New Database", third, true);
  answerPassword(qiv, "Set Database Password", kPassword);
  EXPECT_NE(waitForTitle(qiv, "Qiv \u2014 third.qiv"), 0u);

  x_.requestClose(window);
  expectEndsNormally(qiv, window);
  EXPECT_EQ(sqlcipherCount(third, keyTextFor(kPassword)).find("Error"), std::string::npos)
      << sqlcipherCount(third, keyTextFor(kPassword));
}

// Each way out runs the exit sequence, closes the store (no journal file
// stays beside it, the sqlcipher tool finds the file sound) and ends the
// process with status 0.
TEST_F(BundleScreensTest, CtrlQFileExitAndTheCloseButtonEachEndTheProgramNormally) {
  const fs::path plain = scratch_ / "plain.qiv";
  makePlainDatabase(plain);
  struct Way {
    const char* name;
    std::function<void(Qiv&, Window)> leave;
  };
  const std::vector<Way> ways{
      {"Ctrl+Q",
       [](Qiv&, Window window) {
         test::focusWindow(window);
         pressKey("ctrl+q");
       }},
      {"File > Exit", [this](Qiv& qiv, Window window) { chooseMenuItem(qiv, window, "File", "Exit"); }},
      {"close button", [this](Qiv&, Window window) { x_.requestClose(window); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Qiv qiv({plain.string()});
    std::optional<Window> window = test::waitForMainWindow(x_, qiv.pid(), plain);
    ASSERT_TRUE(window);
    way.leave(qiv, *window);
    expectEndsNormally(qiv, *window);
    EXPECT_FALSE(fs::exists(plain.string() + "-journal"));
    EXPECT_EQ(test::sqlcipher(plain, "PRAGMA integrity_check;"), "ok\n");
  }
}

TEST_F(BundleScreensTest, BelowSixHundredPixelsTheScreensTakeTheCompactLayout) {
  struct Width {
    const char* name;
    int width;
  };
  const Width widths[] = {{"wide", 1000}, {"compact", 500}};
  auto resize = [&](Window window, int width) {
    run({"xdotool", "windowsize", std::to_string(window), std::to_string(width), "700"});
    EXPECT_TRUE(waitFor([&] { return test::geometryOf(window).width == width; }, 5s));
  };
  {
    Qiv qiv({});
    Window window = waitForTitle(qiv, "Qiv");
    ASSERT_NE(window, 0u);
    for (const Width& w : widths) {
      resize(window, w.width);
      ASSERT_TRUE(waitForAccessible(qiv.pid(), "Use default location", "push button"));
      EXPECT_TRUE(test::saveScreenshot(window, screenshot(std::string("welcome-") + w.name)));
    }
    chooseDefaultLocation(qiv);
    Window dialog = waitForTitle(qiv, "Set Database Password");
    ASSERT_NE(dialog, 0u);
    for (const Width& w : widths) {
      resize(window, w.width);
      ASSERT_TRUE(waitForAccessible(qiv.pid(), "Create", "push button"));
      EXPECT_TRUE(test::saveScreenshot(dialog, screenshot(std::string("password-") + w.name)));
    }
    cancelPassword(qiv, "Set Database Password");
    ASSERT_TRUE(waitForAccessible(qiv.pid(), "Welcome to Qiv", "label"));
    x_.requestClose(window);
    expectEndsNormally(qiv, window);
  }
  const fs::path plain = scratch_ / "plain.qiv";
  makePlainDatabase(plain);
  Qiv qiv({plain.string()});
  Window window = waitForTitle(qiv, "Qiv \u2014 plain.qiv");
  ASSERT_NE(window, 0u);
  for (const Width& w : widths) {
    SCOPED_TRACE(w.name);
    resize(window, w.width);
    const bool compact = w.width < 600;
    // The menu bar gives way to the compact app bar, which names the file
    // at the top (the status bar names it at the bottom in both).
    const int top = test::geometryOf(window).y + 60;
    std::vector<Accessible> tree;
    EXPECT_TRUE(waitFor([&] {
      tree = accessibleTree(qiv.pid());
      bool menuBar = false, appBarTitle = false;
      for (const Accessible& object : tree) {
        menuBar = menuBar || object.role == "menu bar";
        appBarTitle = appBarTitle || (object.role == "label" && object.name == "plain.qiv" && object.y < top);
      }
      return menuBar == !compact && appBarTitle == compact;
    })) << test::describeTree(tree);
    EXPECT_TRUE(test::saveScreenshot(window, screenshot(std::string("main-") + w.name)));
  }
  x_.requestClose(window);
  expectEndsNormally(qiv, window);
}

}  // namespace
}  // namespace qiv::test
