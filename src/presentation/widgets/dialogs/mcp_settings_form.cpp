/*
 * Builds the settings page for the local MCP server and keeps it in step with the stored settings,
 * the server's state and the open database. User actions mostly write through the settings
 * notifier; listeners then call refresh(), which works out the texts, sensitivity and visibility
 * again from current values. The port box is left out of that, and the excluded branches follow
 * their own provider through refreshExcluded(). Saving or replacing a token waits in spawned
 * coroutines, which check a lifetime token before they use the form again. Token visibility, copy
 * notes and the keyring warning are kept only in the form.
 */
#include "presentation/widgets/dialogs/mcp_settings_form.h"
#include "presentation/widgets/shown_by_state.h"

#include <gtkmm/clipboard.h>
#include <gtkmm/messagedialog.h>
#include <glibmm/main.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <chrono>

#include "presentation/widgets/compact_layout.h"
#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "core/utils/qiv_date_utils.h"
#include "data/services/mcp/mcp_protocol.h"
#include "data/services/mcp/mcp_server.h"
#include "presentation/providers/app_settings.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/mcp_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/dialogs/mcp_excluded_branches_dialog.h"

namespace qiv {

namespace {

// The summary shows at most this many branches and folds the rest into one closing line.
constexpr int kShownBranches = 4;

std::string clock(std::chrono::system_clock::time_point time) {
  // Brings a possibly finer system clock reading down to the whole microseconds used for the
  // conversion.
  return LocalDateTime::fromInstant(std::chrono::floor<std::chrono::microseconds>(time)).timeText();
}

// Handles both directions because labels are reused: the status line can turn from an error into a
// normal message on the next refresh.
void markError(Gtk::Label& label, bool error) {
  if (error) {
    label.get_style_context()->add_class("error");
  } else {
    label.get_style_context()->remove_class("error");
  }
}

// Returns its argument so that a label can be styled inside a pack_start() call. The tiny width
// limit with wrapping and expansion makes the text follow the page width instead of setting it.
Gtk::Label& small(Gtk::Label& label) {
  label.get_style_context()->add_class("qiv-classic-hint");
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_max_width_chars(1);
  label.set_hexpand(true);
  return label;
}

// A framed, selectable monospace box that scrolls sideways.
Gtk::Widget& snippetBox(Gtk::Label& label) {
  label.set_selectable(true);
  label.set_xalign(0);
  label.set_yalign(0);
  label.get_style_context()->add_class("monospace");
  label.set_margin_start(6);
  label.set_margin_end(6);
  label.set_margin_top(4);
  label.set_margin_bottom(4);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Without vertical scrolling the box grows to the height of its text, while a long line scrolls
  // sideways and is not broken.
  scroller->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  scroller->add(label);
  scroller->set_shadow_type(Gtk::SHADOW_IN);
  scroller->set_hexpand(true);
  return *scroller;
}

ClassicField::Options field(std::string label) {
  ClassicField::Options options;
  options.label = std::move(label);
  return options;
}

}  // namespace

// The widgets come first and the listeners after them, because refresh() follows the widget
// pointers that are set here.
McpSettingsForm::McpSettingsForm(ProviderContainer& container, const ClassicMetrics& metrics)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16),
      container_(container),
      notifier_(container.read(settingsProvider)),
      metrics_(metrics) {
  auto rows = [] { return Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8); };
  auto group = [this](const std::string& title, Gtk::Box* box) {
    box->set_border_width(8);
    pack_start(*Gtk::make_managed<ClassicGroupBox>(title, *box), Gtk::PACK_SHRINK);
  };

  // Agent access
  Gtk::Box* access = rows();
  // Goes through setEnabled() and not straight to the notifier, because switching on may first
  // have to create a token.
  enable_ = Gtk::make_managed<ClassicCheckbox>(
      metrics_, "Enable MCP server", "Let local AI coding agents read this outline over 127.0.0.1. Off by default.",
      [this](bool on) { setEnabled(on); });
  readOnly_ = Gtk::make_managed<ClassicCheckbox>(
      metrics_, "Read-only", "Agents can search and read tasks but cannot create, change, move or delete them.",
      [this](bool on) { spawn(notifier_.setMcpReadOnly(on)); });
  status_.set_xalign(0);
  status_.set_line_wrap(true);
  small(statusDetail_);
  access->pack_start(*enable_, Gtk::PACK_SHRINK);
  access->pack_start(*readOnly_, Gtk::PACK_SHRINK);
  access->pack_start(status_, Gtk::PACK_SHRINK);
  access->pack_start(statusDetail_, Gtk::PACK_SHRINK);
  group("Agent access", access);

  // Endpoint
  Gtk::Box* endpoint = rows();
  ClassicSpinBox::Options portOptions;
  portOptions.editable = true;
  portOptions.width = 104;
  portOptions.onUp = [this] { stepPort(1); };
  portOptions.onDown = [this] { stepPort(-1); };
  // The submitted text is ignored here, as commitPort() reads the box itself.
  portOptions.onSubmitted = [this](const std::string&) { commitPort(); };
  port_ = Gtk::make_managed<ClassicSpinBox>(metrics_, portOptions);
  // Filled here and by commitPort() and stepPort(), but not by refresh(), so a settings or server
  // change does not overwrite a number being typed.
  port_->setText(std::to_string(notifier_.settings()->mcpPort));
  endpoint->pack_start(*Gtk::make_managed<ClassicField>(metrics_, field("Port"), *port_),
                       Gtk::PACK_SHRINK);

  ClassicTextField::Options readOnlyText;
  readOnlyText.readOnly = true;
  url_ = Gtk::make_managed<ClassicTextField>(metrics_, readOnlyText);
  url_->set_hexpand(true);
  auto* urlRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  urlRow->pack_start(*url_, Gtk::PACK_EXPAND_WIDGET);
  Gtk::Button& copyUrl = iconButton("edit-copy-symbolic", "Copy URL");
  copyUrl.signal_clicked().connect([this] { copy("url", url_->get_text()); });
  urlRow->pack_start(copyUrl, Gtk::PACK_SHRINK);
  ClassicField::Options urlField = field("URL");
  urlField.expand = true;
  endpoint->pack_start(*Gtk::make_managed<ClassicField>(metrics_, urlField, *urlRow), Gtk::PACK_SHRINK);

  ClassicTextField::Options tokenOptions = readOnlyText;
  tokenOptions.hint = "No token yet \u2014 enable the server to create one";
  token_ = Gtk::make_managed<ClassicTextField>(metrics_, tokenOptions);
  token_->set_hexpand(true);
  auto* tokenRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  tokenRow->pack_start(*token_, Gtk::PACK_EXPAND_WIDGET);
  eye_ = &iconButton("view-reveal-symbolic", "Show token");
  // Only flips the flag; refresh() then changes the masking, icon and tooltip together.
  eye_->signal_clicked().connect([this] {
    tokenShown_ = !tokenShown_;
    refresh();
  });
  copyToken_ = &iconButton("edit-copy-symbolic", "Copy token");
  // Takes the token from the settings, so the copy is the same whether the field is masked or not.
  copyToken_->signal_clicked().connect([this] { copy("token", currentToken()); });
  tokenRow->pack_start(*eye_, Gtk::PACK_SHRINK);
  tokenRow->pack_start(*copyToken_, Gtk::PACK_SHRINK);
  ClassicField::Options tokenField = field("Token");
  tokenField.expand = true;
  tokenField.note = "Anyone who can run programs as you can use this token. Treat it like a password.";
  endpoint->pack_start(*Gtk::make_managed<ClassicField>(metrics_, tokenField, *tokenRow), Gtk::PACK_SHRINK);
  keyringWarning_.set_xalign(0);
  keyringWarning_.set_line_wrap(true);
  markError(keyringWarning_, true);
  endpoint->pack_start(keyringWarning_, Gtk::PACK_SHRINK);
  auto* regenerateRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  regenerate_.signal_clicked().connect([this] { regenerate(); });
  regenerateRow->pack_start(regenerate_, Gtk::PACK_SHRINK);
  regenerateRow->pack_start(small(endpointCopied_), Gtk::PACK_SHRINK);
  endpoint->pack_start(*regenerateRow, Gtk::PACK_SHRINK);
  group("Endpoint", endpoint);

  // Excluded branches
  Gtk::Box* excluded = rows();
  auto* line = Gtk::make_managed<Gtk::Label>("Tasks hidden from the MCP server, together with everything under them.");
  excluded->pack_start(small(*line), Gtk::PACK_SHRINK);
  excluded->pack_start(excludedRows_, Gtk::PACK_SHRINK);
  choose_.set_halign(Gtk::ALIGN_START);
  choose_.signal_clicked().connect([this] { chooseBranches(); });
  excluded->pack_start(choose_, Gtk::PACK_SHRINK);
  group("Excluded branches", excluded);

  // Set up your agent
  Gtk::Box* setup = rows();
  ClassicDropdown::Entries clients;
  // Each entry's id is the enum value written as a number. The callback below turns it back with
  // stoi, and refresh() selects the entry through the same form, so the three must agree.
  for (McpClientHint hint : kMcpClientHints) {
    clients.emplace_back(std::to_string(static_cast<int>(hint)), mcpClientLabel(hint));
  }
  client_ = Gtk::make_managed<ClassicDropdown>(metrics_, clients, 200, [this](const std::string& id) {
    chosen_ = static_cast<McpClientHint>(std::stoi(id));
    refresh();
  });
  setup->pack_start(*Gtk::make_managed<ClassicField>(metrics_, field("Client"), *client_),
                    Gtk::PACK_SHRINK);
  setup->pack_start(small(intro_), Gtk::PACK_SHRINK);
  setup->pack_start(snippetBox(snippet_), Gtk::PACK_SHRINK);
  auto* copyRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  copySnippet_.signal_clicked().connect([this] { copy("snippet", snippet_.get_text()); });
  copyRow->pack_start(copySnippet_, Gtk::PACK_SHRINK);
  copyRow->pack_start(small(snippetCopied_), Gtk::PACK_SHRINK);
  setup->pack_start(*copyRow, Gtk::PACK_SHRINK);
  setup->pack_start(small(note_), Gtk::PACK_SHRINK);
  auto* bridgeLine = Gtk::make_managed<Gtk::Label>("An agent that only speaks stdio can bridge with:");
  setup->pack_start(small(*bridgeLine), Gtk::PACK_SHRINK);
  setup->pack_start(snippetBox(bridge_), Gtk::PACK_SHRINK);
  group("Set up your agent", setup);

  // refresh() draws on these three sources, so a change in one of them has to trigger it.
  settingsChanged_ = container_.listen(settingsProvider, sigc::mem_fun(*this, &McpSettingsForm::refresh));
  serverChanged_ = container_.listen(mcpServerProvider, sigc::mem_fun(*this, &McpSettingsForm::refresh));
  databaseChanged_ = container_.listen(databaseProvider, sigc::mem_fun(*this, &McpSettingsForm::refresh));
  // Watches the entry for key 0, the same key that refreshExcluded() reads. The provider drops its
  // list when nobody watches it, so this also keeps the list alive while the form exists.
  excluded_ = container_.watch(mcpExcludedBranchesProvider, std::int64_t{0},
                               sigc::mem_fun(*this, &McpSettingsForm::refreshExcluded));
  // Runs before refresh(), so that the visibility refresh() picks for the detail line, the warning
  // and the copy notes has the last word.
  show_all();
  refresh();
  refreshExcluded();
}

