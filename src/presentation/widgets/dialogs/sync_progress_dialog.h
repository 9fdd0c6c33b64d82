// The progress of the relay sync runs: four stage lines with their states
// while a run goes, then its outcome (the error of a failed run, what was
// pushed and applied, the values that lost last-writer-wins, the packets
// that could not be read). It runs nothing by itself and keeps no state: it
// redraws from the shared progress report at each change, so timer and exit
// runs show in an open dialog too. Closing it never stops a run.
//
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/utils/instant.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/classic/classic_metrics.h"
#include "presentation/widgets/dialogs/compact_dialog_bar.h"
#include "presentation/widgets/dialogs/sync_progress_feed.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

// The dialog's title for `report`.
std::string syncProgressTitle(const SyncProgressReport& report);
// "Retry", "Sync Now", or none (running, or after a successful run).
std::optional<std::string> syncRunButtonLabel(const SyncProgressReport& report);
// How far the local value was ahead of the incoming one.
std::string syncSkewText(std::chrono::microseconds localAheadBy);
// `time` in local time as "yyyy-MM-dd HH:mm:ss".
std::string syncLocalStamp(Instant time);
// The rows a list shows (the first 200) and its hint for the rest, or none.
constexpr std::size_t kSyncListCap = 200;
std::optional<std::string> syncCappedHint(std::size_t items);

class SyncProgressDialog : public Gtk::Dialog {
 public:
  // How long a start-up run's dialog stays after success, for the result to be seen.
  static constexpr std::chrono::milliseconds kAutoCloseDelay{1200};

  // With `autoCloseOnSuccess`, a run that ends in success closes the
  // dialog `autoCloseDelay` after its end.
  SyncProgressDialog(ProviderContainer& container, bool compact, bool autoCloseOnSuccess,
                     std::chrono::milliseconds autoCloseDelay = kAutoCloseDelay);
  ~SyncProgressDialog() override;

  // For tests: the visible texts of the body, one a line.
  std::string bodyTextForTesting() const;
  // The visible buttons, left to right: their labels (or tooltips).
  std::string buttonsForTesting() const;
  // The visible button labelled (or with the tooltip) `label`; null when none.
  Gtk::Button* buttonForTesting(const std::string& label);

 protected:
  // Ctrl+Q runs the exit as from the main window: the dialog is modal, so
  // the window's own shortcut cannot hear it while the dialog shows.
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  void reportChanged();
  void scheduleRedraw();
  void redraw();
  void redrawButtons(const SyncProgressReport& report);
  void redrawBody(const SyncProgressReport& report);
  Gtk::Widget& stageRow(const SyncProgressReport& report, SyncStage stage);
  Gtk::Widget& group(const std::string& title, Gtk::Widget& content);
  bool isTopmost() const;
  void run();
  void showLog();

  ProviderContainer& container_;
  std::shared_ptr<SyncProgressFeed> feed_;
  ClassicMetrics metrics_;
  bool compact_;
  bool autoClose_;
  std::chrono::milliseconds autoCloseDelay_;
  bool wasRunning_ = false;

  Gtk::ScrolledWindow scroller_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 12};
  // Buttons, kept for the dialog's life and shown as the report asks.
  Gtk::Button log_{"Show Full Log"}, run_, cancel_{"Cancel"}, close_{"Close"};
  // The compact form's top bar; packed only in that form.
  CompactDialogBar bar_{*this, "", "", Gtk::RESPONSE_CLOSE};
  Gtk::Button barLog_;

  ScopedConnection changed_, redrawIdle_, autoCloseTimer_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

// Opens the progress dialog over `context`'s window and returns at once.
// With one already open, brings that one forward instead.
using SyncProgressOpener = std::function<void(ViewContext context, ProviderContainer& container, bool autoCloseOnSuccess)>;

// The opener the shell calls ("Sync Now", sync on start); by default it
// opens nothing.
extern const Provider<SyncProgressOpener> syncProgressDialogProvider;
// The real dialog, as app_main wires it; a start-up run's dialog closes
// `autoCloseDelay` after the run's success.
SyncProgressOpener syncProgressDialogOpener(
    std::chrono::milliseconds autoCloseDelay = SyncProgressDialog::kAutoCloseDelay);

}  // namespace qiv
