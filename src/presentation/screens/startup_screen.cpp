/*
 * Decides at startup which database to open, asks for a password where one is needed, and swaps
 * the loading, welcome, error and main views. initializeDatabase follows the command line or the
 * last used path, while onWelcomePathChosen follows a choice on the welcome screen; both can end
 * in handlePasswordRequired. The coroutines change opened_, welcomeShown_ and errorMessage_
 * through small helpers, and updateView turns that state into the one visible child. After a wait
 * they test a lifetime token before using members.
 */
#include "presentation/screens/startup_screen.h"

#include <glibmm/main.h>

#include <exception>
#include <filesystem>
#include <utility>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "data/services/database_manager.h"
#include "data/services/database_path.h"
#include "data/services/secure_storage_service.h"
#include "core/constants/settings_keys.h"
#include "platform/biometric_gate.h"
#include "platform/preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/screens/main_screen.h"
#include "presentation/screens/welcome_screen.h"
#include "presentation/widgets/dialogs/password_dialog.h"

namespace qiv {

namespace {

std::string failureText(const DatabaseManager& manager) {
  // An empty message counts as none, so the error view has something to say either way.
  if (manager.errorMessage() && !manager.errorMessage()->empty()) return *manager.errorMessage();
  return "Failed to open database: unknown error";
}

}  // namespace

// With no state set yet, updateView shows the loading view. Retry returns to that state before it
// runs the same opening again.
StartupScreen::StartupScreen(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container) {
  error_.signalOpenAnother().connect([this] {
    errorMessage_.reset();
    showWelcome();
  });
  error_.signalRetry().connect([this] {
    showLoading();
    spawn(initializeDatabase());
  });
  updateView();
  spawn(initializeDatabase());
}

StartupScreen::~StartupScreen() = default;

Task<void> StartupScreen::initializeDatabase() {
  LifetimeToken alive = lifetime_.token();
  // The loading view shows first. Its spinner keeps the loop from ever
  // being idle on a machine too slow to draw each frame in time, which
  // nextIdle does not wait out.
  co_await nextIdle();
  if (!alive.alive()) co_return;
  DatabaseManager& manager = container_.read(databaseManagerProvider);
  // A folder given on the command line counts as no path at all.
  std::optional<std::string> commandLinePath =
      DatabaseManager::usableCommandLinePath(container_.read(initialDatabasePathProvider));

  // The last used path must still be a file, otherwise the welcome screen shows. A command-line
  // path is not tested here, so one that names no file can still lead to creating a database.
  if (!commandLinePath) {
    std::optional<std::string> last = manager.getLastUsedDatabasePath();
    if (!last || !co_await fileExists(*last)) {
      if (alive.alive()) showWelcome();
      co_return;
    }
  }

  const bool open = co_await manager.initialize(commandLinePath);
  if (!alive.alive()) co_return;
  if (open) {
    navigateToMain();
  } else if (manager.needsPassword()) {
    co_await handlePasswordRequired(manager, std::nullopt);
  } else {
    showError(failureText(manager));
  }
}

// An empty createNew means "find out": an open database or an existing file gives false and asks
// for its password, a missing file gives true and asks for a new one.
Task<void> StartupScreen::handlePasswordRequired(DatabaseManager& manager, std::optional<bool> createNew) {
  LifetimeToken alive = lifetime_.token();
  const std::optional<std::string> current = manager.currentPath();
  if (!current) co_return;
  const std::string path = *current;
  if (!createNew) createNew = manager.database() != nullptr ? false : !co_await fileExists(path);
  if (!alive.alive()) co_return;

  std::shared_ptr<SecureStorageService> keyring = container_.read(secureStorageServiceProvider);
  std::shared_ptr<PreferencesStore> preferences = container_.read(preferencesStoreProvider);
  const bool remember = preferences->getBool(settings_keys::kRememberPassword).value_or(false);
  const bool biometric = preferences->getBool(settings_keys::kBiometricUnlock).value_or(false);
  // A path from the command line is for this run and is not to become the default.
  const bool saveAsDefault = !manager.isCommandLinePath();

  std::optional<std::string> message;
  // A remembered password can only fit a file that exists. If none is stored, the dialog below
  // asks without a message.
  if (!*createNew && remember) {
    std::optional<std::string> stored = co_await keyring->getPassword(path);
    if (!alive.alive()) co_return;
    if (stored) {
      bool allowed = true;
      if (biometric) {
        allowed = co_await BiometricGate::authenticate();
        if (!alive.alive()) co_return;
      }
      if (!allowed) {
        // The stored password is neither tried nor deleted.
        message = kBiometricFailedMessage;
      } else {
        const bool open = co_await manager.openDatabase(path, *stored, saveAsDefault);
        if (!alive.alive()) co_return;
        if (open) {
          navigateToMain();
          co_return;
        }
        if (manager.error() != DatabaseError::wrongPassword) {
          // Locked by another program, unreadable, no encryption in the
          // engine: the remembered key may well be right, so it stays.
          showError(failureText(manager));
          co_return;
        }
        // The engine has refused this password, so it is deleted, or each start would try it again
        // and fail.
        co_await keyring->deletePassword(path);
        if (!alive.alive()) co_return;
        message = kSavedPasswordWrongMessage;
      }
    }
  }

  bool open = false;
  // Repeats for one reason: a wrong password for an existing file, with the message telling so on
  // the next round. Success, cancelling and other failures leave the loop.
  while (!open && alive.alive()) {
    std::optional<PasswordDialogResult> answer = *createNew ? co_await PasswordDialog::showCreate(*this, path)
                                                            : co_await PasswordDialog::showOpen(*this, path, message);
    if (!alive.alive()) co_return;
    if (!answer) {
      showWelcome();
      co_return;
    }
    if (*createNew) {
      try {
        open = co_await manager.createDatabase(path, answer->password, saveAsDefault);
      } catch (const std::exception& failure) {
        // The file the new database was to replace could not be removed.
        if (alive.alive()) showError(std::string("Cannot replace the existing file: ") + failure.what());
        co_return;
      }
    } else {
      open = co_await manager.openDatabase(path, answer->password, saveAsDefault);
    }
    if (!alive.alive()) co_return;
    if (open) {
      // Saved after the file has opened with it, so a mistyped password does not reach the
      // keyring.
      if (remember) {
        co_await keyring->savePassword(answer->password, path);
        if (!alive.alive()) co_return;
      }
      break;
    }
    if (*createNew || manager.error() != DatabaseError::wrongPassword) {
      // Asking again would name the wrong cause; the error view shows it
      // with Retry and the way back to the welcome screen.
      showError(failureText(manager));
      co_return;
    }
    message = kWrongPasswordMessage;
  }
  if (open) navigateToMain();
}

Task<void> StartupScreen::onWelcomePathChosen(std::string path, std::optional<bool> create) {
  LifetimeToken alive = lifetime_.token();
  // With the welcome flag and the error cleared, updateView shows the loading view while the path
  // is examined.
  welcomeShown_ = false;
  errorMessage_.reset();
  updateView();
  DatabaseManager& manager = container_.read(databaseManagerProvider);
  if (std::optional<std::string> problem = databasePathProblem(path)) {
    showError(std::move(*problem));
    co_return;
  }
  // handlePasswordRequired takes its path from the manager, so the choice must be handed over
  // before that call.
  manager.setPendingPath(path);

  // A plain file opens without a password; an encrypted one is refused
  // with wrongPassword and the loop below asks for its password.
  if (create != true && co_await fileExists(path)) {
    if (!alive.alive()) co_return;
    const bool open = co_await manager.openDatabase(path, std::nullopt, true);
    if (!alive.alive()) co_return;
    if (open) {
      navigateToMain();
      co_return;
    }
    if (manager.error() != DatabaseError::wrongPassword) {
      showError(failureText(manager));
      co_return;
    }
  }
  if (!alive.alive()) co_return;
  co_await handlePasswordRequired(manager, create);
}

void StartupScreen::navigateToMain() {
  // opened_ is never reset and comes first in updateView, so late calls cannot bring back another
  // view.
  if (opened_) return;
  opened_ = true;
  updateView();
}

Task<bool> StartupScreen::fileExists(std::string path) {
  co_return classifyDatabasePath(path) == DatabasePathKind::file;
}

void StartupScreen::showWelcome() {
  welcomeShown_ = true;
  updateView();
}

void StartupScreen::showError(std::string message) {
  errorMessage_ = std::move(message);
  welcomeShown_ = false;
  updateView();
}

void StartupScreen::showLoading() {
  errorMessage_.reset();
  welcomeShown_ = false;
  updateView();
}

// The flags have an order: opened, then welcome, then error, then loading. showError therefore
// clears welcomeShown_, or its message would stay behind the welcome screen.
void StartupScreen::updateView() {
  Gtk::Widget* wanted = nullptr;
  if (opened_) {
    if (!main_) main_ = std::make_unique<MainScreen>(container_);
    wanted = main_.get();
  } else if (welcomeShown_) {
    if (!welcome_) {
      welcome_ = std::make_unique<WelcomeScreen>(container_, [this](std::string path, std::optional<bool> create) {
        spawn(onWelcomePathChosen(std::move(path), create));
      });
    }
    wanted = welcome_.get();
  } else if (errorMessage_) {
    error_.setMessage(*errorMessage_);
    wanted = &error_;
  } else {
    wanted = &loading_;
  }
  // The view is already packed; for the error view the new message has been set above.
  if (wanted == shown_) return;
  // The views are owned by this object rather than managed by GTK, so removing one does not
  // destroy it.
  if (shown_ != nullptr) remove(*shown_);
  // Worked out before shown_ is overwritten below.
  const bool leavingWelcome = welcome_ && shown_ == welcome_.get();
  shown_ = wanted;
  pack_start(*wanted, Gtk::PACK_EXPAND_WIDGET);
  wanted->show();
  if (leavingWelcome) retireWelcome();
}

// The welcome screen's own callback can lead here, so destroying it now could pull it from under
// running code. The idle slot holds the last reference and releases it later; a shared pointer is
// used because the slot must be copyable. welcome_ is left null, so the next showWelcome builds a
// fresh one.
void StartupScreen::retireWelcome() {
  std::shared_ptr<WelcomeScreen> retired(std::move(welcome_));
  connectIdleOnce([retired] {});
}

}  // namespace qiv
