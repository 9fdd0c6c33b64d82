// Wraps the status bar's sync indicator and, once the pointer has rested on
// it for 3 s, shows a card above it with the local changes waiting to sync:
// how many items and changes, the items changed last with what changed and
// when, and how many more. It changes nothing. While it shows, it follows
// the store's change history: a sync that sent the changes, or a new
// change, is on the card without anyone asking. The card stays while the
// pointer is on the indicator or on the card and goes 120 ms after it left
// both; a generation number drops loads that a newer load or a hide
// overtook.
//
// Main loop only.
#pragma once

#include <gtkmm/bin.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/utils/instant.h"
#include "presentation/widgets/sync/pending_changes_source.h"

namespace qiv {

class ProviderContainer;

// The changed fields as the card words them, each word once, joined by ", ".
std::string pendingFieldsLabel(const std::vector<std::string>& fields);
// How long ago `latest` was at `now`: "just now", "<m> min ago", "<h> h ago"
// or "<d> d ago", cut toward zero.
std::string pendingAgo(Instant latest, Instant now);
// "Waiting to sync: <n> item(s), <m> change(s)".
std::string pendingHeadline(const PendingPreview& preview);

class PendingSyncPreview : public Gtk::Bin {
 public:
  static constexpr int kShowDelayMs = 3000;
  static constexpr int kHideDelayMs = 120;

  // Holds `child` (owned by the caller, which keeps it alive as long as
  // the preview). `container` outlives the preview.
  PendingSyncPreview(ProviderContainer& container, Gtk::Widget& child);
  ~PendingSyncPreview() override;

  // For tests.
  bool cardShownForTesting() const { return card_.get_visible(); }
  std::string cardTextForTesting() const;
  Gtk::Window& cardForTesting() { return card_; }
  bool iconHoveredForTesting() const { return iconHover_; }
  bool cardHoveredForTesting() const { return cardHover_; }

 private:
  void onIconEnter();
  void onIconExit();
  void onCardEnter();
  void onCardExit();
  void scheduleHide();
  // Reads the preview: for the card to come (`shown` false), or anew for
  // the card on screen, which goes once nothing is pending.
  void load(bool shown = false);
  void buildCard();
  void placeCard();

  ProviderContainer& container_;
  Gtk::Widget& child_;
  Gtk::Window card_{Gtk::WINDOW_POPUP};
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 0};
  ScopedConnection showTimer_, hideTimer_;
  std::vector<sigc::connection> pointer_;
  ScopedConnection historyChanged_;
  bool iconHover_ = false;
  bool cardHover_ = false;
  std::uint64_t generation_ = 0;
  std::optional<PendingPreview> preview_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