McpSettingsForm::~McpSettingsForm() {
  // These callbacks lead to refresh() on this object, so they are cut before its members are
  // destroyed. Waiting coroutines check the lifetime token instead.
  copiedTimer_.disconnect();
  settingsChanged_.disconnect();
  serverChanged_.disconnect();
  databaseChanged_.disconnect();
}

// A token that is not set and an empty one read the same, so callers test only for empty.
std::string McpSettingsForm::currentToken() const { return notifier_.settings()->mcpToken.value_or(""); }

// While the server listens, its bound port is the one agents can reach, so it wins over the
// setting. Bound to 8000 with 8001 stored, the URL and the snippets show 8000.
std::int64_t McpSettingsForm::displayedPort() const {
  const mcp::McpServer& server = container_.read(mcpServerProvider);
  return server.isListening() ? server.boundPort() : notifier_.settings()->mcpPort;
}

// The button is managed, so the box it is packed into owns it. The pointers kept in eye_ and
// copyToken_ rely on that.
Gtk::Button& McpSettingsForm::iconButton(const char* icon, const char* tooltip) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
  button->set_tooltip_text(tooltip);
  button->set_relief(Gtk::RELIEF_NONE);
  return *button;
}

void McpSettingsForm::refresh() {
  const AppSettings& settings = *notifier_.settings();
  const mcp::McpServer& server = container_.read(mcpServerProvider);
  const bool databaseOpen = container_.read(databaseProvider) != nullptr;
  const std::string token = currentToken();

  enable_->setValue(settings.mcpEnabled);
  readOnly_->setValue(settings.mcpReadOnly);
  // Greyed out while the server is off, but still showing its stored value.
  readOnly_->set_sensitive(settings.mcpEnabled);

  bool error = false;
  std::string status;
  // The first case that holds decides the message, so the order matters. Enabled with neither a
  // token nor a database, the page asks for the token; the database is mentioned only once a token
  // exists.
  if (server.isListening()) {
    status = "Listening on " + mcpEndpointUrl(server.boundPort());
  } else if (server.lastBindError()) {
    // Names the stored port, since no listening server is there to give a bound one.
    status = "Port " + std::to_string(settings.mcpPort) + " is not available. Choose another port.";
    error = true;
  } else if (settings.mcpEnabled && token.empty()) {
    status = "No access token. Press Regenerate to create one.";
    error = true;
  } else if (settings.mcpEnabled && !databaseOpen) {
    status = "Waiting for a database to be opened.";
  } else {
    status = "Not running.";
  }
  status_.set_text(status);
  markError(status_, error);
  // When the server is not listening the old text stays in the label, which the showWhen() call
  // below hides.
  if (server.isListening()) {
    std::string detail = server.lastRequestAt() ? "Last request " + clock(*server.lastRequestAt()) : "No requests yet";
    if (server.rejectedCount() > 0) {
      detail += " \u00b7 " + std::to_string(server.rejectedCount()) + " rejected (wrong or missing token)";
    }
    statusDetail_.set_text(detail);
  }
  showWhen(statusDetail_, server.isListening());

  const std::int64_t port = displayedPort();
  url_->set_text(mcpEndpointUrl(port));
  token_->set_text(token);
  // Masks only a token that exists. tokenShown_ is not reset here, so a regenerated token appears
  // the same way as the one before it.
  token_->set_visibility(token.empty() || tokenShown_);
  eye_->set_sensitive(!token.empty());
  eye_->set_tooltip_text(tokenShown_ ? "Hide token" : "Show token");
  eye_->set_image_from_icon_name(tokenShown_ ? "view-conceal-symbolic" : "view-reveal-symbolic", Gtk::ICON_SIZE_MENU);
  copyToken_->set_sensitive(!token.empty());
  keyringWarning_.set_text(keyringWarningText_.value_or(""));
  showWhen(keyringWarning_, keyringWarningText_.has_value());
  // With the server off and no token there is nothing to replace, and switching on creates one.
  // Enabled without a token it stays usable, because the status line tells the user to press it.
  regenerate_.set_sensitive(!token.empty() || settings.mcpEnabled);
  // One note serves both the URL and the token. An unset copiedKey_ equals neither text, so the
  // note disappears when the timer clears it.
  showWhen(endpointCopied_, copiedKey_ == "url" || copiedKey_ == "token");

  choose_.set_sensitive(databaseOpen);

  client_->setValue(std::to_string(static_cast<int>(chosen_)));
  intro_.set_text(mcpClientIntro(chosen_));
  // Uses the displayed port and the current token, so a change of either, or of the chosen client,
  // needs a new text.
  snippet_.set_text(mcpSetupSnippet(chosen_, port, token));
  note_.set_text(mcpClientNote(chosen_));
  bridge_.set_text(mcpStdioBridgeSnippet(port, token));
  // Without a token the snippet is still shown as a preview but cannot be copied with the button.
  copySnippet_.set_sensitive(!token.empty());
  showWhen(snippetCopied_, copiedKey_ == "snippet");
}

