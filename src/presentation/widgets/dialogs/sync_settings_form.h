// The Sync page of the preferences: the enable switch, the identity (user
// and device name), the relay server's address and account password, the
// schedule, what the relay stores for the account, and peer-to-peer notes.
// Every value goes to the settings as soon as it is committed; the page
// also hosts the relay account actions (test connection, register, usage,
// compaction, device identity reset).
//
// Main loop only. Managed by the dialog's tab; must not outlive `container`.
// Actions that finish after the page has gone drop their results.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_config.h"
#include "presentation/providers/app_settings.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/relay_account_providers.h"
#include "presentation/widgets/classic/classic_form.h"
#include "presentation/widgets/classic/classic_metrics.h"

namespace qiv {

class SettingsNotifier;

// The page's own state beside its five text fields.
struct SyncSettingsFormState {
  bool enabled = false;
  bool syncOnExit = true;
  bool syncOnStart = true;

  bool testing = false;
  bool registering = false;
  std::optional<std::string> accountStatus;

  std::optional<RelayUsage> usage;
  std::optional<LocalPacketStorage> localStorage;
  bool usageLoading = false;
  std::optional<std::string> usageError;

  bool compacting = false;
  std::optional<std::string> compactionStep;
  std::optional<std::string> compactionMessage;
  bool compactionError = false;

  bool resetting = false;
  std::optional<std::string> resetMessage;
  bool resetError = false;
};

// The message a finished compaction leaves on the page.
std::string describeCompaction(const CompactionResult& result);

class SyncSettingsForm : public Gtk::Box {
 public:
  SyncSettingsForm(ProviderContainer& container, const ClassicMetrics& metrics);
  ~SyncSettingsForm() override;

  // Stores the five text fields, trimmed, one after the other; resumes
  // when all are stored.
  [[nodiscard]] Task<void> commit();
  void setSyncEnabled(bool value);
  // The interval arrows: +5 / -5 within 0..1440, then commit.
  void stepAutoSync(std::int64_t delta);

  void testConnection();
  void registerAccount();
  void refreshUsage();
  void compactRelay();
  void resetDeviceIdentity();

  // For tests.
  const SyncSettingsFormState& stateForTesting() const { return state_; }
  ClassicTextField& serverUrlField() { return *serverUrl_; }
  ClassicTextField& usernameField() { return *username_; }
  ClassicTextField& passwordField() { return *password_; }
  ClassicTextField& deviceNameField() { return *deviceName_; }
  ClassicSpinBox& intervalBox() { return *interval_; }
  ClassicCheckbox& enableBox() { return *enable_; }
  ClassicCheckbox& onStartBox() { return *onStart_; }
  ClassicCheckbox& onExitBox() { return *onExit_; }
  Gtk::Button& testButton() { return test_.button; }
  Gtk::Button& registerButton() { return register_.button; }
  // The visible texts of the Identity, Schedule and Server storage groups
  // and the account status line, one line each.
  std::string identityTextForTesting() const;
  std::string scheduleTextForTesting() const;
  std::string storageTextForTesting() const;
  std::string accountStatusForTesting() const;
  // The storage group's button labelled `label`; null when not shown.
  Gtk::Button* storageButtonForTesting(const std::string& label);

 private:
  // A button that shows a small spinner instead of its text while busy.
  struct BusyButton {
    explicit BusyButton(const std::string& text);
    void setBusy(bool busy);
    Gtk::Button button;
    Gtk::Box content{Gtk::ORIENTATION_HORIZONTAL};
    Gtk::Label label;
    Gtk::Spinner spinner;
  };

  void refresh();
  void buildRelayStorage(bool configured);
  Gtk::Widget& usageBlock(const RelayUsage& usage);
  void watchFocus(Gtk::Entry& entry);
  void setOnStart(bool value);
  void setOnExit(bool value);
  std::shared_ptr<RelayAccountService> relayService();
  [[nodiscard]] Task<bool> confirm(std::string title, std::string text, std::string yes);

  ProviderContainer& container_;
  SettingsNotifier& notifier_;
  ClassicMetrics metrics_;
  SyncSettingsFormState state_;

  // The boxes first: they go after the widgets of the page they hold.
  Gtk::Box identityRows_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box scheduleRows_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box storage_{Gtk::ORIENTATION_VERTICAL, 8};
  ClassicCheckbox* enable_ = nullptr;
  Gtk::Label identityWarning_;
  ClassicTextField* username_ = nullptr;
  ClassicTextField* deviceName_ = nullptr;
  ClassicTextField* serverUrl_ = nullptr;
  ClassicTextField* password_ = nullptr;
  BusyButton test_{"Test Connection"};
  BusyButton register_{"Register"};
  Gtk::Label accountStatus_;
  Gtk::Label scheduleHint_;
  ClassicSpinBox* interval_ = nullptr;
  ClassicCheckbox* onStart_ = nullptr;
  ClassicCheckbox* onExit_ = nullptr;
  BusyButton refresh_{"Refresh"};
  BusyButton compact_{"Compact data on server"};
  BusyButton reset_{"Reset device identity"};

  sigc::connection configChanged_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
