/*
 * Builds the sync page of the settings, stores what is entered there, and runs the server actions:
 * connection test, registration, usage, compaction and identity reset. Handlers change state_ and
 * then call refresh(), which redraws the widgets from state_ and the current sync config. Text
 * fields are the exception: the constructor fills them, and commit() or an action reads them back.
 * The server actions are coroutines that carry a lifetime token and check it after a wait before
 * touching the form, since the form can be destroyed while they are suspended.
 */
#include "presentation/widgets/dialogs/sync_settings_form.h"
#include "presentation/widgets/label_texts.h"
#include "presentation/widgets/shown_by_state.h"
#include "core/utils/count_text.h"

#include <atkmm/object.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/image.h>
#include <gtkmm/messagedialog.h>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <limits>

#include "core/async/spawn.h"
#include "core/utils/format_bytes.h"
#include "core/utils/uuid.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/sync_engine_providers.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/preferences/settings_page_providers.h"
#include "presentation/widgets/widget_styles.h"

namespace qiv {

namespace {

// In minutes, so one day. It bounds the arrows only: commit() stores a typed interval without this
// limit.
constexpr std::int64_t kMaxSteppedInterval = 1440;

// The class names must match those that refresh() and usageBlock() put on their labels.
constexpr const char* kCss = R"(
.qiv-sync-settings-success { color: #2e7d32; }
.qiv-sync-settings-bold { font-weight: 600; }
)";

void installStyles() { installScreenStyles(kCss); }

// For "  ab " the first kept position is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
// Blank text has no such position and returns early; otherwise npos would reach substr, which
// throws.
std::string trimmed(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r\n\v\f") - start + 1);
}

// The interval field as a number: 0 when it is empty or no number that fits.
std::int64_t intervalOf(const std::string& text) {
  const std::string digits = trimmed(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit without reporting an error, so the
  // comparison with the end is what turns "15 min" into 0 instead of 15. Empty text and a number
  // too large for 64 bits do report an error.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::string hostName() {
  const char* name = g_get_host_name();
  return name ? name : "";
}

// Adding a class twice or removing an absent one changes nothing in GTK, so refresh() can call
// this at each redraw without knowing the earlier state.
void setClass(Gtk::Widget& widget, const char* name, bool on) {
  if (on) {
    widget.get_style_context()->add_class(name);
  } else {
    widget.get_style_context()->remove_class(name);
  }
}

// A label's natural width is that of its whole text, which would widen the window. A maximum of
// one character makes that width tiny, and the expand flag then lets the label take the width its
// parent has and wrap within it.
Gtk::Label& wrapping(Gtk::Label& label) {
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_max_width_chars(1);
  label.set_hexpand(true);
  return label;
}

Gtk::Label& hint(Gtk::Label& label) {
  label.get_style_context()->add_class("qiv-classic-hint");
  return wrapping(label);
}

// The label is managed: the container it is packed into owns it and deletes it, so a caller has to
// pack what it gets.
Gtk::Label* text(const std::string& content, bool error = false) {
  auto* label = Gtk::make_managed<Gtk::Label>(content);
  wrapping(*label);
  if (error) label->get_style_context()->add_class("error");
  return label;
}

ClassicField::Options field(std::string label, std::optional<std::string> note = std::nullopt) {
  ClassicField::Options options;
  options.label = std::move(label);
  options.note = std::move(note);
  options.expand = true;
  return options;
}

constexpr const char* kNotConfigured = "Sync is not configured on this device.";

// The packet numbers of the old identity are given up for good: a Cancel of
// the preferences must not bring that id back, so the dialog's saved
// settings take the new one too.
Task<void> storeResetDeviceId(ProviderContainer& container, std::string id) {
  // The id is copied here and moved only in the last statement; the other way round, this would
  // store a moved-from string. The kept settings are also updated before the write is awaited, so
  // a Cancel during that wait already finds the new id.
  AppSettingsChanges keep;
  keep.syncDeviceId = id;
  container.read(preferencesKeepOnCancelProvider)(keep);
  co_await container.read(settingsProvider).setSyncDeviceId(std::move(id));
}

}  // namespace

// The order of the checks matters. A failure is reported before any figure is looked at, and a
// successful result with snapshot counter 0 counts as nothing done. After that, a packet count of
// at least 1 decides the server's sentence, and relaySupported only chooses between the two texts
// for a count of 0.
std::string describeCompaction(const CompactionResult& result) {
  if (!result.success) return result.error.value_or("Compaction failed.");
  if (result.snapshotCounter == 0) return "Nothing to compact yet.";
  std::string text;
  if (result.relayPackets >= 1) {
    text = "Freed " + formatBytes(result.relayBytes) + " on the server (" +
           countText(result.relayPackets, "packet", "packets") + ")";
  } else if (result.relaySupported) {
    text = "Snapshot uploaded; the server had nothing left to drop";
  } else {
    text = "Snapshot uploaded, but this server does not support compaction yet, so it kept its copies";
  }
  // The text so far has no closing full stop: the device part and the final sentence each begin
  // with one. With 0 local packets the device part is left out and the sentences still join
  // correctly.
  if (result.localPackets >= 1) {
    text += ". This device freed " + formatBytes(result.localBytes) + " (" +
            countText(result.localPackets, "packet", "packets") + ")";
  }
  return text + ". The snapshot itself is " + formatBytes(result.snapshotBytes) + ".";
}

SyncSettingsForm::BusyButton::BusyButton(const std::string& text) : label(text) {
  content.pack_start(label, Gtk::PACK_EXPAND_WIDGET);
  content.pack_start(spinner, Gtk::PACK_EXPAND_WIDGET);
  button.add(content);
  // The label sits in a box beside the spinner, where a screen reader does
  // not look for the button's name.
  button.get_accessible()->set_name(text);
  content.show();
  label.show();
  spinner.set_size_request(14, 14);
  // Keeps a show_all() on the page, such as the one that ends buildRelayStorage(), from revealing
  // the spinner of an idle button. setBusy() decides when it shows.
  spinner.set_no_show_all(true);
}

// Swaps the label and the spinner, and stops the spinner when it is hidden so that it does not go
// on animating. It does not touch the button's sensitivity; the caller sets that separately.
void SyncSettingsForm::BusyButton::setBusy(bool busy) {
  showWhen(label, !busy);
  showWhen(spinner, busy);
  if (busy) {
    spinner.start();
  } else {
    spinner.stop();
  }
}

// Copies the saved switches into state_, packs the groups from top to bottom, and leaves check box
// values, sensitivity and conditional lines to the refresh() at the end. The text fields are
// filled here and not by refresh(), so a redraw cannot overwrite something half typed.
SyncSettingsForm::SyncSettingsForm(ProviderContainer& container, const ClassicMetrics& metrics)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16),
      container_(container),
      notifier_(container.read(settingsProvider)),
      metrics_(metrics) {
  installStyles();
  // settings() is dereferenced at once, so the notifier must already hold settings when the form
  // is built.
  const AppSettings& settings = *notifier_.settings();
  state_.enabled = settings.syncEnabled;
  state_.syncOnExit = settings.syncOnExit;
  state_.syncOnStart = settings.syncOnStart;

  auto rows = [] { return Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8); };
  auto group = [this](const std::string& title, Gtk::Box& box) {
    box.set_border_width(8);
    pack_start(*Gtk::make_managed<ClassicGroupBox>(title, box), Gtk::PACK_SHRINK);
  };
  // Gives the text fields the same two triggers for commit(): the end of editing, and the focus
  // moving elsewhere in the window. The accessible name is set on the entry itself because the
  // visible label is a separate widget.
  auto textField = [this](const char* name, ClassicTextField::Options options) {
    options.onEditingComplete = [this] { spawn(commit()); };
    auto* entry = Gtk::make_managed<ClassicTextField>(metrics_, std::move(options));
    entry->get_accessible()->set_name(name);
    entry->set_hexpand(true);
    watchFocus(*entry);
    return entry;
  };

