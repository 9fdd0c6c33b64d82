// The start-up decision and the password loop, driven through the real
// screens and dialogs in a window, with an in-memory keyring.
#include "presentation/screens/startup_screen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/constants/settings_keys.h"
#include "data/database/qiv_database_internal.h"
#include "data/database/schema.h"
#include "data/services/secure_storage_service.h"
#include "presentation/screens/startup_error_view.h"
#include "presentation/screens/startup_harness.h"
#include "support/fake_secure_storage.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using test::click;
using test::findButton;
using test::findLabel;
using test::findWindow;
using test::waitFor;

// Replaces the null keyring with one object shared by the test and its starts. Tests fill entries
// before a start and look at them afterwards; stop() drops the container but leaves this object
// alone.
class StartupScreenTest : public test::StartupHarness {
 protected:
  std::shared_ptr<engine::SecureStorage> keyringPlugin() override { return keyring_; }

  // A missing entry and an entry holding empty text both give an empty string. The tests store
  // non-empty passwords, so an empty answer there means the entry is gone.
  std::string storedPassword(const std::string& path) {
    auto it = keyring_->entries.find(SecureStorageService::passwordKey(path));
    return it == keyring_->entries.end() ? std::string() : it->second;
  }

  // Set as the fixture is constructed, so it exists before any start() asks for it. GoogleTest
  // builds a new fixture for each test, so no entries carry over.
  std::shared_ptr<test::FakeSecureStorage> keyring_ = std::make_shared<test::FakeSecureStorage>();
};

TEST_F(StartupScreenTest, FirstStartCreatesTheEncryptedDefaultDatabaseAndTheNextStartAsksForItsPassword) {
  start();
  ASSERT_TRUE(waitForWelcome());
  EXPECT_EQ(findWindow<PasswordDialog>(), nullptr);
  EXPECT_FALSE(fs::exists(defaultDatabasePath())) << "the welcome screen opens and creates nothing by itself";
  Gtk::Button* useDefault = findButton(*screen_, "Use default location");
  ASSERT_NE(useDefault, nullptr);
  // The button stays insensitive until the default path has been resolved; a click before that
  // would not start the creation.
  ASSERT_TRUE(waitFor([&] { return useDefault->get_sensitive(); }));
  ASSERT_TRUE(click(*useDefault));

  PasswordDialog* dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->get_title(), "Set Database Password");
  EXPECT_NE(findLabel(*dialog, defaultDatabasePath()), nullptr);
  choosePassword(*dialog, "tr0mbone");
  ASSERT_TRUE(waitForMain());
  EXPECT_EQ(shown<WelcomeScreen>(), nullptr);
  EXPECT_TRUE(keyring_->entries.empty()) << "remember_password is off";
  stop();  // the open store holds its file exclusively
  // Reading the right version number proves two things at once: the file opens with the key made
  // from this password, and its schema was written. The same query with another password must give
  // something else, which shows that the file is really encrypted.
  EXPECT_EQ(userVersionSeenBySqlcipher(defaultDatabasePath(), "tr0mbone"), std::to_string(kSchemaVersion));
  EXPECT_NE(userVersionSeenBySqlcipher(defaultDatabasePath(), "wrong"), std::to_string(kSchemaVersion));
  EXPECT_EQ(preferences().getString(settings_keys::kLastDatabasePath), defaultDatabasePath());

  // Second start: the last database needs its password; a wrong one asks again.
  start();
  dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->get_title(), "Enter Password");
  // Looks for the error box by its style class instead of by a text, so a message with any wording
  // in that box would fail the check.
  EXPECT_EQ(test::findWidget<Gtk::Box>(*dialog, [](Gtk::Box& b) { return b.get_style_context()->has_class("qiv-error-box"); }),
            nullptr)
      << "the first dialog carries no message";
  // One character off: the letter o where the real password has the digit 0.
  enterPassword(*dialog, "trombone");
  // Waits for the message, not just for a dialog, because the first dialog may still be up when
  // Enter has been pressed. The window is looked up again in each round, as the old pointer may no
  // longer be valid.
  ASSERT_TRUE(waitFor([&] {
    PasswordDialog* again = findWindow<PasswordDialog>();
    return again != nullptr && dialogShowsMessage(*again, "The password is wrong, or this is not a qiv database. Please try again.");
  }));
  // Fetched anew for the same reason: the dialog from before the wrong password must not be used
  // again.
  dialog = waitForDialog();
  enterPassword(*dialog, "tr0mbone");
  ASSERT_TRUE(waitForMain());
  EXPECT_EQ(manager().password(), "tr0mbone");
}

