// A window with a provider container for tests of the menu commands: fake
// pickers and password prompts, an optional fake sync service, the real
// database manager over files in the test's scratch folder. Main loop only.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "presentation/widgets/root_window.h"
#include "data/database/qiv_database.h"
#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/widgets/command_dialogs.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/view_context.h"
#include "support/async_test.h"
#include "support/fake_command_dialogs.h"
#include "support/fake_sync_service.h"
#include "support/fake_time_tracking_dialogs.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv::test {

// Gives each test an emptied folder, a fresh container and a mapped 800 by 600 window registered
// as the root window. A derived fixture calls this SetUp before its own steps and this TearDown
// after them.
class ShellCommandTest : public ::testing::Test {
 protected:
  // content_ is a GTK widget held as a plain member, so GTK must be initialised before the fixture
  // is constructed; googletest runs this function earlier than that.
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }

  void SetUp() override {
    // QIV_TEST_SCRATCH must be set, as a path cannot be built from a null pointer. The folder is
    // named after the test alone, without its suite, and emptied first so that files of an earlier
    // run do not leak in.
    scratch_ = std::filesystem::path(std::getenv("QIV_TEST_SCRATCH")) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
    makeContainer();
    window_.emplace();
    window_->set_default_size(800, 600);
    window_->move(0, 0);
    window_->add(content_);
    window_->show_all();
    setRootWindow(&*window_);
    runMainLoopUntil([&] { return window_->get_mapped(); });
  }

  void TearDown() override {
    // The root window pointer is cleared while the window still exists, so nothing can reach a
    // destroyed one. The window goes before the container that its widgets may use.
    setRootWindow(nullptr);
    window_.reset();
    container_.reset();
  }

  // Can run more than once in a test. Each run replaces container_, so references taken earlier
  // from container(), manager() or settings() are no longer valid. dialogs_ and sync_ carry over,
  // while timeDialogs_ is made anew because it is tied to one container.
  void makeContainer() {
    container_ = std::make_unique<ProviderContainer>();
    test::usePreferencesFile(*container_, scratch_ / "preferences.json");
    container_->overrideWith(commandDialogsProvider, std::shared_ptr<CommandDialogs>(dialogs_));
    timeDialogs_ = std::make_shared<FakeTimeTrackingDialogs>(*container_);
    container_->overrideWith(timeTrackingDialogsProvider, std::shared_ptr<TimeTrackingDialogs>(timeDialogs_));
    dialogs_->watchShellDialogs(*container_);
    container_->overrideWith(syncServiceProvider, withSync_ ? std::shared_ptr<SyncService>(sync_) : nullptr);
  }

  // A new container whose sync service is the fake one.
  void useSync() {
    // Set first, because makeContainer reads the flag to choose between the fake service and null.
    // Call this before building widgets on the container.
    withSync_ = true;
    makeContainer();
  }

  std::string file(const std::string& name) const { return (scratch_ / name).string(); }
  ProviderContainer& container() { return *container_; }
  DatabaseManager& manager() { return container_->read(databaseManagerProvider); }
  SettingsNotifier& settings() { return container_->read(settingsProvider); }
  ViewContext context() { return ViewContext(content_); }

  // Opens (creating when missing) a plain database at `name`.
  void openPlain(const std::string& name) { ASSERT_TRUE(runTask(manager().openDatabase(file(name)))); }

  // Closes the database again, so the test starts from a file that this helper no longer holds
  // open.
  static void makeEncrypted(const std::string& path, const std::string& password) {
    auto db = QivDatabase::fromPath(path, password);
    ASSERT_TRUE(db->verifyAccess());
    db->close();
  }

  // The shown dialog titled `title`, or null.
  static Gtk::Dialog* shownDialog(const std::string& title) {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
      if (dialog && dialog->get_visible() && dialog->get_title() == title) return dialog;
    }
    return nullptr;
  }
  // Null when no such dialog appears in time, so check the result. A dialog that is visible but
  // still unmapped when the wait ends is returned all the same.
  static Gtk::Dialog* waitForDialog(const std::string& title) {
    Gtk::Dialog* dialog = nullptr;
    runMainLoopUntil([&] { return (dialog = shownDialog(title)) != nullptr && dialog->get_mapped(); });
    return dialog;
  }
  // Clicks the button labelled `label` in the dialog's action area.
  static void clickButton(Gtk::Dialog& dialog, const std::string& label) {
    for (Gtk::Widget* child : dialog.get_action_area()->get_children()) {
      auto* button = dynamic_cast<Gtk::Button*>(child);
      // The label is compared as it was set, so a mnemonic underscore counts as part of it.
      if (button && button->get_label() == label) {
        // The handler may close the dialog, so the walk over its children ends right after it.
        button->clicked();
        return;
      }
    }
    ADD_FAILURE() << "no button " << label << " in " << dialog.get_title();
  }

  // The message bar's text now; empty when none is shown.
  std::string messageText() {
    MessageBar* bar = MessageBar::forWindow(*window_);
    return bar ? bar->text() : std::string();
  }
  // No value both when the window has no message bar and when it has one that is not shown.
  std::optional<MessageKind> messageKind() {
    MessageBar* bar = MessageBar::forWindow(*window_);
    if (!bar || !bar->shown()) return std::nullopt;
    return bar->kind();
  }

  std::filesystem::path scratch_;
  std::shared_ptr<FakeCommandDialogs> dialogs_ = std::make_shared<FakeCommandDialogs>();
  std::shared_ptr<FakeSyncService> sync_ = std::make_shared<FakeSyncService>();
  std::shared_ptr<FakeTimeTrackingDialogs> timeDialogs_;
  bool withSync_ = false;
  std::unique_ptr<ProviderContainer> container_;
  // Owned by the fixture and not by the window. Being declared before window_, it is also
  // destroyed after it.
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  std::optional<Gtk::Window> window_;
};

}  // namespace qiv::test
