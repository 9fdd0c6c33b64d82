// The sync dialogs opened from the menus, the shortcuts and the main
// screen: peer sync, the sync log and the progress of a relay run. Each is
// modal over the application window, closed also by a click outside, and
// completes when it closes. Main loop only; `context` and `container`
// outlive the dialog. The sync screens fill them in; until then each shows
// an empty dialog under its title.
#pragma once

#include <gtkmm/widget.h>

#include "core/async/task.h"

namespace qiv {

class ProviderContainer;

// The peer sync dialog; nearby devices are looked for only while it is open.
[[nodiscard]] Task<void> showP2pSyncDialog(Gtk::Widget& context, ProviderContainer& container);
// The sync journal.
[[nodiscard]] Task<void> showSyncLogDialog(Gtk::Widget& context, ProviderContainer& container);
// The stages and result of the relay run in progress; closes itself after
// a successful run when `autoCloseOnSuccess`.
[[nodiscard]] Task<void> showSyncProgressDialog(Gtk::Widget& context, ProviderContainer& container,
                                                bool autoCloseOnSuccess = false);

}  // namespace qiv