TEST_F(StartupScreenTest, CancelInThePasswordDialogReturnsToTheWelcomeScreenWithNothingOpen) {
  // An existing encrypted file recorded as the last database makes the start go to the password
  // dialog without passing the welcome screen.
  makeDatabase(defaultDatabasePath(), std::string("pw"));
  preferences().setString(settings_keys::kLastDatabasePath, defaultDatabasePath());
  start();
  PasswordDialog* dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(click(*findButton(*dialog, "Cancel")));
  ASSERT_TRUE(waitForWelcome());
  // Cancel has to leave the manager without a database and the file on disk untouched by deletion.
  EXPECT_EQ(manager().database(), nullptr);
  EXPECT_TRUE(fs::exists(defaultDatabasePath()));
}

// The recorded last database is plain and would open without a question. A dialog titled for
// setting a password therefore shows that the command line path was taken instead, and that its
// missing file led to creation.
TEST_F(StartupScreenTest, ACommandLinePathIsCreatedThereAndNotRemembered) {
  // QIV_TEST_SCRATCH must be set in the environment, because the string is built directly from
  // what getenv returns.
  const std::string folder = std::string(std::getenv("QIV_TEST_SCRATCH")) + "/x";
  fs::create_directories(folder);
  const std::string path = folder + "/new.qiv";
  makeDatabase(defaultDatabasePath(), std::nullopt);
  preferences().setString(settings_keys::kLastDatabasePath, defaultDatabasePath());
  start(path);
  PasswordDialog* dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->get_title(), "Set Database Password");
  choosePassword(*dialog, "s3cret");
  ASSERT_TRUE(waitForMain());
  stop();
  EXPECT_EQ(userVersionSeenBySqlcipher(path, "s3cret"), std::to_string(kSchemaVersion));
  // The last path still names the default database, although the program has just created and
  // opened another one.
  EXPECT_EQ(preferences().getString(settings_keys::kLastDatabasePath), defaultDatabasePath());
}

// Covers the two ways to reach a plain file. Both must end on the main screen with no password
// dialog, and the manager must report no password at all, which is different from an empty one.
TEST_F(StartupScreenTest, APlainFileOpensAtOnceAsLastPathAndWhenChosenOnTheWelcomeScreen) {
  const std::string plain = std::string(std::getenv("QIV_TEST_SCRATCH")) + "/plain.qiv";
  makeDatabase(plain, std::nullopt);
  preferences().setString(settings_keys::kLastDatabasePath, plain);
  start();
  ASSERT_TRUE(waitForMain());
  EXPECT_EQ(findWindow<PasswordDialog>(), nullptr);
  EXPECT_FALSE(manager().password().has_value());

  // Chosen on the welcome screen through the desktop's open dialog.
  preferences().remove(settings_keys::kLastDatabasePath);
  // With the last path removed there is nothing to open, so this start falls back to the welcome
  // screen.
  start();
  ASSERT_TRUE(waitForWelcome());
  ASSERT_TRUE(click(*findButton(*screen_, "Open existing database…")));
  ASSERT_TRUE(test::answerFileChooser(plain));
  ASSERT_TRUE(waitForMain());
  EXPECT_EQ(findWindow<PasswordDialog>(), nullptr);
  // The entry was removed above, so finding the path here shows that a file chosen on the welcome
  // screen is recorded again.
  EXPECT_EQ(preferences().getString(settings_keys::kLastDatabasePath), plain);
}

