#include "presentation/widgets/status_bar/sync_indicator.h"

#include "presentation/widgets/sync/pending_sync_preview.h"

namespace qiv {

namespace {

// Cloud icons: the desktop theme's when it has them, else the bundle's
// (addBundledIconsToTheme).
struct SyncLook {
  const char* iconName;
  const char* colorClass;
  const char* tooltip;
};

SyncLook lookOf(domain::SyncStatus status) {
  switch (status) {
    case domain::SyncStatus::disabled:
      return {"cloud-off-symbolic", "qiv-sync-grey", "Sync disabled \u2014 click to sync"};
    case domain::SyncStatus::unknown:
      return {"cloud-queue-symbolic", "qiv-sync-grey", "Not synced yet \u2014 click to sync"};
    case domain::SyncStatus::idle:
      return {"cloud-done-symbolic", "qiv-sync-green", "Synced \u2014 click to sync"};
    case domain::SyncStatus::syncing:
      return {"", "", "Syncing..."};
    case domain::SyncStatus::error:
      return {"cloud-off-symbolic", "qiv-sync-red", "Sync error \u2014 click to retry"};
    case domain::SyncStatus::warning:
      return {"cloud-done-symbolic", "qiv-sync-orange",
              "Synced with warnings: some packets could not be read \u2014 click to sync"};
    case domain::SyncStatus::pendingChanges:
      break;
  }
  return {"cloud-upload-symbolic", "qiv-sync-orange", "Pending changes \u2014 click to sync"};
}

}  // namespace

SyncIndicator::SyncIndicator(ProviderContainer& container, domain::SyncStatus status, std::function<void()> onClick)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  const SyncLook look = lookOf(status);
  set_valign(Gtk::ALIGN_CENTER);
  if (status == domain::SyncStatus::syncing) {
    spinner_.set_size_request(14, 14);
    spinner_.set_tooltip_text(look.tooltip);
    // An icon alone tells a screen reader nothing; the tooltip says it.
    spinner_.get_accessible()->set_name(look.tooltip);
    spinner_.start();
    pack_start(spinner_, Gtk::PACK_SHRINK);
    show_all_children();
    return;
  }
  icon_.set_from_icon_name(look.iconName, Gtk::ICON_SIZE_MENU);
  icon_.set_pixel_size(16);
  icon_.get_style_context()->add_class(look.colorClass);
  button_.add(icon_);
  button_.set_relief(Gtk::RELIEF_NONE);
  button_.set_focus_on_click(false);
  button_.set_tooltip_text(look.tooltip);
  button_.get_accessible()->set_name(look.tooltip);
  button_.get_style_context()->add_class("qiv-sync-indicator");
  button_.signal_clicked().connect(std::move(onClick));
  preview_ = std::make_unique<PendingSyncPreview>(container, button_);
  pack_start(*preview_, Gtk::PACK_SHRINK);
  show_all_children();
}

SyncIndicator::~SyncIndicator() {
  // The preview holds the button as its child: take it out first so that
  // neither is destroyed while still in the other.
  if (preview_) preview_->remove();
}

}  // namespace qiv