  // Synchronization
  Gtk::Box* synchronization = rows();
  enable_ = Gtk::make_managed<ClassicCheckbox>(metrics_, "Enable sync", "Keep this database in sync with a server",
                                               [this](bool on) { setSyncEnabled(on); });
  synchronization->pack_start(*enable_, Gtk::PACK_SHRINK);
  group("Synchronization", *synchronization);

  // Identity
  identityWarning_.set_text(
      "Enter a user name to start syncing. Nothing syncs without one \u2014 with or without a server.");
  wrapping(identityWarning_).get_style_context()->add_class("error");
  // Keeps the show_all() at the end of the constructor from revealing this line; refresh() shows
  // it when it applies. The account status and the schedule hint are set up the same way.
  identityWarning_.set_no_show_all(true);
  identityRows_.pack_start(identityWarning_, Gtk::PACK_SHRINK);
  username_ = textField("User name", {});
  username_->set_text(settings.syncUsername.value_or(""));
  identityRows_.pack_start(
      *Gtk::make_managed<ClassicField>(
          metrics_,
          field("User name",
                "The same on every device of yours. Together with the database password it derives the encryption "
                "keys, so devices only sync when both match."),
          *username_),
      Gtk::PACK_SHRINK);
  deviceName_ = textField("Device name", {});
  // The host name is offered only when no device name is stored. It is just text in the field
  // until a commit() stores it.
  deviceName_->set_text(settings.syncDeviceName ? *settings.syncDeviceName : hostName());
  identityRows_.pack_start(
      *Gtk::make_managed<ClassicField>(metrics_, field("Device name", "How this device introduces itself to nearby devices"),
                                       *deviceName_),
      Gtk::PACK_SHRINK);
  group("Identity", identityRows_);