// Three starts over one file, with a different state of the keyring or settings before each: the
// right password stored, a wrong one stored, and the right one stored behind the biometric
// setting.
TEST_F(StartupScreenTest, ARememberedPasswordIsTriedFirstAndDeletedOnlyWhenTheKeyIsWrong) {
  const std::string path = defaultDatabasePath();
  makeDatabase(path, std::string("right"));
  preferences().setString(settings_keys::kLastDatabasePath, path);
  preferences().setBool(settings_keys::kRememberPassword, true);
  // The entry's key is derived from the path, so the test must use the same path text that it
  // records as the last database.
  const std::string key = SecureStorageService::passwordKey(path);

  // The right one opens without a dialog.
  keyring_->entries[key] = "right";
  start();
  ASSERT_TRUE(waitForMain());
  EXPECT_EQ(storedPassword(path), "right");

  // A wrong one is deleted and the dialog says why it asks.
  keyring_->entries[key] = "wrong";
  start();
  PasswordDialog* dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialogShowsMessage(*dialog, "Saved password is incorrect. Please enter password."));
  // Checked while the dialog is still open: the wrong entry goes before the user has typed
  // anything.
  EXPECT_EQ(storedPassword(path), "");
  enterPassword(*dialog, "right");
  ASSERT_TRUE(waitForMain());
  EXPECT_EQ(storedPassword(path), "right") << "a typed password is remembered while remember_password is on";

  // With biometric unlock on, the gate refuses: the stored one is kept, untried.
  preferences().setBool(settings_keys::kBiometricUnlock, true);
  // The stored password is the right one at this point, so a start that used it would reach the
  // main screen. The dialog and the unchanged entry together show that it was held back.
  start();
  dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialogShowsMessage(*dialog, "Biometric check failed. Please enter password."));
  EXPECT_EQ(storedPassword(path), "right");
  ASSERT_TRUE(click(*findButton(*dialog, "Cancel")));
  ASSERT_TRUE(waitForWelcome());
}

// A lock says nothing about the key, so this start must end in the error view, not the password
// dialog, and must not delete the remembered password. The test goes through both ways out of that
// view: choosing another database, and Retry.
TEST_F(StartupScreenTest, AFileLockedByAnotherProgramShowsTheErrorViewAndKeepsTheRememberedPassword) {
  const std::string path = defaultDatabasePath();
  makeDatabase(path, std::string("right"));
  preferences().setString(settings_keys::kLastDatabasePath, path);
  preferences().setBool(settings_keys::kRememberPassword, true);
  keyring_->entries[SecureStorageService::passwordKey(path)] = "right";
  // A second connection in the test process plays the other program. It has to stay open through
  // both starts below.
  auto holder = QivDatabase::fromPath(path, std::string("right"));
  ASSERT_TRUE(holder->verifyAccess());
  holder->setProperty("held", "yes");  // the first write keeps the exclusive lock

  start();
  ASSERT_TRUE(waitFor([&] { return shown<StartupErrorView>() != nullptr; }));
  EXPECT_EQ(findWindow<PasswordDialog>(), nullptr);
  // The view shows the manager's own message, which must therefore be set by the time the view
  // appears.
  EXPECT_EQ(shown<StartupErrorView>()->message(), *manager().errorMessage());
  EXPECT_NE(findLabel(*screen_, "Failed to Open Database"), nullptr);
  EXPECT_EQ(storedPassword(path), "right");
  ASSERT_TRUE(click(*findButton(*screen_, "Open another database…")));
  ASSERT_TRUE(waitForWelcome());

  // The lock is still held, so the same error comes back. This gives a fresh error view for Retry,
  // as the previous one was left for the welcome screen.
  start();
  ASSERT_TRUE(waitFor([&] { return shown<StartupErrorView>() != nullptr; }));
  // Once the other program lets go, Retry opens it with the remembered password.
  holder->close();
  // Retry works inside the running start; the test does not call start() again. The holder must be
  // closed first, or the attempt would meet the same lock.
  ASSERT_TRUE(click(*findButton(*screen_, "Retry")));
  ASSERT_TRUE(waitForMain());
  EXPECT_EQ(storedPassword(path), "right");
}

