/*
 * The three dialogs are one empty modal window whose title is also its only text.
 */
#include "presentation/widgets/dialogs/sync_dialogs.h"

#include <gtkmm/dialog.h>
#include <gtkmm/label.h>

#include "presentation/widgets/dialogs/dialog_runner.h"

namespace qiv {

namespace {

// The title is taken by value and, like the dialog and label, lives in the coroutine frame, so all
// stay valid until runDialog completes.
Task<void> showEmptyDialog(std::string title) {
  Gtk::Dialog dialog(title, true);
  dialog.set_default_size(360, 160);
  Gtk::Label body(title);
  body.get_style_context()->add_class("dim-label");
  dialog.get_content_area()->pack_start(body, Gtk::PACK_EXPAND_WIDGET);
  body.show();
  co_await runDialog(dialog);
}

}  // namespace

Task<void> showP2pSyncDialog(Gtk::Widget&, ProviderContainer&) { return showEmptyDialog("Sync P2P"); }

Task<void> showSyncLogDialog(Gtk::Widget&, ProviderContainer&) { return showEmptyDialog("Sync Log"); }

Task<void> showSyncProgressDialog(Gtk::Widget&, ProviderContainer&, bool) { return showEmptyDialog("Sync"); }

}  // namespace qiv
