/*
 * Puts a caption, a masked entry with a reveal button, and an error line into one vertical box.
 * visible_ is the single record of whether the text is readable: toggleVisibility() flips it and
 * showVisibility() brings the entry, symbol and tooltip into line with it. The error line is
 * driven separately, through setError().
 */
#include "presentation/widgets/dialogs/password_field.h"

#include "presentation/widgets/shell_styles.h"

namespace qiv {

PasswordField::PasswordField(const std::string& caption) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4) {
  ensureShellStyles();
  caption_.set_text(caption);
  caption_.set_xalign(0.0);
  caption_.set_mnemonic_widget(entry_);

  entry_.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  entry_.set_invisible_char(0x2022);
  entry_.set_hexpand(true);
  // Enter only emits the activate signal, leaving the owner to decide what it does.
  entry_.set_activates_default(false);
  toggle_.set_image(toggleImage_);
  toggle_.set_relief(Gtk::RELIEF_NONE);
  // Tab goes from the entry straight to the next input, not to this button.
  toggle_.set_can_focus(false);
  toggle_.signal_clicked().connect(sigc::mem_fun(*this, &PasswordField::toggleVisibility));
  row_.get_style_context()->add_class(GTK_STYLE_CLASS_LINKED);
  row_.pack_start(entry_, Gtk::PACK_EXPAND_WIDGET);
  row_.pack_start(toggle_, Gtk::PACK_SHRINK);

  error_.set_xalign(0.0);
  error_.set_line_wrap(true);
  error_.get_style_context()->add_class("error");
  // Keeps a show_all() on a surrounding container from revealing the empty line; setError() shows
  // it explicitly.
  error_.set_no_show_all(true);

  pack_start(caption_, Gtk::PACK_SHRINK);
  pack_start(row_, Gtk::PACK_SHRINK);
  pack_start(error_, Gtk::PACK_SHRINK);
  caption_.show();
  row_.show_all();
  showVisibility();
}

std::string PasswordField::text() const { return entry_.get_text(); }

void PasswordField::setError(std::optional<std::string> message) {
  if (message) {
    error_.set_text(*message);
    error_.show();
    entry_.get_style_context()->add_class("error");
  } else {
    error_.set_text("");
    error_.hide();
    entry_.get_style_context()->remove_class("error");
  }
}

void PasswordField::toggleVisibility() {
  visible_ = !visible_;
  showVisibility();
}

void PasswordField::showVisibility() {
  entry_.set_visibility(visible_);
  // The symbol names what a press does: reveal hidden text, hide shown text.
  toggleImage_.set_from_icon_name(visible_ ? "view-conceal-symbolic" : "view-reveal-symbolic", Gtk::ICON_SIZE_BUTTON);
  toggle_.set_tooltip_text(visible_ ? "Hide password" : "Show password");
}

}  // namespace qiv
