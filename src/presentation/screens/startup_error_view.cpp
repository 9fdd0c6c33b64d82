/*
 * Lays out an error symbol, a heading, a message and two buttons in a centred column of limited
 * width. It acts on nothing itself: the clicks are passed on as signals, and the owner decides
 * what follows.
 */
#include "presentation/screens/startup_error_view.h"

#include "presentation/widgets/shell_styles.h"

namespace qiv {

namespace {

void setIconAndLabel(Gtk::Button& button, const char* iconName, const char* label) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  // GTK hides button images by default when there is a label, so the image must be asked for
  // explicitly.
  image->set_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  button.set_image(*image);
  button.set_always_show_image(true);
  button.set_label(label);
}

}  // namespace

StartupErrorView::StartupErrorView() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  ensureShellStyles();
  symbol_.set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
  symbol_.set_pixel_size(64);
  symbol_.get_style_context()->add_class("qiv-error-symbol");
  heading_.set_text("Failed to Open Database");
  heading_.get_style_context()->add_class("qiv-headline-small");
  Pango::AttrList bold;
  // A new attribute covers the whole text, so no range needs setting.
  Pango::AttrInt weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
  bold.insert(weight);
  heading_.set_attributes(bold);
  heading_.set_line_wrap(true);
  heading_.set_justify(Gtk::JUSTIFY_CENTER);
  message_.set_justify(Gtk::JUSTIFY_CENTER);
  message_.set_line_wrap(true);
  // Breaks inside a word when it must, so a long path without spaces still fits the column.
  message_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  message_.set_max_width_chars(1);  // wrap at the column's width
  message_.set_selectable(true);
  // A selectable label would otherwise take the keyboard focus ahead of the buttons.
  message_.set_can_focus(false);
  message_.get_style_context()->add_class("qiv-muted");

  setIconAndLabel(openAnotherButton_, "folder-open-symbolic", "Open another database…");
  setIconAndLabel(retryButton_, "view-refresh-symbolic", "Retry");
  retryButton_.get_style_context()->add_class(GTK_STYLE_CLASS_SUGGESTED_ACTION);
  openAnotherButton_.signal_clicked().connect([this] { openAnother_.emit(); });
  retryButton_.signal_clicked().connect([this] { retry_.emit(); });
  buttons_.set_halign(Gtk::ALIGN_CENTER);
  buttons_.pack_start(openAnotherButton_, Gtk::PACK_SHRINK);
  buttons_.pack_start(retryButton_, Gtk::PACK_SHRINK);

  column_.set_border_width(24);
  column_.pack_start(symbol_, Gtk::PACK_SHRINK);
  column_.pack_start(heading_, Gtk::PACK_SHRINK);
  column_.pack_start(message_, Gtk::PACK_SHRINK);
  column_.pack_start(buttons_, Gtk::PACK_SHRINK);
  limit_.add(column_);
  limit_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(limit_, Gtk::PACK_EXPAND_WIDGET);
  // Shows the contents but not the view itself, which its owner shows when it is needed.
  show_all_children();
}

// Set as plain text, so characters such as & or < in a path are not read as markup.
void StartupErrorView::setMessage(const std::string& message) { message_.set_text(message); }

}  // namespace qiv