// Empties the box and fills it again on each call, so the lines match exactly one state of the
// provider: loading, failed, empty or filled.
void McpSettingsForm::refreshExcluded() {
  for (Gtk::Widget* child : excludedRows_.get_children()) excludedRows_.remove(*child);
  AsyncValue<std::vector<McpExcludedBranch>> list = container_.read(mcpExcludedBranchesProvider, std::int64_t{0});
  // `outline` only dims the line; it is true for the closing count alone.
  auto addLine = [](const std::string& text, bool outline) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    if (outline) label->get_style_context()->add_class("dim-label");
    return label;
  };
  // Loading and failure are ruled out first, because value() is read only once there is a list.
  if (list.isLoading()) {
    excludedRows_.pack_start(*addLine("Loading\u2026", false), Gtk::PACK_SHRINK);
  } else if (list.hasError()) {
    excludedRows_.pack_start(*addLine("Could not read the outline.", false), Gtk::PACK_SHRINK);
  } else if (list.value().empty()) {
    excludedRows_.pack_start(*addLine("Nothing is excluded \u2014 agents can see the whole outline.", false),
                             Gtk::PACK_SHRINK);
  } else {
    const auto& branches = list.value();
    for (std::size_t i = 0; i < branches.size() && i < static_cast<std::size_t>(kShownBranches); ++i) {
      std::string text;
      // Ancestors A and B with the title C give "A › B › C"; a task at the top has no ancestors
      // and shows its title alone.
      for (const std::string& ancestor : branches[i].path) text += ancestor + " \u203a ";
      text += branches[i].title;
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
      auto* icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name("view-conceal-symbolic", Gtk::ICON_SIZE_MENU);
      icon->set_pixel_size(14);
      icon->get_style_context()->add_class("dim-label");
      row->pack_start(*icon, Gtk::PACK_SHRINK);
      row->pack_start(*addLine(text, false), Gtk::PACK_EXPAND_WIDGET);
      excludedRows_.pack_start(*row, Gtk::PACK_SHRINK);
    }
    // Six branches give four rows and "and 2 more"; exactly four give no closing line.
    if (branches.size() > static_cast<std::size_t>(kShownBranches)) {
      excludedRows_.pack_start(*addLine("and " + std::to_string(branches.size() - kShownBranches) + " more", true),
                               Gtk::PACK_SHRINK);
    }
  }
  // The lines were created after the constructor's show_all(), so they have to be shown here.
  excludedRows_.show_all();
}

