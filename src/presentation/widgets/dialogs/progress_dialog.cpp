#include "presentation/widgets/dialogs/progress_dialog.h"

#include "presentation/widgets/dialogs/dialog_runner.h"

namespace qiv {

ProgressDialog::ProgressDialog(std::string text) : label_(text) {
  dialog_.set_deletable(false);
  dialog_.set_resizable(false);
  row_.set_border_width(24);
  row_.pack_start(spinner_, Gtk::PACK_SHRINK);
  row_.pack_start(label_, Gtk::PACK_SHRINK);
  dialog_.get_content_area()->pack_start(row_);
  row_.show_all();
  spinner_.start();
  // Escape would answer the dialog like its close button does.
  dialog_.signal_key_press_event().connect([](GdkEventKey* event) { return event->keyval == GDK_KEY_Escape; },
                                           false);
  dialog_.signal_delete_event().connect([](GdkEventAny*) { return true; }, false);
}

ProgressDialog::~ProgressDialog() { close(); }

void ProgressDialog::open() {
  if (running_) return;
  running_.emplace(runDialog(dialog_, DialogOptions{.closeOnClickOutside = false}));
}

void ProgressDialog::close() { running_.reset(); }

}  // namespace qiv
