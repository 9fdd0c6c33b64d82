// Three starts against a running keyring, through the real secure-storage
// plug-in: create, open with a typed (then remembered) password, and open
// with the remembered one without asking.
#include <gtest/gtest.h>

#include "core/constants/settings_keys.h"
#include "data/services/secure_storage_service.h"
#include "presentation/screens/startup_harness.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugin_registry.h"
#include "qiv/plugins/secure_storage_plugin.h"

namespace qiv {
namespace {

using test::click;
using test::findButton;
using test::findWindow;
using test::waitFor;

// Puts the registered plug-in in place of the harness's null one, so a password stored during one
// start is there for the next.
class StartupScreenKeyringTest : public test::StartupHarness {
 protected:
  // The base set-up runs first and clears the folder and preferences. plugin_ must be filled
  // before the first start(), which passes it to the new container through keyringPlugin().
  void SetUp() override {
    StartupHarness::SetUp();
    auto registrar = registry_.registrarFor(engine::kSecureStoragePluginName);
    qiv_secure_storage_plugin_register_with_registrar(registrar.get());
    plugin_ = registry_.find<engine::SecureStorage>(engine::kSecureStoragePluginName);
    ASSERT_NE(plugin_, nullptr);
  }
  // The base stops the last start while registry_ and plugin_ still exist; the main loop then runs
  // 200 ms more, before the members are destroyed.
  void TearDown() override {
    StartupHarness::TearDown();
    test::settle(std::chrono::milliseconds(200));
  }
  std::shared_ptr<engine::SecureStorage> keyringPlugin() override { return plugin_; }

  // Declared before plugin_ and so destroyed after it: the test's own reference to the plug-in
  // goes before the registry does.
  engine::PluginRegistry registry_{nullptr};
  std::shared_ptr<engine::SecureStorage> plugin_;
};

TEST_F(StartupScreenKeyringTest, TheThirdStartOpensWithTheRememberedPasswordWithoutADialog) {
  start();
  ASSERT_TRUE(waitForWelcome());
  Gtk::Button* useDefault = findButton(*screen_, "Use default location");
  ASSERT_TRUE(waitFor([&] { return useDefault->get_sensitive(); }));
  ASSERT_TRUE(click(*useDefault));
  PasswordDialog* dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  choosePassword(*dialog, "k3yring!");
  ASSERT_TRUE(waitForMain());

  preferences().setBool(settings_keys::kRememberPassword, true);
  start();
  dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr) << "nothing was remembered while remember_password was off";
  enterPassword(*dialog, "k3yring!");
  ASSERT_TRUE(waitForMain());
  // Gives work still queued when the main screen appears a turn, since the next start() tears this
  // one down.
  test::settle(std::chrono::milliseconds(300));

  start();
  ASSERT_TRUE(waitForMain());
  EXPECT_EQ(findWindow<PasswordDialog>(), nullptr);
  // No dialog supplied this password and the container is new, so it came out of the keyring.
  EXPECT_EQ(manager().password(), "k3yring!");
}

}  // namespace
}  // namespace qiv
