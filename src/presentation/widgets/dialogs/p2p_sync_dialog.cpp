/*
 * Shows a peer sync session in a dialog and ties the session's run to it. The opener creates the
 * dialog, starts open() alongside running it, and closes the session afterwards. open() subscribes
 * before it starts the session; each list of statuses lands in shown_ and goes through redraw() to
 * showRows(), which keeps one PeerRow per device id. starting_ and startFailure_ hold the outcome
 * of the start, from which redraw() picks the notice or the search line.
 */
#include "presentation/widgets/dialogs/p2p_sync_dialog.h"

#include <atkmm/object.h>
#include <gtkmm/cssprovider.h>

#include <algorithm>
#include <exception>

#include "core/async/spawn.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/label_texts.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/widget_styles.h"

namespace qiv {

namespace {

constexpr const char* kCss = R"(
.qiv-p2p-hint { color: @qiv_outline; font-size: smaller; }
.qiv-p2p-outline { color: @qiv_outline; }
.qiv-p2p-primary { color: @qiv_primary; }
.qiv-p2p-error { color: @qiv_error; }
.qiv-p2p-title { font-weight: 600; }
)";

void installStyles() { installScreenStyles(kCss); }

std::string trimmed(const std::string& text) {
  // Text of nothing but whitespace has no start and must return early, as substr would throw on
  // npos. Otherwise the length runs from first to last kept character: "  ab " has them at 2 and
  // 3, so 3 - 2 + 1 = 2.
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// A wrapping line of the body.
void styleText(Gtk::Label& label, const char* style = nullptr) {
  label.set_xalign(0);
  label.set_line_wrap(true);
  // A tiny natural width keeps a long text from widening the dialog; the label expands to the
  // width its container gives and wraps there.
  label.set_max_width_chars(1);
  label.set_hexpand(true);
  if (style) label.get_style_context()->add_class(style);
}

// GTK makes a widget's accessible object only when something asks for it,
// and only an existing one announces that it shows or that its name
// changed: a status that lasts a few milliseconds would go unheard.
void announceFromTheStart(Gtk::Widget& widget) { widget.get_accessible(); }

}  // namespace

PeerSyncSession::~PeerSyncSession() = default;

std::string PeerSyncStatus::label() const {
  const std::string name = trimmed(deviceName.value_or(""));
  return name.empty() ? deviceId : name;
}

const Provider<PeerSyncSessionLookup> peerSyncSessionProvider(
    "peerSyncSessionProvider",
    [](ProviderRef&) { return PeerSyncSessionLookup([](ProviderContainer&) { return nullptr; }); });

std::string peerStatusText(const PeerSyncStatus& status) {
  switch (status.state) {
    case PeerSyncState::found: return "Found \u2014 waiting to sync";
    case PeerSyncState::syncing: return "Syncing...";
    case PeerSyncState::synced:
      if (status.changesApplied == 0) return "Synced \u2014 already up to date";
      // One change reads "1 change received", three read "3 changes received"; zero has been
      // handled above.
      return "Synced \u2014 " + std::to_string(status.changesApplied) +
             (status.changesApplied == 1 ? " change" : " changes") + " received";
    case PeerSyncState::failed: return "Failed \u2014 " + status.error.value_or("unknown error");
  }
  return "";
}

// The session is looked up once and held for the dialog's life, so a later change of what the
// lookup returns does not reach this dialog. The constructor only builds the widgets; nothing is
// started until open().
P2pSyncDialog::P2pSyncDialog(ProviderContainer& container)
    : session_(container.read(peerSyncSessionProvider)(container)) {
  installStyles();
  set_title("Sync P2P");
  Gtk::Box* content = get_content_area();
  auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* devices = Gtk::make_managed<Gtk::Image>();
  devices->set_from_icon_name("network-workgroup-symbolic", Gtk::ICON_SIZE_DND);
  heading->pack_start(*devices, Gtk::PACK_SHRINK);
  auto* title = Gtk::make_managed<Gtk::Label>("Sync P2P");
  title->get_style_context()->add_class("qiv-title-large");
  title->set_xalign(0);
  heading->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  heading->set_border_width(12);
  content->pack_start(*heading, Gtk::PACK_SHRINK);
  body_.set_border_width(12);
  body_.set_size_request(420, -1);
  styleText(notice_);
  body_.pack_start(notice_, Gtk::PACK_SHRINK);
  searching_.set_size_request(14, 14);
  searching_.start();
  search_.pack_start(searching_, Gtk::PACK_SHRINK);
  styleText(searchLine_);
  search_.pack_start(searchLine_, Gtk::PACK_EXPAND_WIDGET);
  search_.show_all();
  body_.pack_start(search_, Gtk::PACK_SHRINK);
  styleText(hint_, "qiv-p2p-hint");
  hint_.set_text("Open Sync P2P... on the other device too. Devices sync as soon as they find each other; "
                 "they stop being visible when this window is closed.");
  body_.pack_start(hint_, Gtk::PACK_SHRINK);
  rowsScroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  rowsScroller_.set_propagate_natural_height(true);
  rowsScroller_.set_max_content_height(kMaxRowsHeight);
  rowsScroller_.add(rowsBox_);
  rowsBox_.show();
  body_.pack_start(rowsScroller_, Gtk::PACK_EXPAND_WIDGET);
  content->pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
  heading->show_all();
  // Not show_all: redraw() decides which parts of the body are visible.
  body_.show();

  syncAgain_.set_relief(Gtk::RELIEF_NONE);
  syncAgain_.signal_clicked().connect([this] {
    if (session_) session_->syncAgain();
  });
  close_.get_style_context()->add_class("suggested-action");
  // Only answers the dialog; the session is ended by closeSession(), called by whoever ran the
  // dialog or by the destructor.
  close_.signal_clicked().connect([this] { response(Gtk::RESPONSE_CLOSE); });
  get_action_area()->pack_start(syncAgain_, Gtk::PACK_SHRINK);
  get_action_area()->pack_start(close_, Gtk::PACK_SHRINK);
  close_.show();
  // Without a session open() returns at once and would never clear this flag.
  if (!session_) starting_ = false;
  redraw();
}

// Covers a dialog destroyed without an earlier closeSession(); after one, this call does nothing.
P2pSyncDialog::~P2pSyncDialog() { closeSession(); }

Task<void> P2pSyncDialog::open() {
  if (!session_) co_return;
  // Subscribing comes before the start so that statuses reported while the session is starting are
  // not missed.
  statuses_ = session_->watchStatuses([this](const std::vector<PeerSyncStatus>& list) {
    shown_ = list;
    redraw();
  });
  // The dialog may be destroyed while the start is awaited. The token tells whether it still
  // exists, and the local pointer keeps the session alive until startSession() is done without
  // touching a member.
  LifetimeToken alive = lifetime_.token();
  std::shared_ptr<PeerSyncSession> session = session_;
  std::optional<std::string> failure;
  try {
    co_await session->startSession();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The order matters: closed_ is a member and may be read only once the token says the dialog
  // lives. A dialog closed meanwhile is left as it is, whatever the start's outcome.
  if (!alive.alive() || closed_) co_return;
  startFailure_ = std::move(failure);
  starting_ = false;
  redraw();
}

void P2pSyncDialog::closeSession() {
  if (closed_) return;
  // Set first, so that a second call, such as the destructor's, does not stop the session again.
  // The subscription goes before the stop, so statuses sent while stopping no longer redraw the
  // dialog.
  closed_ = true;
  statuses_.disconnect();
  if (session_) {
    // The session is a parameter, not a capture: a coroutine copies its parameters into its frame,
    // while the lambda object is gone after this statement. The copy keeps the session alive until
    // the stop finishes, even if the dialog is destroyed first.
    spawn([](std::shared_ptr<PeerSyncSession> session) -> Task<void> { co_await session->stopSession(); }(session_));
  }
}

// Derives the whole view from session_, startFailure_, starting_ and shown_, so it can be called
// after any change to them.
void P2pSyncDialog::redraw() {
  // Also true while the session is still starting: it means only that a session exists and has not
  // failed to start.
  const bool running = session_ && !startFailure_;
  if (!session_) {
    notice_.set_text("Sync is not configured. Set a user name in Preferences \u2192 Sync first.");
  } else if (startFailure_) {
    notice_.set_text("Could not start peer-to-peer sync: " + *startFailure_);
  }
  notice_.set_visible(!running);
  searchLine_.set_text(starting_ ? "Starting..." : "Looking for devices on this network...");
  search_.set_visible(running);
  hint_.set_visible(running);
  showRows();
  const bool anySyncing = std::any_of(shown_.begin(), shown_.end(),
                                      [](const PeerSyncStatus& s) { return s.state == PeerSyncState::syncing; });
  syncAgain_.set_visible(running);
  // Needs at least one listed peer and none in the middle of a sync.
  syncAgain_.set_sensitive(!shown_.empty() && !anySyncing);
}

// Matches the rows to shown_ by moving each still listed row from rows_ to kept and creating the
// new ones. Reusing a row keeps its widgets, and with them the accessible objects a screen reader
// follows.
void P2pSyncDialog::showRows() {
  const bool running = session_ && !startFailure_;
  std::map<std::string, std::unique_ptr<PeerRow>> kept;
  int position = 0;
  for (const PeerSyncStatus& status : shown_) {
    // The first entry of a device id wins, and a repeat does not advance the position: A, B, A
    // gives A at 0 and B at 1.
    if (kept.contains(status.deviceId)) continue;
    std::unique_ptr<PeerRow> row;
    if (auto it = rows_.find(status.deviceId); it != rows_.end()) {
      row = std::move(it->second);
      rows_.erase(it);
      row->showStatus(status);
      // Moves a kept row to its new place: when A, B becomes B, A, row B goes to 0 and then A to
      // 1.
      rowsBox_.reorder_child(*row, position);
    } else {
      row = std::make_unique<PeerRow>(status);
      rowsBox_.pack_start(*row, Gtk::PACK_SHRINK);
      rowsBox_.reorder_child(*row, position);
    }
    row->set_visible(running);
    ++position;
    kept.emplace(status.deviceId, std::move(row));
  }
  // Whatever is left in rows_ is no longer listed: it leaves the list here.
  rows_ = std::move(kept);
  rowsScroller_.set_visible(running && !rows_.empty());
  // A dialog on screen keeps its height when what it shows asks for more
  // than it needs at least: the list asks for all its rows up to its cap as
  // its least, so the dialog grows to show them, and scrolls from there.
  const int width = rowsScroller_.get_allocated_width() > 1 ? rowsScroller_.get_allocated_width()
                                                             : body_.get_width() - 2 * 12;
  int minimum = 0, natural = 0;
  // The status lines wrap, so the height depends on the width. Before the scroller has been laid
  // out, the width comes from the body less its 12 pixel border on both sides; a body still 1 wide
  // gives 1 - 24 = -23, hence the floor of 1.
  rowsBox_.get_preferred_height_for_width(std::max(width, 1), minimum, natural);
  // Rows needing 100 pixels get 100; rows needing 600 get 240 and scroll.
  rowsScroller_.set_min_content_height(std::min(natural, kMaxRowsHeight));
}

const PeerRow* P2pSyncDialog::rowForTesting(const std::string& deviceId) const {
  const auto it = rows_.find(deviceId);
  return it == rows_.end() ? nullptr : it->second.get();
}

PeerRow::PeerRow(const PeerSyncStatus& status) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6) {
  slot_.set_size_request(20, -1);
  icon_.set_pixel_size(16);
  spinner_.set_size_request(14, 14);
  // Icon and spinner share the slot, and showStatus() shows one of them at a time, so the texts
  // beside it do not shift when the mark changes.
  for (Gtk::Widget* mark : {static_cast<Gtk::Widget*>(&icon_), static_cast<Gtk::Widget*>(&spinner_)}) {
    mark->set_halign(Gtk::ALIGN_CENTER);
    mark->set_valign(Gtk::ALIGN_CENTER);
    slot_.pack_start(*mark, Gtk::PACK_EXPAND_WIDGET);
  }
  pack_start(slot_, Gtk::PACK_SHRINK);
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.get_style_context()->add_class("qiv-p2p-title");
  lines_.pack_start(title_, Gtk::PACK_SHRINK);
  styleText(status_, "qiv-p2p-hint");
  // A long error wraps to at most three lines and is then cut with an ellipsis, so one peer cannot
  // fill the list.
  status_.set_lines(3);
  status_.set_ellipsize(Pango::ELLIPSIZE_END);
  lines_.pack_start(status_, Gtk::PACK_SHRINK);
  pack_start(lines_, Gtk::PACK_EXPAND_WIDGET);
  // Must come before showStatus(), so that the first texts are already set on labels that have
  // accessible objects.
  announceFromTheStart(title_);
  announceFromTheStart(status_);
  showStatus(status);
  // Not show_all, which would reveal both marks and undo the choice showStatus() has just made.
  slot_.show();
  lines_.show_all();
}

void PeerRow::showStatus(const PeerSyncStatus& status) {
  const char* iconName = nullptr;
  const char* style = nullptr;
  switch (status.state) {
    case PeerSyncState::found: iconName = "alarm-symbolic", style = "qiv-p2p-outline"; break;
    // Leaves iconName null, which is what selects the spinner below.
    case PeerSyncState::syncing: break;
    case PeerSyncState::synced: iconName = "emblem-ok-symbolic", style = "qiv-p2p-primary"; break;
    case PeerSyncState::failed: iconName = "dialog-error-symbolic", style = "qiv-p2p-error"; break;
  }
  if (iconName) {
    icon_.set_from_icon_name(iconName, Gtk::ICON_SIZE_MENU);
    icon_.set_pixel_size(16);
    // iconStyle_ remembers the class on the icon, also while the spinner shows, so the old colour
    // is removed before a new one is added. From found through syncing to synced, the outline
    // class stays until synced replaces it with the primary one.
    if (iconStyle_ != style) {
      if (!iconStyle_.empty()) icon_.get_style_context()->remove_class(iconStyle_);
      icon_.get_style_context()->add_class(style);
      iconStyle_ = style;
    }
    spinner_.stop();
  } else {
    spinner_.start();
  }
  icon_.set_visible(iconName != nullptr);
  spinner_.set_visible(iconName == nullptr);

  // An unchanged text is not set again: a screen reader would hear it anew.
  const auto setText = [](Gtk::Label& label, const std::string& text) {
    if (label.get_text() != text) label.set_text(text);
  };
  setText(title_, status.label() + (status.address ? " (" + *status.address + ")" : ""));
  // The tooltip carries the device id, which tells apart peers that share a name.
  if (title_.get_tooltip_text() != status.deviceId) title_.set_tooltip_text(status.deviceId);
  setText(status_, peerStatusText(status));
}

std::string PeerRow::markForTesting() const {
  if (!icon_.get_visible()) return "";
  return icon_.property_icon_name().get_value();
}

std::string P2pSyncDialog::textForTesting() const {
  std::string out;
  collectTexts(body_, out);
  return out;
}

const Provider<P2pSyncOpener> p2pSyncDialogProvider("p2pSyncDialogProvider", [](ProviderRef&) {
  return P2pSyncOpener([](ViewContext context, ProviderContainer&) {
    MessageBar::show(context, "Sync P2P is not available in this build", MessageKind::failure);
  });
});

P2pSyncOpener p2pSyncDialogOpener() {
  return [](ViewContext, ProviderContainer& container) {
    // The coroutine owns the dialog but takes the container by reference, so the container must
    // outlive the dialog's run.
    spawn([](ProviderContainer& container) -> Task<void> {
      auto dialog = std::make_unique<P2pSyncDialog>(container);
      // Spawned rather than awaited, so the dialog can be on screen with "Starting..." while the
      // session starts.
      spawn(dialog->open());
      co_await runDialog(*dialog);
      // Ends the session as soon as the run is over, before the dialog itself is destroyed.
      dialog->closeSession();
    }(container));
  };
}

}  // namespace qiv