  // Sync server (optional)
  Gtk::Box* server = rows();
  server->pack_start(hint(*Gtk::make_managed<Gtk::Label>(
                         "Leave empty to sync only with nearby devices on the same network. A server additionally lets "
                         "devices sync when they are apart; it stores encrypted data it cannot read.")),
                     Gtk::PACK_SHRINK);
  ClassicTextField::Options urlOptions;
  urlOptions.hint = "https://sync.example.com";
  serverUrl_ = textField("Server URL", urlOptions);
  serverUrl_->set_text(settings.syncServerUrl.value_or(""));
  server->pack_start(*Gtk::make_managed<ClassicField>(metrics_, field("Server URL"), *serverUrl_), Gtk::PACK_SHRINK);
  ClassicTextField::Options passwordOptions;
  passwordOptions.obscure = true;
  password_ = textField("Password", passwordOptions);
  password_->set_text(settings.syncPassword.value_or(""));
  server->pack_start(
      *Gtk::make_managed<ClassicField>(
          metrics_,
          field("Password",
                "Your account password on the server. Not the database password, and never used as an encryption "
                "key."),
          *password_),
      Gtk::PACK_SHRINK);
  auto* accountColumn = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  auto* accountButtons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  test_.button.signal_clicked().connect([this] { testConnection(); });
  register_.button.signal_clicked().connect([this] { registerAccount(); });
  accountButtons->pack_start(test_.button, Gtk::PACK_SHRINK);
  accountButtons->pack_start(register_.button, Gtk::PACK_SHRINK);
  accountColumn->pack_start(*accountButtons, Gtk::PACK_SHRINK);
  wrapping(accountStatus_).set_no_show_all(true);
  accountColumn->pack_start(accountStatus_, Gtk::PACK_SHRINK);
  server->pack_start(*Gtk::make_managed<ClassicFieldIndent>(metrics_, *accountColumn), Gtk::PACK_SHRINK);
  group("Sync server (optional)", *server);

  // Schedule
  scheduleHint_.set_text(
      "Scheduled sync needs a server. Devices on the same network sync when you ask them to, from Tools \u2192 Sync "
      "P2P...");
  hint(scheduleHint_).set_no_show_all(true);
  scheduleRows_.pack_start(scheduleHint_, Gtk::PACK_SHRINK);
  ClassicSpinBox::Options intervalOptions;
  intervalOptions.editable = true;
  intervalOptions.unit = "min";
  intervalOptions.width = 104;
  // The arrows go through stepAutoSync(), which also commits. A typed value is stored when it is
  // submitted, or earlier if another field commits, because commit() writes the interval along
  // with the rest.
  intervalOptions.onUp = [this] { stepAutoSync(5); };
  intervalOptions.onDown = [this] { stepAutoSync(-5); };
  intervalOptions.onSubmitted = [this](const std::string&) { spawn(commit()); };
  interval_ = Gtk::make_managed<ClassicSpinBox>(metrics_, intervalOptions);
  interval_->setText(std::to_string(settings.syncAutoInterval));
  interval_->field()->get_accessible()->set_name("Auto-sync every");
  ClassicField::Options intervalField;
  intervalField.label = "Auto-sync every";
  intervalField.note = "0 = manual sync only";
  scheduleRows_.pack_start(*Gtk::make_managed<ClassicField>(metrics_, intervalField, *interval_), Gtk::PACK_SHRINK);
  onStart_ = Gtk::make_managed<ClassicCheckbox>(metrics_, "Autosync on start", "Sync when the app opens the database",
                                                [this](bool on) { setOnStart(on); });
  onExit_ = Gtk::make_managed<ClassicCheckbox>(metrics_, "Ask to sync on exit",
                                               "Prompt to sync pending changes before the app closes",
                                               [this](bool on) { setOnExit(on); });
  scheduleRows_.pack_start(*onStart_, Gtk::PACK_SHRINK);
  scheduleRows_.pack_start(*onExit_, Gtk::PACK_SHRINK);
  group("Schedule", scheduleRows_);

