#include "presentation/widgets/sync/pending_sync_preview.h"

namespace qiv {

PendingSyncPreview::PendingSyncPreview(ProviderContainer& container, Gtk::Widget& child) : container_(container) {
  (void)container_;
  add(child);
}

PendingSyncPreview::~PendingSyncPreview() = default;

}  // namespace qiv
