// "Sync P2P": the one place peer sync runs. Opening it starts the peer
// session (this device becomes visible on the local network and syncs with
// every device of the account that has the dialog open too); closing it,
// however that happens, ends the session. It shows the start, the search
// and one row per peer with its progress, and offers "Sync Again".
//
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

enum class PeerSyncState { found, syncing, synced, failed };

// What the dialog shows of one peer.
struct PeerSyncStatus {
  std::string deviceId;
  std::optional<std::string> deviceName;
  std::optional<std::string> address;
  PeerSyncState state = PeerSyncState::found;
  std::int64_t changesApplied = 0;  // from this peer in this session
  std::optional<std::string> error;

  // The name trimmed when that is not empty, else the device id.
  std::string label() const;

  friend bool operator==(const PeerSyncStatus&, const PeerSyncStatus&) = default;
};

// The peer session of the open database, as the dialog drives it.
class PeerSyncSession {
 public:
  virtual ~PeerSyncSession();
  // Throws what keeps the session from starting (no database password, no
  // user name, a port that cannot be bound).
  [[nodiscard]] virtual Task<void> startSession() = 0;
  [[nodiscard]] virtual Task<void> stopSession() = 0;
  virtual void syncAgain() = 0;
  // Calls `listener` with every new list of statuses, in order of first
  // sighting, until the connection goes.
  virtual sigc::connection watchStatuses(std::function<void(const std::vector<PeerSyncStatus>&)> listener) = 0;
};

// The session of the current coordinator, read when the dialog opens; null
// while no database is open or the sync identity is not configured.
using PeerSyncSessionLookup = std::function<std::shared_ptr<PeerSyncSession>(ProviderContainer&)>;
// By default there is never a session.
extern const Provider<PeerSyncSessionLookup> peerSyncSessionProvider;

// The status line of a peer's row.
std::string peerStatusText(const PeerSyncStatus& status);

// One peer's row: the state mark in a slot 20 pixels wide, the title line
// above the status line. A row lives as long as its peer is listed and
// changes its parts in place, so a screen reader hears each new status as
// a change of the same line rather than a line replaced.
class PeerRow : public Gtk::Box {
 public:
  explicit PeerRow(const PeerSyncStatus& status);

  // Shows `status`, which has this row's device id.
  void showStatus(const PeerSyncStatus& status);

  // For tests.
  const Gtk::Label& titleForTesting() const { return title_; }
  const Gtk::Label& statusForTesting() const { return status_; }
  // The icon name of the mark; empty while the busy indicator shows.
  std::string markForTesting() const;

 private:
  Gtk::Box slot_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Image icon_;
  Gtk::Spinner spinner_;
  std::string iconStyle_;
  Gtk::Box lines_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label status_;
};

class P2pSyncDialog : public Gtk::Dialog {
 public:
  explicit P2pSyncDialog(ProviderContainer& container);
  ~P2pSyncDialog() override;

  // Starts the session (when there is one); resumes when it started or
  // failed to.
  [[nodiscard]] Task<void> open();
  // Ends the subscription and the session, without waiting for the stop.
  void closeSession();

  // For tests: the visible texts, one a line.
  std::string textForTesting() const;
  Gtk::Button& syncAgainForTesting() { return syncAgain_; }
  // The row of `deviceId`; null when that device is not listed.
  const PeerRow* rowForTesting(const std::string& deviceId) const;

 private:
  void redraw();
  void showRows();

  std::shared_ptr<PeerSyncSession> session_;
  sigc::connection statuses_;
  std::vector<PeerSyncStatus> shown_;
  bool starting_ = true;
  std::optional<std::string> startFailure_;
  bool closed_ = false;

  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label notice_;  // not configured, or the start failure
  Gtk::Box search_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Spinner searching_;
  Gtk::Label searchLine_;
  Gtk::Label hint_;
  // The rows scroll below the hint once they fill kMaxRowsHeight, so that
  // however many devices announce themselves the dialog keeps its size and
  // its buttons stay in reach.
  static constexpr int kMaxRowsHeight = 240;
  Gtk::ScrolledWindow rowsScroller_;
  Gtk::Box rowsBox_{Gtk::ORIENTATION_VERTICAL, 8};
  // One row per listed device id, packed in rowsBox_ in the shown order;
  // after it, so a row leaves it before it goes.
  std::map<std::string, std::unique_ptr<PeerRow>> rows_;
  Gtk::Button syncAgain_{"Sync Again"};
  Gtk::Button close_{"Close"};
  LifetimeGuard lifetime_;  // last: tokens die first
};

// Opens "Sync P2P" over `context`'s window and returns at once.
using P2pSyncOpener = std::function<void(ViewContext context, ProviderContainer& container)>;
// The opener of the menus; by default it says peer sync is not in this build.
extern const Provider<P2pSyncOpener> p2pSyncDialogProvider;
// The real dialog, as app_main wires it.
P2pSyncOpener p2pSyncDialogOpener();

}  // namespace qiv