  // Server storage
  refresh_.button.signal_clicked().connect([this] { refreshUsage(); });
  // The storage buttons are connected once, here. buildRelayStorage() moves the same buttons into
  // a new row at each redraw, so connecting them there would add another handler each time and one
  // click would run the action repeatedly.
  compact_.button.signal_clicked().connect([this] { compactRelay(); });
  reset_.button.signal_clicked().connect([this] { resetDeviceIdentity(); });
  group("Server storage", storage_);

  // Peer-to-peer
  Gtk::Box* peer = rows();
  peer->pack_start(*text("Devices on the same network that share your user name and database password can sync "
                         "directly \u2014 no server needed. Open Tools \u2192 Sync P2P... on each of them: they find "
                         "each other and sync while that window is open, and are not discoverable otherwise."),
                   Gtk::PACK_SHRINK);
  group("Peer-to-peer", *peer);

  // Listening starts after the widgets exist, because refresh() uses their pointers. It is what
  // makes the page follow a stored change, for example by enabling the schedule once the config
  // has a server.
  configChanged_ = container_.listen(syncConfigProvider, sigc::mem_fun(*this, &SyncSettingsForm::refresh));
  // The order matters: show_all() makes the page visible as a whole, and refresh() then decides
  // which conditional parts remain so.
  show_all();
  refresh();
}

// Cut off before the members are destroyed, so that a config change cannot call refresh() on a
// form that is half gone.
SyncSettingsForm::~SyncSettingsForm() { configChanged_.disconnect(); }

void SyncSettingsForm::watchFocus(Gtk::Entry& entry) {
  entry.signal_focus_out_event().connect(
      [this, &entry](GdkEventFocus*) {
        // The window losing the keyboard keeps the field focused: only a
        // move of the focus inside the window commits.
        if (!entry.is_focus()) spawn(commit());
        // Passes the event on: the entry's own handling of a lost focus, such as hiding the
        // cursor, must still run.
        return false;
      },
      false);
}

// Only draws and stores nothing, so handlers can call it after any change of state_. The switches
// come from state_, which holds a new value while its write is still under way. Whether identity
// and server count as configured comes from the config, and so from what is stored, not from what
// is typed.
void SyncSettingsForm::refresh() {
  const SyncConfig& config = container_.read(syncConfigProvider);
  const bool on = state_.enabled;
  const bool relay = config.isRelayConfigured();

  enable_->setValue(on);
  showWhen(identityWarning_, on && !config.isIdentityConfigured());
  for (ClassicTextField* entry : {username_, deviceName_, serverUrl_, password_}) entry->set_sensitive(on);

  test_.setBusy(state_.testing);
  test_.button.set_sensitive(on && !state_.testing);
  register_.setBusy(state_.registering);
  register_.button.set_sensitive(on && !state_.registering);
  if (state_.accountStatus) {
    accountStatus_.set_text(*state_.accountStatus);
    // The message's beginning decides its colour: "Success: Server is reachable" matches at
    // position 0, while "Error: Server not reachable" does not. A new status text therefore has to
    // keep to these prefixes. Both classes are set each time, so the colour of the previous
    // message is taken off.
    const bool success = state_.accountStatus->rfind("Success", 0) == 0;
    setClass(accountStatus_, "qiv-sync-settings-success", success);
    setClass(accountStatus_, "error", !success);
  }
  showWhen(accountStatus_, state_.accountStatus.has_value());

  showWhen(scheduleHint_, !relay);
  // The schedule needs both the main switch and a server. Otherwise its controls are only disabled
  // and keep showing their values.
  const bool schedule = on && relay;
  interval_->set_sensitive(schedule);
  onStart_->setValue(state_.syncOnStart);
  onStart_->set_sensitive(schedule);
  onExit_->setValue(state_.syncOnExit);
  onExit_->set_sensitive(schedule);

  buildRelayStorage(relay);
}

