/*
 * Builds a row with a title that takes the spare width and four buttons after it, then keeps the
 * title text and the search strike up to date. Apart from the menu button, the buttons carry only
 * an action name, so their clicks and sensitivity follow the "main" action group found on the bar
 * or a widget above it. setSearchShown changes a flag and asks for a redraw; drawStrike reads the
 * flag when GTK paints the image.
 */
#include "presentation/widgets/compact_app_bar.h"

#include <atkmm/object.h>

#include "presentation/widgets/widget_styles.h"

namespace qiv {

CompactAppBar::CompactAppBar(const Glib::RefPtr<Gio::MenuModel>& menu) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2) {
  installWidgetStyles();
  get_style_context()->add_class("qiv-app-bar");
  set_size_request(-1, 48);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.set_single_line_mode(true);
  title_.set_xalign(0.0);
  title_.get_style_context()->add_class("qiv-app-bar-title");
  pack_start(title_, Gtk::PACK_EXPAND_WIDGET);

  searchImage_.set_from_icon_name("system-search-symbolic", Gtk::ICON_SIZE_BUTTON);
  // Connected after the default handler, so the symbol is painted first and the strike lands on
  // top of it.
  searchImage_.signal_draw().connect(sigc::mem_fun(*this, &CompactAppBar::drawStrike), /*after=*/true);
  search_.add(searchImage_);
  search_.set_tooltip_text("Find");
  search_.set_relief(Gtk::RELIEF_NONE);
  search_.set_valign(Gtk::ALIGN_CENTER);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(search_.gobj()), "main.toggle-search-compact");

  sync_.set_image_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_BUTTON);
  sync_.set_tooltip_text("Sync now");
  sync_.set_relief(Gtk::RELIEF_NONE);
  sync_.set_valign(Gtk::ALIGN_CENTER);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(sync_.gobj()), "main.sync-now");

  menu_.set_image_from_icon_name("open-menu-symbolic", Gtk::ICON_SIZE_BUTTON);
  menu_.set_relief(Gtk::RELIEF_NONE);
  menu_.set_valign(Gtk::ALIGN_CENTER);
  menu_.set_menu_model(menu);

  // The compact layout draws no title bar, and the system's is hidden: the
  // window's close is here.
  close_.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close_.set_tooltip_text("Close");
  close_.get_accessible()->set_name("Close");
  close_.set_relief(Gtk::RELIEF_NONE);
  close_.set_valign(Gtk::ALIGN_CENTER);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(close_.gobj()), "main.close-window");

  pack_start(search_, Gtk::PACK_SHRINK);
  pack_start(sync_, Gtk::PACK_SHRINK);
  pack_start(menu_, Gtk::PACK_SHRINK);
  pack_start(close_, Gtk::PACK_SHRINK);
  setTitle(std::nullopt);
  show_all_children();
}

void CompactAppBar::setTitle(const std::optional<std::string>& fileName) {
  const std::string text = fileName.value_or("Qiv");
  title_.set_text(text);
  title_.set_tooltip_text(text);
}

void CompactAppBar::setSearchShown(bool shown) {
  // A repeated value costs no redraw.
  if (searchShown_ == shown) return;
  searchShown_ = shown;
  searchImage_.queue_draw();
}

// Draws a diagonal from top left to bottom right across a centred square with 80% of the shorter
// side. For a 16 by 20 image the size is 12.8, so the line runs from (1.6, 3.6) to (14.4, 16.4).
bool CompactAppBar::drawStrike(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!searchShown_) return false;
  // The button's colour for its current state lets the strike change with it, for instance when
  // the button is insensitive.
  const Gdk::RGBA color = search_.get_style_context()->get_color(search_.get_state_flags());
  const double w = searchImage_.get_allocated_width(), h = searchImage_.get_allocated_height();
  const double size = std::min(w, h) * 0.8;
  cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha());
  cr->set_line_width(2.0);
  cr->move_to((w - size) / 2, (h - size) / 2);
  cr->line_to((w + size) / 2, (h + size) / 2);
  cr->stroke();
  return false;
}

}  // namespace qiv
