// The first screen of the root view: decides which database opens at start
// (the command-line path, else the last one, else the user's choice on the
// welcome screen), runs the password loop, and once a database is open
// shows the main screen in its own place for the rest of the process.
// Until then it shows a loading view, the welcome screen, or an error view
// when opening failed for a reason other than a password.
//
// Main loop only. One decision or password loop runs at a time: while one
// runs the screen shows the loading view or a modal dialog.
#pragma once

#include <gtkmm/box.h>

#include <memory>
#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "presentation/screens/startup_error_view.h"
#include "presentation/screens/startup_loading_view.h"

namespace qiv {

class DatabaseManager;
class MainScreen;
class ProviderContainer;
class WelcomeScreen;

class StartupScreen : public Gtk::Box {
 public:
  static constexpr const char* kBiometricFailedMessage = "Biometric check failed. Please enter password.";
  static constexpr const char* kSavedPasswordWrongMessage = "Saved password is incorrect. Please enter password.";
  static constexpr const char* kWrongPasswordMessage = "The password is wrong, or this is not a qiv database. Please try again.";

  // `container` outlives the screen. The start-up decision is scheduled for
  // the next main-loop turn, not run inside the construction.
  explicit StartupScreen(ProviderContainer& container);
  ~StartupScreen() override;

 private:
  // The start-up decision; run once after construction and again by Retry.
  [[nodiscard]] Task<void> initializeDatabase();
  // The password loop for the manager's current path. `createNew`: none
  // decides from the file (a missing or empty file is created).
  [[nodiscard]] Task<void> handlePasswordRequired(DatabaseManager& manager, std::optional<bool> createNew);
  // The welcome screen's callback.
  [[nodiscard]] Task<void> onWelcomePathChosen(std::string path, std::optional<bool> create);
  void navigateToMain();
  // True when a regular file of length above 0 stands at `path`; false
  // otherwise (a folder, a FIFO, ...), also when the file system fails.
  [[nodiscard]] static Task<bool> fileExists(std::string path);

  void showWelcome();
  void showError(std::string message);
  void showLoading();
  // Shows what the state asks for: main screen, welcome, error, loading.
  void updateView();
  // Drops the welcome screen after the current main-loop turn: its own
  // handlers may be running when a choice hides it.
  void retireWelcome();

  ProviderContainer& container_;
  bool opened_ = false;
  bool welcomeShown_ = false;
  std::optional<std::string> errorMessage_;

  StartupLoadingView loading_;
  StartupErrorView error_;
  std::unique_ptr<WelcomeScreen> welcome_;  // while the welcome choices show
  std::unique_ptr<MainScreen> main_;        // once opened
  Gtk::Widget* shown_ = nullptr;            // the child in place
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