// Rebuilds the group from nothing at each refresh. The texts and rows are managed and go with
// their container, while the three buttons are members and are carried over. Without a server only
// one text is packed and the buttons stay without a parent, which storageButtonForTesting() takes
// as not shown.
void SyncSettingsForm::buildRelayStorage(bool configured) {
  // The buttons are the page's own: out of the old row before it goes.
  for (BusyButton* button : {&refresh_, &compact_, &reset_}) {
    // A FlowBox wraps each child in a FlowBoxChild, so the button has to be removed from its
    // direct parent and not from the FlowBox. On the first call there is no parent yet.
    if (Gtk::Container* parent = button->button.get_parent()) parent->remove(button->button);
  }
  // get_children() returns a list of its own, so removing children does not disturb the loop.
  for (Gtk::Widget* child : storage_.get_children()) storage_.remove(*child);
  if (!configured) {
    storage_.pack_start(*text("Nothing is stored on a server in this setup. Peer-to-peer sync keeps every packet on "
                              "the devices themselves."),
                        Gtk::PACK_SHRINK);
    storage_.show_all();
    return;
  }
  const bool on = state_.enabled;
  storage_.pack_start(*text("The server keeps every encrypted change ever made, so its size grows with edits rather "
                            "than with the size of your outline."),
                      Gtk::PACK_SHRINK);
  // One of four contents is shown, in this order: the read under way, its error, the invitation to
  // press Refresh, the figures. An error therefore covers figures read earlier, although they stay
  // in state_.usage.
  if (state_.usageLoading) {
    storage_.pack_start(*text("Reading\u2026"), Gtk::PACK_SHRINK);
  } else if (state_.usageError) {
    storage_.pack_start(*text(*state_.usageError, true), Gtk::PACK_SHRINK);
  } else if (!state_.usage) {
    storage_.pack_start(*text("Press Refresh to read the current usage."), Gtk::PACK_SHRINK);
  } else {
    storage_.pack_start(usageBlock(*state_.usage), Gtk::PACK_SHRINK);
  }

  auto* buttons = Gtk::make_managed<Gtk::FlowBox>();
  buttons->set_selection_mode(Gtk::SELECTION_NONE);
  buttons->set_homogeneous(false);
  buttons->set_column_spacing(8);
  buttons->set_row_spacing(8);
  buttons->set_max_children_per_line(3);
  for (BusyButton* button : {&refresh_, &compact_, &reset_}) buttons->add(button->button);
  // A running compaction disables all three buttons, and so does switching sync off. Refresh has
  // no busy state set here: the "Reading" line above shows its progress.
  refresh_.button.set_sensitive(on && !state_.usageLoading && !state_.compacting);
  compact_.setBusy(state_.compacting);
  compact_.button.set_sensitive(on && !state_.compacting);
  reset_.setBusy(state_.resetting);
  reset_.button.set_sensitive(on && !state_.compacting && !state_.resetting);
  storage_.pack_start(*buttons, Gtk::PACK_SHRINK);

  if (state_.resetMessage && !state_.resetting) {
    storage_.pack_start(*text(*state_.resetMessage, state_.resetError), Gtk::PACK_SHRINK);
  }
  // The compacting flag chooses between the current step and the last result, so the two do not
  // appear together.
  if (state_.compacting && state_.compactionStep) {
    storage_.pack_start(*text(*state_.compactionStep + "\u2026"), Gtk::PACK_SHRINK);
  }
  if (state_.compactionMessage && !state_.compacting) {
    storage_.pack_start(*text(*state_.compactionMessage, state_.compactionError), Gtk::PACK_SHRINK);
  }
  storage_.show_all();
}

// Returns a new managed block that the caller has to pack. Besides `usage` it reads
// state_.localStorage, so that must be up to date before the redraw.
Gtk::Widget& SyncSettingsForm::usageBlock(const RelayUsage& usage) {
  auto* block = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  Gtk::Label* total = usage.packets == 0
                          ? text("Nothing stored on the server yet.")
                          : text(formatBytes(usage.bytes) + " in " + countText(usage.packets, "packet", "packets"));
  total->get_style_context()->add_class("qiv-sync-settings-bold");
  block->pack_start(*total, Gtk::PACK_SHRINK);
  for (const RelayDeviceUsage& device : usage.devices) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("computer-symbolic", Gtk::ICON_SIZE_MENU);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    auto* name = Gtk::make_managed<Gtk::Label>(device.deviceName.empty() ? device.deviceId : device.deviceName);
    name->set_xalign(0);
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    std::string tooltip =
        "Counters " + std::to_string(device.firstCounter) + "\u2013" + std::to_string(device.lastCounter);
    if (device.snapshots >= 1) tooltip += ", " + countText(device.snapshots, "snapshot", "snapshots");
    name->set_tooltip_text(tooltip + "\n" + device.deviceId);
    row->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
    auto* figures = Gtk::make_managed<Gtk::Label>(std::to_string(device.packets) + " \u00b7 " +
                                                  formatBytes(device.bytes));
    figures->get_style_context()->add_class("qiv-classic-hint");
    row->pack_end(*figures, Gtk::PACK_SHRINK);
    block->pack_start(*row, Gtk::PACK_SHRINK);
  }
  if (usage.blobs >= 1) {
    block->pack_start(hint(*Gtk::make_managed<Gtk::Label>(
                          "Plus " + countText(usage.blobs, "attachment", "attachments") + " (" +
                          formatBytes(usage.blobBytes) +
                          "), stored once and shared by every packet that references them.")),
                      Gtk::PACK_SHRINK);
  }
  // Absent until a refresh or a successful compaction has read the local figures; the line is then
  // left out instead of showing zeros.
  if (state_.localStorage) {
    block->pack_start(hint(*Gtk::make_managed<Gtk::Label>(
                          "This device holds " + std::to_string(state_.localStorage->packets) +
                          " of them locally (" + formatBytes(state_.localStorage->bytes) + ").")),
                      Gtk::PACK_SHRINK);
  }
  return *block;
}

