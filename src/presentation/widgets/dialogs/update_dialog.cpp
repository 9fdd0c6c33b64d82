/*
 * Takes an update from the check to the relaunch as a state machine: coroutines do the work and
 * store their results in fields, setStage records the step, and render rebuilds the text and
 * buttons from those fields. The buttons in turn spawn the next coroutine. A spawned coroutine can
 * outlive the dialog, so each takes a lifetime token at its start; check, install and open test it
 * after their awaits before they touch a member again. Service calls run on a local shared_ptr for
 * the same reason.
 */
#include "presentation/widgets/dialogs/update_dialog.h"

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "presentation/widgets/app_info.h"
#include "core/async/callback_operation.h"
#include "core/async/spawn.h"
#include "core/utils/format_bytes.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/shell_styles.h"
#include "qiv/engine/plugins/url_launcher.h"

namespace qiv {
namespace {

constexpr int kContentWidth = 440;
constexpr int kNotesMaxHeight = 260;

// The width request of one character keeps a long text from widening the dialog: the label takes
// the width its parent gives it and wraps there. The label is managed, so the container it is
// packed into owns it.
Gtk::Label& textLabel(const std::string& text, std::initializer_list<const char*> classes = {}) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_max_width_chars(1);
  label->set_hexpand(true);
  for (const char* name : classes) label->get_style_context()->add_class(name);
  return *label;
}

// Only https pages are handed to the browser: the address comes from the
// release data, which could name any scheme.
bool isHttps(const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

}  // namespace

// Builds the frame once; afterwards only the children of body_ and actions_ change. The check is
// spawned last because its first step renders into those boxes.
UpdateDialog::UpdateDialog(Dependencies dependencies)
    : Gtk::Dialog("Check for Update", true),
      dependencies_(std::move(dependencies)),
      content_(Gtk::ORIENTATION_VERTICAL, 16),
      body_(Gtk::ORIENTATION_VERTICAL, 12),
      actions_(Gtk::ORIENTATION_HORIZONTAL, 8) {
  ensureShellStyles();
  service_ = dependencies_.makeService ? dependencies_.makeService() : std::make_unique<UpdateService>();
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // The scroller grows with its content up to the maximum height below and scrolls beyond it.
  scroller->set_propagate_natural_height(true);
  scroller->set_max_content_height(480);
  scroller->add(body_);
  body_.set_size_request(kContentWidth, -1);
  content_.set_border_width(24);
  content_.pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  actions_.set_halign(Gtk::ALIGN_END);
  content_.pack_start(actions_, Gtk::PACK_SHRINK);
  get_content_area()->pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
  // The buttons live in actions_, which render empties and refills, so the dialog's own action
  // area stays unused.
  get_action_area()->hide();
  set_resizable(false);
  content_.show_all();
  spawn(check());
}

// Signals a running installation before closing the service. Its coroutine still holds the service
// through its own pointer while it unwinds.
UpdateDialog::~UpdateDialog() {
  cancelInstall();
  if (service_) service_->close();
}

// The dialog is a local of this coroutine and so lives until runDialog resumes. The dependencies
// not set here stay empty, which selects the defaults: the real service, the application's own
// version and a plain process exit.
Task<void> UpdateDialog::show(ProviderContainer& container, std::function<Task<bool>()> beforeRestart) {
  Dependencies dependencies;
  dependencies.beforeRestart = std::move(beforeRestart);
  dependencies.urls = container.read(urlLauncherProvider);
  UpdateDialog dialog(std::move(dependencies));
  co_await runDialog(dialog);
}

// Renders at once, so the fields a stage shows must be set before the call: the available stage
// dereferences release_, for example.
void UpdateDialog::setStage(UpdateStage stage) {
  stage_ = stage;
  render();
}

// Runs at opening and again on Retry. A release found earlier is kept while a new check runs, so
// if that one fails the page of the earlier release can still be opened.
Task<void> UpdateDialog::check() {
  LifetimeToken alive = lifetime_.token();
  error_.reset();
  setStage(UpdateStage::checking);
  std::string failure;
  try {
    std::string version = dependencies_.runningVersion ? co_await dependencies_.runningVersion()
                                                       : co_await loadAppVersion();
    // The dialog may have been closed while the version was loading, and service_ is a member, so
    // the test comes before it is read.
    if (!alive.alive()) co_return;
    std::shared_ptr<UpdateService> service = service_;
    ReleaseInfo latest = co_await service->fetchLatest();
    if (!alive.alive()) co_return;
    currentVersion_ = version;
    release_ = latest;
    setStage(latest.isNewerThan(version) ? UpdateStage::available : UpdateStage::upToDate);
    co_return;
  } catch (const UpdateException& error) {
    failure = error.what();
  } catch (const std::exception& error) {
    // Not ours to word: shown as the generic failure with its text.
    failure = std::string("Update check failed: ") + error.what();
  }
  // The failure path needs the test as well: the exception may arrive after the dialog has gone.
  if (!alive.alive()) co_return;
  error_ = failure;
  setStage(UpdateStage::failed);
}

Task<void> UpdateDialog::install() {
  LifetimeToken alive = lifetime_.token();
  if (!release_) co_return;
  // Held both here and in cancelSignal_: the member lets the Cancel button and the destructor
  // reach it, the local copy keeps it alive and identifies this run afterwards.
  auto mine = std::make_shared<CancelSource>();
  cancelSignal_ = mine;
  // Clears the progress of an earlier attempt before the first render of this one; until a total
  // is reported the bar only pulses.
  received_ = 0;
  total_.reset();
  setStage(UpdateStage::installing);
  std::optional<std::string> failure;
  bool cancelled = false;
  try {
    std::shared_ptr<UpdateService> service = service_;
    co_await service->installAppImage(*release_, mine->token(),
                                       [this, alive](std::int64_t received, std::optional<std::int64_t> total) {
                                         // The callback carries its own token, since a report may
                                         // come after the dialog has gone. Each report that passes
                                         // rebuilds the whole body.
                                         if (!alive.alive()) return;
                                         received_ = received;
                                         total_ = total;
                                         render();
                                       });
  } catch (const UpdateCancelled&) {
    cancelled = true;
  } catch (const OperationCancelled&) {
    cancelled = true;
  } catch (const UpdateException& error) {
    failure = error.what();
  } catch (const std::exception& error) {
    failure = std::string("Update failed: ") + error.what();
  }
  if (!alive.alive()) co_return;
  // Drops the source only if it is still this run's, so that one set by another installation is
  // kept.
  if (cancelSignal_ == mine) cancelSignal_.reset();
  // Cancelling is not a failure: it leads back to the offer, where the installation can be started
  // again.
  if (cancelled) {
    setStage(UpdateStage::available);
  } else if (failure) {
    error_ = failure;
    setStage(UpdateStage::failed);
  } else {
    setStage(UpdateStage::installed);
  }
}

// Only sends the signal; the stage changes when install has unwound. Without an installation, or
// when already cancelled, nothing happens.
void UpdateDialog::cancelInstall() {
  if (cancelSignal_ && !cancelSignal_->isCancelled()) cancelSignal_->cancel();
}

// The application gets its say first: if beforeRestart answers false, or the dialog is closed
// during the wait, no relaunch is scheduled and the process goes on.
Task<void> UpdateDialog::restart() {
  LifetimeToken alive = lifetime_.token();
  bool mayEnd = dependencies_.beforeRestart ? co_await dependencies_.beforeRestart() : true;
  if (!mayEnd || !alive.alive()) co_return;
  std::shared_ptr<UpdateService> service = service_;
  co_await service->scheduleRelaunch();
  if (dependencies_.endProcess) {
    dependencies_.endProcess();
  } else {
    // _exit runs no exit handlers or static destructors and does not flush the C streams, so
    // buffered output would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
}

// Takes the address by value, because the coroutine may still need it after the caller's string is
// gone.
Task<void> UpdateDialog::open(std::string url) {
  LifetimeToken alive = lifetime_.token();
  bool opened = false;
  // Without a launcher, or with an address that is not https, nothing is launched and the attempt
  // counts as failed.
  if (dependencies_.urls && isHttps(url)) {
    std::shared_ptr<engine::UrlLauncher> urls = dependencies_.urls;
    // Turns the launcher's callback into an awaited result: the coroutine resumes with the value
    // passed to `done`.
    opened = co_await callbackOperation<bool>([&](auto done) { urls->launch(url, std::move(done)); });
  }
  if (opened || !alive.alive()) co_return;
  error_ = "Could not open " + url;
  // Success leaves the stage as it was. After a failure, Retry runs the update check again, not
  // the opening.
  setStage(UpdateStage::failed);
}

void UpdateDialog::openReleasePage() {
  if (release_) spawn(open(release_->pageUrl));
}

// Falls back to the release page when the release has no asset that assetFor accepts.
void UpdateDialog::openDownload() {
  if (!release_) return;
  std::optional<ReleaseAsset> asset = release_->assetFor();
  spawn(open(asset ? asset->downloadUrl : release_->pageUrl));
}

// Needs both a running AppImage to replace and an asset to replace it with; otherwise render
// offers the browser instead.
bool UpdateDialog::canInstallInPlace() const {
  return service_->appImagePath().has_value() && release_ && release_->assetFor().has_value();
}

Gtk::Button& UpdateDialog::addAction(const std::string& label, bool filled, std::function<void()> run) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  if (filled) button->get_style_context()->add_class("suggested-action");
  button->signal_clicked().connect(std::move(run));
  actions_.pack_start(*button, Gtk::PACK_SHRINK);
  return *button;
}

// Removes the old children first; they are managed, so removal from their box also ends them.
// get_children returns a separate list, which makes removing during the loop possible.
void UpdateDialog::render() {
  for (Gtk::Widget* child : body_.get_children()) body_.remove(*child);
  for (Gtk::Widget* child : actions_.get_children()) actions_.remove(*child);
  auto close = [this] { response(Gtk::RESPONSE_CLOSE); };
  const std::string tag = release_ ? release_->tag : "";
  switch (stage_) {
    case UpdateStage::checking: {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->start();
      row->pack_start(*spinner, Gtk::PACK_SHRINK);
      row->pack_start(textLabel("Checking for a new version..."), Gtk::PACK_EXPAND_WIDGET);
      body_.pack_start(*row, Gtk::PACK_SHRINK);
      addAction("Cancel", false, close);
      break;
    }
    case UpdateStage::failed:
      body_.pack_start(textLabel(error_.value_or("Update check failed"), {"qiv-error-symbol"}), Gtk::PACK_SHRINK);
      addAction("Close", false, close);
      if (release_) addAction("Open Release Page", false, [this] { openReleasePage(); });
      addAction("Retry", true, [this] { spawn(check()); });
      break;
    case UpdateStage::upToDate:
      body_.pack_start(textLabel("Qiv " + currentVersion_ + " is the latest version."), Gtk::PACK_SHRINK);
      addAction("OK", true, close);
      break;
    case UpdateStage::available: {
      body_.pack_start(textLabel("Qiv " + tag + " is available (you have " + currentVersion_ + ").", {"qiv-title-medium"}),
                       Gtk::PACK_SHRINK);
      if (!release_->notes.empty()) {
        auto* notes = Gtk::make_managed<Gtk::ScrolledWindow>();
        notes->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
        notes->set_propagate_natural_height(true);
        notes->set_max_content_height(kNotesMaxHeight);
        notes->set_shadow_type(Gtk::SHADOW_IN);
        Gtk::Label& text = textLabel(release_->notes, {"qiv-body-small"});
        text.set_selectable(true);
        text.set_margin_start(8);
        text.set_margin_end(8);
        text.set_margin_top(8);
        text.set_margin_bottom(8);
        notes->add(text);
        body_.pack_start(*notes, Gtk::PACK_SHRINK);
      }
      addAction("Later", false, close);
      if (canInstallInPlace()) {
        addAction("Open Release Page", false, [this] { openReleasePage(); });
        addAction("Install", true, [this] { spawn(install()); });
      } else {
        // openDownload makes the same choice by assetFor, so the label names what the click will
        // open.
        addAction(release_->assetFor() ? "Download" : "Open Release Page", true, [this] { openDownload(); });
      }
      break;
    }
    case UpdateStage::installing: {
      body_.pack_start(textLabel("Downloading Qiv " + tag + "..."), Gtk::PACK_SHRINK);
      auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
      // A missing or zero total gives no fraction to compute.
      if (total_ && *total_ > 0) {
        // 30 of 120 bytes gives 0.25; 130 of 120 is held at 1.0, the bar's upper limit.
        bar->set_fraction(std::min(1.0, static_cast<double>(received_) / static_cast<double>(*total_)));
      } else {
        bar->pulse();
      }
      body_.pack_start(*bar, Gtk::PACK_SHRINK);
      std::string sizes = formatBytes(received_);
      if (total_) sizes += " of " + formatBytes(*total_);
      body_.pack_start(textLabel(sizes, {"qiv-body-small"}), Gtk::PACK_SHRINK);
      addAction("Cancel", false, [this] { cancelInstall(); });
      break;
    }
    case UpdateStage::installed:
      body_.pack_start(textLabel("Qiv " + tag + " is installed. Restart to start using it."), Gtk::PACK_SHRINK);
      addAction("Later", false, close);
      addAction("Restart Now", true, [this] { spawn(restart()); });
      break;
  }
  // New widgets start hidden, so every rebuild has to show them again.
  body_.show_all();
  actions_.show_all();
}

}  // namespace qiv
