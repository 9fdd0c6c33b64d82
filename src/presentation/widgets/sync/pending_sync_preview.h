// Wraps the status bar's sync indicator and, while the pointer rests on it,
// shows the local changes waiting to sync. The sync screens fill in the
// card; until then the indicator passes through unchanged.
// Main loop only.
#pragma once

#include <gtkmm/bin.h>

namespace qiv {

class ProviderContainer;

class PendingSyncPreview : public Gtk::Bin {
 public:
  // Holds `child` (owned by the caller, which keeps it alive as long as
  // the preview). `container` outlives the preview.
  PendingSyncPreview(ProviderContainer& container, Gtk::Widget& child);
  ~PendingSyncPreview() override;

 private:
  ProviderContainer& container_;
};

}  // namespace qiv