// Writes all five text fields, whichever one changed, so a trigger need not say where it came
// from. Each field is read only when its turn comes, so text typed during an earlier write is what
// gets stored. The token is checked between the writes because the form and its entries may be
// gone by then.
Task<void> SyncSettingsForm::commit() {
  LifetimeToken alive = lifetime_.token();
  // The preferences-store writes complete at once; the keyring write is the
  // one that waits, so it goes last: a Cancel pressed while it runs finds
  // every other field already stored and writes it back.
  co_await notifier_.setSyncServerUrl(trimmed(serverUrl_->get_text()));
  if (!alive.alive()) co_return;
  co_await notifier_.setSyncUsername(trimmed(username_->get_text()));
  if (!alive.alive()) co_return;
  co_await notifier_.setSyncDeviceName(trimmed(deviceName_->get_text()));
  if (!alive.alive()) co_return;
  // Empty or unreadable text is stored as 0, which the field's note explains as manual sync only.
  co_await notifier_.setSyncAutoInterval(intervalOf(interval_->text()));
  if (!alive.alive()) co_return;
  // No check follows, since nothing of the form is used after this write.
  co_await notifier_.setSyncPassword(trimmed(password_->get_text()));
}

void SyncSettingsForm::setSyncEnabled(bool value) {
  state_.enabled = value;
  refresh();
  // The lambda is called on the spot and dies with this statement, while its coroutine may still
  // be suspended. Captures would die with it; parameters are copied into the coroutine's frame. It
  // uses the notifier and not the form, so it needs no lifetime token.
  spawn([](SettingsNotifier& notifier, bool value) -> Task<void> {
    co_await notifier.setSyncEnabled(value);
    // Switching sync on gives the device an id only if it has none or an empty one. An existing id
    // survives switching off and on again. The reference points into the settings, so it is used
    // only before the next write.
    const std::optional<std::string>& id = notifier.settings()->syncDeviceId;
    if (value && (!id || id->empty())) co_await notifier.setSyncDeviceId(generateUuidV4());
  }(notifier_, value));
}

// state_ changes first, so the redraw shows the new value without waiting for the store.
// setOnExit() works the same way.
void SyncSettingsForm::setOnStart(bool value) {
  state_.syncOnStart = value;
  refresh();
  spawn(notifier_.setSyncOnStart(value));
}

void SyncSettingsForm::setOnExit(bool value) {
  state_.syncOnExit = value;
  refresh();
  spawn(notifier_.setSyncOnExit(value));
}

// Steps from the text in the field, stored or not, and keeps the result between 0 and 1440. With a
// step of 5, 1438 goes up to 1440 and 3 goes down to 0. An empty field counts as 0, so up gives 5.
// A typed 5000 becomes 1440 in either direction.
void SyncSettingsForm::stepAutoSync(std::int64_t delta) {
  const std::int64_t current = intervalOf(interval_->text());
  // Saturating: a typed value near the integer's end plus 5 stays in range.
  const std::int64_t sum =
      delta > 0 && current > std::numeric_limits<std::int64_t>::max() - delta ? kMaxSteppedInterval : current + delta;
  interval_->setText(std::to_string(std::clamp<std::int64_t>(sum, 0, kMaxSteppedInterval)));
  spawn(commit());
}

// The result can be null, so callers test it before use. The actions capture the shared pointer in
// their coroutines, which keeps the service alive until they end.
std::shared_ptr<RelayAccountService> SyncSettingsForm::relayService() {
  return container_.read(relayAccountServiceProvider)(container_);
}

