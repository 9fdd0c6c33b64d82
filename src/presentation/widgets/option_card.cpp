/*
 * Builds the card once in the constructor, as a row of symbol, texts and chevron inside the
 * button, then hands the changeable parts to setSubtitle and setAction, so that later calls take
 * the same path as the first. The stored action decides both whether the card is sensitive and
 * what a click runs.
 */
#include "presentation/widgets/option_card.h"

#include <utility>

#include "presentation/widgets/shell_styles.h"

namespace qiv {

OptionCard::OptionCard(const std::string& symbol, const std::string& title, const std::string& subtitle, bool isPath,
                       std::function<void()> action) {
  ensureShellStyles();
  get_style_context()->add_class("qiv-option-card");
  symbol_.set_from_icon_name(symbol, Gtk::ICON_SIZE_DND);
  symbol_.get_style_context()->add_class("qiv-primary-symbol");
  title_.set_text(title);
  title_.set_xalign(0.0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.get_style_context()->add_class("qiv-semibold");
  subtitle_.set_xalign(0.0);
  subtitle_.set_line_wrap(true);
  subtitle_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  subtitle_.set_lines(2);
  subtitle_.set_ellipsize(Pango::ELLIPSIZE_END);
  subtitle_.set_max_width_chars(1);  // wrap at the card's width
  subtitle_.get_style_context()->add_class("qiv-muted");
  subtitle_.get_style_context()->add_class("qiv-body-small");
  texts_.set_valign(Gtk::ALIGN_CENTER);
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  texts_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  chevron_.set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  chevron_.get_style_context()->add_class("qiv-muted");
  row_.pack_start(symbol_, Gtk::PACK_SHRINK);
  row_.pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  row_.pack_start(chevron_, Gtk::PACK_SHRINK);
  add(row_);
  row_.show_all();
  setSubtitle(subtitle, isPath);
  setAction(std::move(action));
}

// Undoes what an earlier call set: going from a path to plain text takes away the monospace class
// and the tooltip, which would otherwise keep showing the old path.
void OptionCard::setSubtitle(const std::string& subtitle, bool isPath) {
  subtitle_.set_text(subtitle);
  if (isPath) {
    subtitle_.get_style_context()->add_class("qiv-monospace");
    subtitle_.set_tooltip_text(subtitle);
  } else {
    subtitle_.get_style_context()->remove_class("qiv-monospace");
    subtitle_.set_has_tooltip(false);
  }
}

void OptionCard::setAction(std::function<void()> action) {
  action_ = std::move(action);
  set_sensitive(static_cast<bool>(action_));
}

// Calling an empty std::function throws, hence the test even though setAction makes such a card
// insensitive.
void OptionCard::on_clicked() {
  if (action_) action_();
}

}  // namespace qiv
