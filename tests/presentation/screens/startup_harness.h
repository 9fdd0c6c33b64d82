// Starts of the program as the startup screen sees them, in one test
// process: each start gets a fresh provider container (over the test's
// HOME, preferences file and keyring) and a window showing a new
// StartupScreen. Main loop only.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "presentation/widgets/root_window.h"
#include "core/theme/app_theme.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "data/database/qiv_database.h"
#include "data/services/database_manager.h"
#include "platform/app_directories.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/screens/main_screen.h"
#include "presentation/screens/startup_screen.h"
#include "presentation/screens/welcome_screen.h"
#include "presentation/widgets/dialogs/password_dialog.h"
#include "presentation/widgets/dialogs/password_field.h"
#include "qiv/engine/plugins/secure_storage.h"
#include "support/ui_driver.h"

namespace qiv::test {

class StartupHarness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(initGtkForTests()) << "needs an X display";
    static ThemeCssInstaller theme(Gdk::Screen::get_default());
    theme.apply(*AppTheme::light());
  }

  void SetUp() override {
    // The test program's HOME is shared by its tests: start each from an
    // empty one.
    std::filesystem::remove_all(std::filesystem::path(documentsDirectory()) / "qiv");
    std::filesystem::remove(JsonPreferencesStore::defaultPath());
  }
  void TearDown() override { stop(); }

  // The keyring plug-in of every start; none by default.
  virtual std::shared_ptr<engine::SecureStorage> keyringPlugin() { return nullptr; }

  void start(std::optional<std::string> commandLinePath = std::nullopt, int width = 1280, int height = 720) {
    stop();
    container_ = std::make_unique<ProviderContainer>();
    container_->overrideWith(secureStoragePluginProvider, keyringPlugin());
    container_->overrideWith(initialDatabasePathProvider, commandLinePath);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(width, height);
    window_->move(0, 0);
    screen_ = Gtk::make_managed<StartupScreen>(*container_);
    window_->add(*screen_);
    screen_->show();
    window_->show();
    setRootWindow(window_.get());
    ASSERT_TRUE(waitFor([&] { return window_->get_mapped(); }));
  }

  void stop() {
    if (!window_) return;
    closeDialogs();  // one left open by a failed test would hold the next start's input
    setRootWindow(nullptr);
    window_.reset();
    screen_ = nullptr;
    settle();
    container_.reset();
  }

  template <typename T>
  T* shown() {
    return screen_ == nullptr ? nullptr : findWidget<T>(*screen_);
  }
  bool waitForMain() { return waitFor([&] { return shown<MainScreen>() != nullptr; }); }
  bool waitForWelcome() { return waitFor([&] { return shown<WelcomeScreen>() != nullptr; }); }
  PasswordDialog* waitForDialog() {
    if (!waitFor([] { return findWindow<PasswordDialog>() != nullptr; })) return nullptr;
    settle(std::chrono::milliseconds(300));
    focusWindow(*findWindow<PasswordDialog>());
    return findWindow<PasswordDialog>();
  }
  static bool dialogShowsMessage(PasswordDialog& dialog, const std::string& message) {
    return findLabel(dialog, message) != nullptr;
  }

  // Types `password` into the open-mode dialog and presses Enter.
  void enterPassword(PasswordDialog& dialog, const std::string& password) {
    PasswordField* entered = field(dialog, "Password");
    ASSERT_NE(entered, nullptr);
    click(entered->entry());
    typeText(password);
    pressKey("Return");
  }
  // Fills both fields of the create-mode dialog and presses Create.
  void choosePassword(PasswordDialog& dialog, const std::string& password) {
    PasswordField* chosen = field(dialog, "Password");
    PasswordField* confirmed = field(dialog, "Confirm Password");
    ASSERT_NE(chosen, nullptr);
    ASSERT_NE(confirmed, nullptr);
    click(chosen->entry());
    typeText(password);
    click(confirmed->entry());
    typeText(password);
    click(*findButton(dialog, "Create"));
  }
  // The dialog's field captioned `caption` once the dialog holds it; null,
  // with a failure, when it never does.
  static PasswordField* field(PasswordDialog& dialog, const std::string& caption) {
    PasswordField* found = nullptr;
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
          found = findWidget<PasswordField>(dialog, [&](PasswordField& f) { return findLabel(f, caption) != nullptr; });
          return found != nullptr;
        },
        std::chrono::seconds(30)))
        << "the dialog has no field " << caption;
    return found;
  }

  DatabaseManager& manager() { return container_->read(databaseManagerProvider); }
  static std::string defaultDatabasePath() {
    return (std::filesystem::path(documentsDirectory()) / "qiv" / "database.qiv").string();
  }
  static JsonPreferencesStore preferences() { return JsonPreferencesStore(JsonPreferencesStore::defaultPath()); }

  // Makes a database file at `path` outside the program: encrypted with
  // `password`, plain without one.
  static void makeDatabase(const std::string& path, std::optional<std::string> password) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto db = QivDatabase::fromPath(path, password);
    ASSERT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
    db->close();
  }

  // What the sqlcipher tool answers for PRAGMA user_version when keyed with
  // the key text of `password`; its error text otherwise.
  static std::string userVersionSeenBySqlcipher(const std::string& path, const std::string& password) {
    const std::string command = "printf \"PRAGMA key = '%s';\\nPRAGMA user_version;\\n\" '" +
                                QivDatabase::keyTextFor(password) + "' | sqlcipher '" + path + "' 2>&1";
    std::string answer;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) answer += buffer;
      ::pclose(pipe);
    }
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  }

  std::unique_ptr<ProviderContainer> container_;
  std::unique_ptr<Gtk::Window> window_;
  StartupScreen* screen_ = nullptr;
};

}  // namespace qiv::test