// The dialog is a local of the coroutine, so it lives in its frame until the answer arrives.
// Nothing of the form is used after the wait; the caller has to check its own token before going
// on.
Task<bool> SyncSettingsForm::confirm(std::string title, std::string body, std::string yes) {
  Gtk::MessageDialog dialog(title, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
  dialog.set_title(title);
  dialog.set_secondary_text(body);
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button(yes, Gtk::RESPONSE_OK);
  const int answer = co_await runDialog(dialog);
  // Only the confirming button counts as consent. Cancel, Escape or closing the window gives
  // another response and so a no.
  co_return answer == Gtk::RESPONSE_OK;
}

// Tests the address as it stands in the field, even if it is not stored yet. The config is given
// the address alone, without user name or password. While the test runs, refresh() disables the
// button, so a second click cannot start another.
void SyncSettingsForm::testConnection() {
  state_.testing = true;
  state_.accountStatus.reset();
  refresh();
  SyncConfig config;
  config.serverUrl = trimmed(serverUrl_->get_text());
  spawn([this, alive = lifetime_.token(), config]() -> Task<void> {
    SyncApiClient client(config);
    std::string status;
    try {
      status = co_await client.testConnection() ? "Success: Server is reachable" : "Error: Server not reachable";
    } catch (const std::exception& failure) {
      // The failure becomes a status text instead of leaving the coroutine, so the code below
      // still runs and takes the button out of its busy state.
      status = std::string("Error: ") + failure.what();
    }
    // Before the token check, so the client is also disposed of when the form has gone. It belongs
    // to the coroutine and needs nothing of the form.
    client.dispose();
    if (!alive.alive()) co_return;
    state_.accountStatus = status;
    state_.testing = false;
    refresh();
  });
}

void SyncSettingsForm::registerAccount() {
  const std::string username = trimmed(username_->get_text());
  // The same trimmed text that commit stores, so the account registered is
  // the one this device later logs in with.
  const std::string password = trimmed(password_->get_text());
  // Checked before the busy state is set, so this early return leaves no flag to undo.
  if (username.empty() || password.empty()) {
    state_.accountStatus = "Error: Username and password required";
    refresh();
    return;
  }
  state_.registering = true;
  state_.accountStatus.reset();
  refresh();
  SyncConfig config;
  config.enabled = true;
  config.serverUrl = trimmed(serverUrl_->get_text());
  config.username = username;
  config.password = password;
  // The config is moved into the coroutine, so later edits of the fields do not affect the request
  // under way.
  spawn([this, alive = lifetime_.token(), config = std::move(config)]() -> Task<void> {
    SyncApiClient client(config);
    std::string status;
    try {
      co_await client.registerAccount();
      status = "Success: Account registered";
    } catch (const std::exception& failure) {
      status = std::string("Error: ") + failure.what();
    }
    client.dispose();
    // If the form has gone, only the message is lost; the registration has already been attempted.
    if (!alive.alive()) co_return;
    state_.accountStatus = status;
    state_.registering = false;
    refresh();
  });
}

// Reads the server's figures, then this device's, into locals, and copies them to state_ only
// after the token check. Until then the old values stay in place behind the "Reading" line.
void SyncSettingsForm::refreshUsage() {
  std::shared_ptr<RelayAccountService> service = relayService();
  if (!service || !service->hasRelayClient()) {
    state_.usageError = kNotConfigured;
    refresh();
    return;
  }
  state_.usageLoading = true;
  state_.usageError.reset();
  refresh();
  spawn([this, alive = lifetime_.token(), service]() -> Task<void> {
    std::optional<RelayUsage> usage;
    std::optional<LocalPacketStorage> local;
    std::optional<std::string> error;
    try {
      usage = co_await service->fetchRelayUsage();
      local = co_await service->localPacketStorage();
    } catch (const std::exception& failure) {
      error = std::string("Could not read server storage: ") + failure.what();
    }
    if (!alive.alive()) co_return;
    // A figure is replaced only if its read succeeded. If the server answers and the local read
    // throws, the new usage is kept and the error is set too, so the page shows the error. The
    // error is assigned in any case, so a successful read clears an old one.
    if (usage) state_.usage = std::move(usage);
    if (local) state_.localStorage = local;
    state_.usageError = std::move(error);
    state_.usageLoading = false;
    refresh();
  });
}

// The state changes only after the confirmation, so a Cancel leaves the page and the last result
// as they were. From then on the service's steps and the final result are both shown through
// refresh().
void SyncSettingsForm::compactRelay() {
  std::shared_ptr<RelayAccountService> service = relayService();
  if (!service || !service->hasRelayClient()) {
    state_.compactionMessage = kNotConfigured;
    state_.compactionError = true;
    refresh();
    return;
  }
  spawn([this, alive = lifetime_.token(), service]() -> Task<void> {
    const bool yes = co_await confirm(
        "Compact data on server",
        "This device will sync, then upload one snapshot of the whole database. The server then deletes every stored "
        "change the snapshot already contains, and so does every device as it picks the snapshot up.\n\n"
        "Your notes, times and attachments are unaffected \u2014 what is discarded is the record of individual past "
        "edits below the snapshot.\n\n"
        "Update Qiv on your other devices first: an older version cannot read a stream whose beginning has been "
        "removed.",
        "Compact");
    // The form may have been destroyed while the question was open, so a yes alone is not enough
    // to go on.
    if (!yes || !alive.alive()) co_return;
    state_.compacting = true;
    state_.compactionStep.reset();
    state_.compactionMessage.reset();
    state_.compactionError = false;
    refresh();
    CompactionResult result;
    try {
      // The callback carries its own copy of the token, since a step can be reported after the
      // form has gone. The step is then ignored and the compaction goes on.
      result = co_await service->compactRelay([this, alive](const std::string& step) {
        if (!alive.alive()) return;
        state_.compactionStep = step;
        refresh();
      });
    } catch (const std::exception& failure) {
      // Relies on a default result counting as unsuccessful: describeCompaction() returns the
      // error text only when success is false.
      result = CompactionResult{};
      result.error = std::string("Compaction failed: ") + failure.what();
    }
    if (!alive.alive()) co_return;
    state_.compacting = false;
    state_.compactionStep.reset();
    state_.compactionError = !result.success;
    state_.compactionMessage = describeCompaction(result);
    // The figures that came with the result replace the old ones, so no separate Refresh is
    // needed. A result without figures leaves the old ones.
    if (result.relayUsage) state_.usage = result.relayUsage;
    refresh();
    if (!result.success) co_return;
    // The outcome is already on the page by now. What follows only updates this device's own
    // figures, so leaving early loses nothing else.
    std::shared_ptr<RelayAccountService> now = relayService();
    if (!now) co_return;
    try {
      LocalPacketStorage local = co_await now->localPacketStorage();
      if (!alive.alive()) co_return;
      state_.localStorage = local;
      refresh();
    } catch (const std::exception&) {
      // The figures stay as they were; the compaction's message stands.
    }
  });
}

// Unlike usage and compaction, this does not ask for a relay client: only a null service stops it.
// The state changes after the confirmation, as in compactRelay().
void SyncSettingsForm::resetDeviceIdentity() {
  std::shared_ptr<RelayAccountService> service = relayService();
  if (!service) {
    state_.resetMessage = kNotConfigured;
    state_.resetError = true;
    refresh();
    return;
  }
  spawn([this, alive = lifetime_.token(), service]() -> Task<void> {
    const bool yes = co_await confirm(
        "Reset device identity",
        "This device will start syncing under a new identity, and its next sync will publish a full copy of the "
        "current database. Your other devices merge that normally \u2014 nothing is lost.\n\n"
        "Do this when syncing reports that this device\u2019s history has diverged, which usually means this database "
        "was restored from a backup after it had already synced.\n\n"
        "The old identity keeps appearing in the server\u2019s storage list until you compact.",
        "Reset");
    if (!yes || !alive.alive()) co_return;
    state_.resetting = true;
    state_.resetMessage.reset();
    state_.resetError = false;
    refresh();
    ProviderContainer* container = &container_;
    // Captures the container and not the form, so the new id is still stored if the form is
    // destroyed during the recovery. The token check further down guards only the message and the
    // redraw.
    auto storeId = [container](std::string id) { return storeResetDeviceId(*container, std::move(id)); };
    std::optional<std::string> message;
    bool error = false;
    try {
      ForkRecovery recovery = co_await service->recoverFromFork(service->divergenceCounter(), storeId);
      message = recovery.message();
    } catch (const std::exception& failure) {
      error = true;
      message = std::string("Could not reset the device identity: ") + failure.what();
    }
    if (!alive.alive()) co_return;
    state_.resetting = false;
    state_.resetMessage = std::move(message);
    state_.resetError = error;
    refresh();
  });
}

std::string SyncSettingsForm::identityTextForTesting() const {
  std::string out;
  collectTexts(identityRows_, out);
  return out;
}

std::string SyncSettingsForm::scheduleTextForTesting() const {
  std::string out;
  collectTexts(scheduleRows_, out);
  return out;
}

std::string SyncSettingsForm::storageTextForTesting() const {
  std::string out;
  collectTexts(storage_, out);
  return out;
}

// refresh() hides the label when there is no status but leaves its old text in place, so
// visibility has to be asked first.
std::string SyncSettingsForm::accountStatusForTesting() const {
  return accountStatus_.get_visible() ? std::string(accountStatus_.get_text()) : std::string();
}

// A button without a parent was left out by the last redraw and is not returned. A busy one is
// still found, because its hidden label keeps its text.
Gtk::Button* SyncSettingsForm::storageButtonForTesting(const std::string& label) {
  for (BusyButton* button : {&refresh_, &compact_, &reset_}) {
    if (button->label.get_text() == label && button->button.get_parent() != nullptr) return &button->button;
  }
  return nullptr;
}

}  // namespace qiv
