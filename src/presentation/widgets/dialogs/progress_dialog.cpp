#include "presentation/widgets/dialogs/progress_dialog.h"
#include "presentation/widgets/shown_by_state.h"

#include "presentation/widgets/dialogs/dialog_runner.h"

namespace qiv {

ProgressDialog::ProgressDialog(std::string text) : label_(text) {
  // Untitled, the window manager names it by the application id.
  dialog_.set_title("Qiv");
  dialog_.set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);
  dialog_.set_skip_taskbar_hint(true);
  dialog_.set_deletable(false);
  dialog_.set_resizable(false);
  row_.set_border_width(24);
  row_.pack_start(spinner_, Gtk::PACK_SHRINK);
  label_.set_xalign(0.0f);
  detail_.set_xalign(0.0f);
  detail_.get_style_context()->add_class("dim-label");
  column_.pack_start(label_, Gtk::PACK_SHRINK);
  column_.pack_start(detail_, Gtk::PACK_SHRINK);
  row_.pack_start(column_, Gtk::PACK_SHRINK);
  dialog_.get_content_area()->pack_start(row_);
  row_.show_all();
  showWhen(detail_, false);
  spinner_.start();
  // Escape, the close button and a click outside all answer the dialog
  // with RESPONSE_DELETE_EVENT; stopping that answer before anyone awaiting
  // the dialog sees it keeps the dialog up. close() ends the wait instead.
  dialog_.signal_response().connect(
      [this](int response) {
        if (response == Gtk::RESPONSE_DELETE_EVENT) g_signal_stop_emission_by_name(dialog_.gobj(), "response");
      },
      false);
  // GtkDialog's own delete handler lets the window be destroyed afterwards.
  dialog_.signal_delete_event().connect([](GdkEventAny*) { return true; });
}

ProgressDialog::~ProgressDialog() { close(); }

void ProgressDialog::open() {
  if (running_) return;
  running_.emplace(runDialog(dialog_, DialogOptions{.closeOnClickOutside = false}));
}

void ProgressDialog::close() { running_.reset(); }

void ProgressDialog::setDetail(const std::string& detail) {
  detail_.set_text(detail);
  showWhen(detail_, !detail.empty());
}

}  // namespace qiv