std::string McpSettingsForm::statusTextForTesting() const {
  std::string text = status_.get_text();
  // The visibility test matters, because a hidden detail line can still hold text from when the
  // server was last listening.
  if (statusDetail_.get_visible()) text += "\n" + statusDetail_.get_text();
  return text;
}

std::string McpSettingsForm::excludedSummaryForTesting() const {
  std::string text;
  // Visits the widgets depth first and puts each label on its own line. Images are neither labels
  // nor containers, so they add nothing. The std::function gives the lambda a name by which it can
  // call itself.
  std::function<void(const Gtk::Widget&)> collect = [&](const Gtk::Widget& widget) {
    if (const auto* label = dynamic_cast<const Gtk::Label*>(&widget)) {
      if (!text.empty()) text += "\n";
      text += label->get_text();
    } else if (const auto* box = dynamic_cast<const Gtk::Container*>(&widget)) {
      for (const Gtk::Widget* child : const_cast<Gtk::Container*>(box)->get_children()) collect(*child);
    }
  };
  collect(excludedRows_);
  return text;
}

// Switching off, or on when a token exists, goes straight to the setting. Only switching on
// without a token waits for writeToken() first.
void McpSettingsForm::setEnabled(bool on) {
  spawn([this, alive = lifetime_.token(), on]() -> Task<void> {
    // The token exists before the server is switched on, so it never
    // starts without one.
    if (on && currentToken().empty()) {
      co_await writeToken(mcp::McpProtocol::randomToken());
      // The form may have been destroyed while the token was being saved. notifier_ is reached
      // through `this`, so the coroutine stops and leaves the server setting alone.
      if (!alive.alive()) co_return;
    }
    co_await notifier_.setMcpEnabled(on);
  });
}