TEST_F(StartupScreenTest, ARememberedPasswordStaysWhenTheFileFailsForAnotherCauseThanTheKey) {
  // Opening without a key asks for one; the remembered key is right, and
  // the file then fails for its schema version, a newer program's.
  const std::string path = defaultDatabasePath();
  makeDatabase(path, std::string("right"));
  {
    auto db = QivDatabase::fromPath(path, std::string("right"));
    ASSERT_TRUE(db->verifyAccess());
    QivDatabaseInternals::connection(*db).executeScript("PRAGMA user_version = 99;");
    // Closed before the start, so that the failure comes from the version and not from a lock held
    // by this connection.
    db->close();
  }
  preferences().setString(settings_keys::kLastDatabasePath, path);
  preferences().setBool(settings_keys::kRememberPassword, true);
  keyring_->entries[SecureStorageService::passwordKey(path)] = "right";

  start();
  ASSERT_TRUE(waitFor([&] { return shown<StartupErrorView>() != nullptr; }));
  EXPECT_EQ(findWindow<PasswordDialog>(), nullptr);
  // Finding 99 in the message ties the failure to the schema version; a lock or key error would
  // also show the error view but would not name that number.
  EXPECT_NE(shown<StartupErrorView>()->message().find("99"), std::string::npos) << shown<StartupErrorView>()->message();
  EXPECT_EQ(storedPassword(path), "right");
}

// The file exists but has zero bytes, so there is no database in it to open or to ask a password
// for.
TEST_F(StartupScreenTest, AnEmptyLastFileShowsTheWelcomeScreenAndIsLeftAlone) {
  fs::create_directories(fs::path(defaultDatabasePath()).parent_path());
  { std::ofstream touch(defaultDatabasePath()); }
  preferences().setString(settings_keys::kLastDatabasePath, defaultDatabasePath());
  start();
  ASSERT_TRUE(waitForWelcome());
  // The welcome screen alone does not prove that nothing follows. The extra 300 ms let a late
  // dialog or a late write happen before the checks.
  test::settle(std::chrono::milliseconds(300));
  EXPECT_EQ(findWindow<PasswordDialog>(), nullptr);
  // Creating a schema in the file would have made it larger than zero bytes.
  EXPECT_EQ(fs::file_size(defaultDatabasePath()), 0u);
}

// Screenshots land in the build tree; the layout checks hold at both widths.
TEST_F(StartupScreenTest, WelcomeAndPasswordScreensFitWideAndCompactWindows) {
  // Both widths run inside one test, so SetUp has run just once. The loop repeats its clean-up to
  // give the second width a first start too.
  for (int width : {1280, 420}) {
    SCOPED_TRACE(width);
    const std::string suffix = width < 600 ? "compact" : "wide";
    fs::remove_all(fs::path(defaultDatabasePath()).parent_path());
    std::filesystem::remove(JsonPreferencesStore::defaultPath());
    start(std::nullopt, width, 720);
    ASSERT_TRUE(waitForWelcome());
    Gtk::Button* card = findButton(*screen_, "Use default location");
    ASSERT_TRUE(waitFor([&] { return card->get_sensitive(); }));
    test::settle(std::chrono::milliseconds(300));
    EXPECT_LE(card->get_allocated_width(), 560);
    // Leaves 24 pixels on both sides. At 420 the limit is 420 - 48 = 372 and is tighter than 560;
    // at 1280 it is 1232, so the 560 limit decides.
    EXPECT_LE(card->get_allocated_width(), width - 2 * 24);
    // GTK enlarges a window whose content needs more than the default size, so an equal width
    // means that the content fits.
    EXPECT_EQ(window_->get_allocated_width(), width) << "nothing forces the window wider";
    EXPECT_TRUE(test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/welcome-" + suffix + ".png"));

    ASSERT_TRUE(click(*card));
    PasswordDialog* dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    // Typed without clicking a field first, so the keys go to whatever has the focus in the dialog
    // that waitForDialog() brought forward. The text is just for the screenshot: Cancel follows
    // and no database is made.
    test::typeText("Correct horse 9");
    EXPECT_TRUE(test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/password-create-" + suffix + ".png"));
    ASSERT_TRUE(click(*findButton(*dialog, "Cancel")));
    ASSERT_TRUE(waitForWelcome());
  }
}

}  // namespace
}  // namespace qiv
