#include "presentation/widgets/dialogs/p2p_sync_dialog.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/spinner.h>

#include <algorithm>
#include <exception>

#include "core/async/spawn.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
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
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

Gtk::Label* text(const std::string& content, const char* style = nullptr) {
  auto* label = Gtk::make_managed<Gtk::Label>(content);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_max_width_chars(1);
  label->set_hexpand(true);
  if (style) label->get_style_context()->add_class(style);
  return label;
}

Gtk::Image* icon(const char* name, const char* style) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name, Gtk::ICON_SIZE_MENU);
  image->set_pixel_size(16);
  image->get_style_context()->add_class(style);
  return image;
}

void collectTexts(const Gtk::Widget& widget, std::string& out) {
  if (!widget.get_visible()) return;
  if (const auto* label = dynamic_cast<const Gtk::Label*>(&widget)) {
    if (label->get_text().empty()) return;
    if (!out.empty()) out += "\n";
    out += label->get_text();
    return;
  }
  if (const auto* box = dynamic_cast<const Gtk::Container*>(&widget)) {
    for (const Gtk::Widget* child : const_cast<Gtk::Container*>(box)->get_children()) collectTexts(*child, out);
  }
}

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
      return "Synced \u2014 " + std::to_string(status.changesApplied) +
             (status.changesApplied == 1 ? " change" : " changes") + " received";
    case PeerSyncState::failed: return "Failed \u2014 " + status.error.value_or("unknown error");
  }
  return "";
}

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
  content->pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
  content->show_all();

  syncAgain_.set_relief(Gtk::RELIEF_NONE);
  syncAgain_.signal_clicked().connect([this] {
    if (session_) session_->syncAgain();
  });
  close_.get_style_context()->add_class("suggested-action");
  close_.signal_clicked().connect([this] { response(Gtk::RESPONSE_CLOSE); });
  get_action_area()->pack_start(syncAgain_, Gtk::PACK_SHRINK);
  get_action_area()->pack_start(close_, Gtk::PACK_SHRINK);
  close_.show();
  if (!session_) starting_ = false;
  redraw();
}

P2pSyncDialog::~P2pSyncDialog() { closeSession(); }

Task<void> P2pSyncDialog::open() {
  if (!session_) co_return;
  statuses_ = session_->watchStatuses([this](const std::vector<PeerSyncStatus>& list) {
    shown_ = list;
    redraw();
  });
  LifetimeToken alive = lifetime_.token();
  std::shared_ptr<PeerSyncSession> session = session_;
  std::optional<std::string> failure;
  try {
    co_await session->startSession();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!alive.alive() || closed_) co_return;
  startFailure_ = std::move(failure);
  starting_ = false;
  redraw();
}

void P2pSyncDialog::closeSession() {
  if (closed_) return;
  closed_ = true;
  statuses_.disconnect();
  if (session_) {
    spawn([](std::shared_ptr<PeerSyncSession> session) -> Task<void> { co_await session->stopSession(); }(session_));
  }
}

void P2pSyncDialog::redraw() {
  for (Gtk::Widget* child : body_.get_children()) body_.remove(*child);
  const bool running = session_ && !startFailure_;
  if (!session_) {
    body_.pack_start(*text("Sync is not configured. Set a user name in Preferences \u2192 Sync first."),
                     Gtk::PACK_SHRINK);
  } else if (startFailure_) {
    body_.pack_start(*text("Could not start peer-to-peer sync: " + *startFailure_), Gtk::PACK_SHRINK);
  } else {
    auto* search = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_size_request(14, 14);
    spinner->start();
    search->pack_start(*spinner, Gtk::PACK_SHRINK);
    search->pack_start(*text(starting_ ? "Starting..." : "Looking for devices on this network..."),
                       Gtk::PACK_EXPAND_WIDGET);
    body_.pack_start(*search, Gtk::PACK_SHRINK);
    body_.pack_start(*text("Open Sync P2P... on the other device too. Devices sync as soon as they find each other; "
                           "they stop being visible when this window is closed.",
                           "qiv-p2p-hint"),
                     Gtk::PACK_SHRINK);
    for (const PeerSyncStatus& status : shown_) body_.pack_start(peerRow(status), Gtk::PACK_SHRINK);
  }
  const bool anySyncing = std::any_of(shown_.begin(), shown_.end(),
                                      [](const PeerSyncStatus& s) { return s.state == PeerSyncState::syncing; });
  syncAgain_.set_visible(running);
  syncAgain_.set_sensitive(!shown_.empty() && !anySyncing);
  body_.show_all();
}

Gtk::Widget& P2pSyncDialog::peerRow(const PeerSyncStatus& status) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* slot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  slot->set_size_request(20, -1);
  Gtk::Widget* mark = nullptr;
  switch (status.state) {
    case PeerSyncState::found: mark = icon("alarm-symbolic", "qiv-p2p-outline"); break;
    case PeerSyncState::syncing: {
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->set_size_request(14, 14);
      spinner->start();
      mark = spinner;
      break;
    }
    case PeerSyncState::synced: mark = icon("emblem-ok-symbolic", "qiv-p2p-primary"); break;
    case PeerSyncState::failed: mark = icon("dialog-error-symbolic", "qiv-p2p-error"); break;
  }
  mark->set_halign(Gtk::ALIGN_CENTER);
  mark->set_valign(Gtk::ALIGN_CENTER);
  slot->pack_start(*mark, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(*slot, Gtk::PACK_SHRINK);
  auto* lines = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* title = Gtk::make_managed<Gtk::Label>(status.label() + (status.address ? " (" + *status.address + ")" : ""));
  title->set_xalign(0);
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  title->set_tooltip_text(status.deviceId);
  title->get_style_context()->add_class("qiv-p2p-title");
  lines->pack_start(*title, Gtk::PACK_SHRINK);
  Gtk::Label* line = text(peerStatusText(status), "qiv-p2p-hint");
  line->set_lines(3);
  line->set_ellipsize(Pango::ELLIPSIZE_END);
  lines->pack_start(*line, Gtk::PACK_SHRINK);
  row->pack_start(*lines, Gtk::PACK_EXPAND_WIDGET);
  return *row;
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
    spawn([](ProviderContainer& container) -> Task<void> {
      auto dialog = std::make_unique<P2pSyncDialog>(container);
      spawn(dialog->open());
      co_await runDialog(*dialog);
      dialog->closeSession();
    }(container));
  };
}

}  // namespace qiv