void McpSettingsForm::commitPort() {
  const std::string text = port_->text();
  std::int64_t value = 0;
  // At most nine digits are parsed, which fits a 64-bit value, so stoll cannot run out of range.
  // 999999999 is parsed and clamped below, while ten digits go straight to the maximum.
  bool digits = !text.empty() && text.size() <= 9;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  const std::int64_t stored = notifier_.settings()->mcpPort;
  if (!digits) {
    // An empty box goes back to what is stored; a huge number is above
    // every port.
    if (text.empty()) {
      port_->setText(std::to_string(stored));
      return;
    }
    value = AppSettings::kMaxMcpPort;
  } else {
    value = std::stoll(text);
  }
  value = std::clamp(value, AppSettings::kMinMcpPort, AppSettings::kMaxMcpPort);
  // The box is rewritten even if the port stays the same, so leading zeros or a number outside the
  // range give way to the value in force.
  port_->setText(std::to_string(value));
  // An unchanged port is not written, so submitting the same number again causes no settings
  // change.
  if (value != stored) spawn(notifier_.setMcpPort(value));
}

void McpSettingsForm::stepPort(int step) {
  // Counts from the stored port and not from the box, so a number typed but not submitted is
  // replaced. The clamp keeps the result in range at both ends.
  const std::int64_t value =
      std::clamp(notifier_.settings()->mcpPort + step, AppSettings::kMinMcpPort, AppSettings::kMaxMcpPort);
  port_->setText(std::to_string(value));
  spawn(notifier_.setMcpPort(value));
}

