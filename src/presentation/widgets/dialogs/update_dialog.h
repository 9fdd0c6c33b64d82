// "Check for Update": checks at once for a newer release, shows its notes,
// installs its AppImage in place and offers to restart into it, or opens
// its download or page in the browser. Modal; Escape and a click outside
// close it, which also stops a running download.
//
// Main loop only. The dialog owns its UpdateService and closes it when it
// goes.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/dialog.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/services/update/update_service.h"

namespace qiv {

class ProviderContainer;
namespace engine {
class UrlLauncher;
}

enum class UpdateStage { checking, failed, upToDate, available, installing, installed };

class UpdateDialog : public Gtk::Dialog {
 public:
  struct Dependencies {
    // Awaited before a restart: true when the application may end now.
    std::function<Task<bool>()> beforeRestart;
    // Opens URLs; none: every open fails.
    std::shared_ptr<engine::UrlLauncher> urls;
    // Makes the dialog's service (the real one when absent).
    std::function<std::unique_ptr<UpdateService>()> makeService;
    // The running version (appVersion when absent).
    std::function<Task<std::string>()> runningVersion;
    // Ends the process after the relaunch is scheduled (exit status 0 when
    // absent).
    std::function<void()> endProcess;
  };

  // Creates the service and starts the check.
  explicit UpdateDialog(Dependencies dependencies);
  ~UpdateDialog() override;

  // Opens the dialog over the application window and resumes when it is
  // closed. The URLs go to the container's urlLauncherProvider.
  [[nodiscard]] static Task<void> show(ProviderContainer& container, std::function<Task<bool>()> beforeRestart);

  UpdateStage stage() const { return stage_; }
  const std::optional<ReleaseInfo>& release() const { return release_; }

 private:
  [[nodiscard]] Task<void> check();
  [[nodiscard]] Task<void> install();
  void cancelInstall();
  [[nodiscard]] Task<void> restart();
  [[nodiscard]] Task<void> open(std::string url);
  void openReleasePage();
  void openDownload();
  bool canInstallInPlace() const;
  void render();
  Gtk::Button& addAction(const std::string& label, bool filled, std::function<void()> run);
  void setStage(UpdateStage stage);

  Dependencies dependencies_;
  // Shared with the running check or installation, so that it outlives
  // the dialog until that has unwound.
  std::shared_ptr<UpdateService> service_;
  UpdateStage stage_ = UpdateStage::checking;
  std::string currentVersion_;
  std::optional<ReleaseInfo> release_;
  std::optional<std::string> error_;
  std::int64_t received_ = 0;
  std::optional<std::int64_t> total_;
  std::shared_ptr<CancelSource> cancelSignal_;  // while an installation runs
  Gtk::Box content_;
  Gtk::Box body_;
  Gtk::Box actions_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
