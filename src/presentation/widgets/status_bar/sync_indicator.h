// The status bar's sync state: a spinner while syncing, otherwise a
// clickable icon in the state's colour, wrapped in PendingSyncPreview.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <memory>

#include "presentation/providers/sync_providers.h"

namespace qiv {

class PendingSyncPreview;

class SyncIndicator : public Gtk::Box {
 public:
  // Shows `status`; `onClick` runs on a click in every state but syncing.
  // `container` outlives the indicator.
  SyncIndicator(ProviderContainer& container, domain::SyncStatus status, std::function<void()> onClick);
  ~SyncIndicator() override;

 private:
  Gtk::Spinner spinner_;
  Gtk::Button button_;
  Gtk::Image icon_;
  std::unique_ptr<PendingSyncPreview> preview_;
};

}  // namespace qiv