void McpSettingsForm::regenerate() {
  spawn([this, alive = lifetime_.token()]() -> Task<void> {
    // Lives in the coroutine's frame, as runDialog() needs the dialog to outlive the await.
    Gtk::MessageDialog dialog("Regenerate token?", false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
    dialog.set_secondary_text(
        "Agents configured with the current token will stop working until you paste the new one into their "
        "settings.");
    dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
    dialog.add_button("Regenerate", Gtk::RESPONSE_OK);
    const int answer = co_await runDialog(dialog);
    // The lifetime check comes first, because writeToken() is a member call and the form may have
    // gone while the question was open.
    if (!alive.alive() || answer != Gtk::RESPONSE_OK) co_return;
    co_await writeToken(mcp::McpProtocol::randomToken());
  });
}

Task<void> McpSettingsForm::writeToken(std::string token) {
  // Taken before the await, because lifetime_ itself must not be read afterwards if the form has
  // been destroyed.
  LifetimeToken alive = lifetime_.token();
  const bool kept = co_await notifier_.setMcpToken(std::move(token));
  if (!alive.alive()) co_return;
  // A later successful write clears the warning; until then it stays through each refresh.
  if (kept) {
    keyringWarningText_.reset();
  } else {
    keyringWarningText_ =
        "Saved for this session only: the system keychain refused it. If your keyring is locked, unlock it and "
        "press Regenerate.";
  }
  // The warning is not part of the settings, so a refresh triggered by the settings listener could
  // have run before its text was updated.
  refresh();
}

// `key` tells refresh() which note to show: "url" and "token" share the one in the endpoint group,
// and "snippet" has its own.
void McpSettingsForm::copy(const std::string& key, const std::string& text) {
  Gtk::Clipboard::get()->set_text(text);
  copiedKey_ = key;
  // Restarts the two seconds. With copies at 0 and 1.5 seconds the note stays until 3.5, where the
  // first timer would have cleared it at 2.
  copiedTimer_.disconnect();
  copiedTimer_ = startTimer(std::chrono::milliseconds(2000), [this] {
    copiedKey_.reset();
    refresh();
    return false;
  });
  refresh();
}

void McpSettingsForm::chooseBranches() {
  // The summary follows the stored flags; what the dialog answers is not needed.
  const bool compact = rootWindow() != nullptr && isCompactLayout(*rootWindow());
  // The container goes in as a parameter and not as a capture: parameters are kept in the
  // coroutine's frame, while captures would go with the temporary lambda at the end of this
  // statement. The form is not used after the wait, so no lifetime token is needed.
  spawn([](ProviderContainer& container, bool compact) -> Task<void> {
    (void)co_await showMcpExcludedBranchesDialog(container, compact);
  }(container_, compact));
}

}  // namespace qiv
