/*
 * Lays out the bar in its constructor and through addAction, after which install places it in the
 * dialog. The close button sends its response through the dialog, so code waiting for the dialog's
 * answer gets it as from an ordinary dialog button.
 */
#include "presentation/widgets/dialogs/compact_dialog_bar.h"

namespace qiv {

// `tooltip` must not be null, since its first character is read; an empty one leaves the button's
// present tooltip alone.
void setUpBarIconButton(Gtk::Button& button, const char* icon, const char* tooltip) {
  button.set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  button.set_relief(Gtk::RELIEF_NONE);
  if (*tooltip != '\0') button.set_tooltip_text(tooltip);
}

CompactDialogBar::CompactDialogBar(Gtk::Dialog& dialog, const std::string& title, const char* closeTooltip,
                                   int closeResponse)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8), dialog_(dialog), title_(title) {
  set_border_width(4);
  setUpBarIconButton(close_, "window-close-symbolic", closeTooltip);
  close_.signal_clicked().connect([this, closeResponse] { dialog_.response(closeResponse); });
  title_.get_style_context()->add_class("qiv-title-large");
  title_.set_xalign(0);
  // Titles that follow the dialog's state can outgrow a narrow window.
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  pack_start(close_, Gtk::PACK_SHRINK);
  pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
}

void CompactDialogBar::addAction(Gtk::Widget& action) { pack_start(action, Gtk::PACK_SHRINK); }

Gtk::Button& CompactDialogBar::addIconAction(const char* icon, const char* tooltip) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  setUpBarIconButton(*button, icon, tooltip);
  addAction(*button);
  return *button;
}

void CompactDialogBar::install(Gtk::Window* window) {
  show_all();
  dialog_.get_content_area()->pack_start(*this, Gtk::PACK_SHRINK);
  // Copies the window's size at this moment; later resizing of the window is not followed.
  if (window) dialog_.set_default_size(window->get_allocated_width(), window->get_allocated_height());
  dialog_.get_action_area()->hide();
}

}  // namespace qiv
