/*
 * Draws the child-count badge, builds a row's context menu and turns the outline's text style into
 * a Pango font string. The badge's width request and its drawing both go through one layout helper
 * and the same padding and height constants, so the space reserved is the space drawn in. The menu
 * builder wraps the caller's callbacks in menu items and asks for each move's availability while
 * it builds, so a menu describes the moment of its creation and has to be built anew for each
 * opening.
 */
#include "presentation/widgets/task_tree/task_tree_row.h"

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separatormenuitem.h>
#include <gtkmm/stylecontext.h>
#include <pangomm/fontdescription.h>

#include <cmath>

#include "presentation/widgets/menu_shortcuts.h"

namespace qiv {

namespace {

// Pixels on each side of the number. The height below also serves as the minimum width, so a badge
// is at least as wide as it is high and its round ends fit.
constexpr int kBadgePadding = 6;
constexpr int kBadgeHeight = 16;

// Shared by measuring and drawing, which must agree on the font. The size is scaled from the
// widget's own font, so a 10 pt font (10240 Pango units) gives 8192 units, or 8 pt.
Glib::RefPtr<Pango::Layout> badgeLayout(Gtk::Widget& widget, const std::string& text) {
  Glib::RefPtr<Pango::Layout> layout = widget.create_pango_layout(text);
  Pango::FontDescription font = widget.get_style_context()->get_font();
  font.set_size(static_cast<int>(font.get_size() * 0.8));
  layout->set_font_description(font);
  return layout;
}

// The widgets are managed: the menu that takes the item owns it and everything in it. The shortcut
// is a plain dimmed label and installs no accelerator.
Gtk::MenuItem* menuItem(const std::string& label, const char* icon, const std::string& shortcut = {}) {
  auto* item = Gtk::make_managed<Gtk::MenuItem>();
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  box->pack_start(*Gtk::make_managed<Gtk::Image>(icon, Gtk::ICON_SIZE_MENU), Gtk::PACK_SHRINK);
  box->pack_start(*Gtk::make_managed<Gtk::Label>(label, Gtk::ALIGN_START), Gtk::PACK_EXPAND_WIDGET);
  if (!shortcut.empty()) {
    auto* hint = Gtk::make_managed<Gtk::Label>(shortcut, Gtk::ALIGN_END);
    hint->get_style_context()->add_class("dim-label");
    Pango::AttrList small;
    Pango::Attribute scale = Pango::Attribute::create_attr_scale(0.85);
    small.insert(scale);
    hint->set_attributes(small);
    box->pack_start(*hint, Gtk::PACK_SHRINK);
  }
  item->add(*box);
  return item;
}

}  // namespace

// Passing the typeid gives the class its own GType, which gtkmm needs to route GTK's calls to the
// overrides below.
ChildCountRenderer::ChildCountRenderer() : Glib::ObjectBase(typeid(ChildCountRenderer)), Gtk::CellRenderer() {
  property_xpad() = 4;
}

void ChildCountRenderer::get_preferred_width_vfunc(Gtk::Widget& widget, int& minimum, int& natural) const {
  int width = 0, height = 0;
  badgeLayout(widget, text())->get_pixel_size(width, height);
  // Text 7 pixels wide gives 7 + 12 = 19 for the badge and, with 4 pixels of padding on both
  // sides, 27 for the cell.
  minimum = natural = std::max(width + 2 * kBadgePadding, kBadgeHeight) + 2 * property_xpad();
}

void ChildCountRenderer::get_preferred_height_vfunc(Gtk::Widget&, int& minimum, int& natural) const {
  minimum = natural = kBadgeHeight;
}

void ChildCountRenderer::render_vfunc(const Cairo::RefPtr<Cairo::Context>& cr, Gtk::Widget& widget,
                                      const Gdk::Rectangle&, const Gdk::Rectangle& cell,
                                      Gtk::CellRendererState flags) {
  Glib::RefPtr<Pango::Layout> layout = badgeLayout(widget, text());
  int width = 0, height = 0;
  layout->get_pixel_size(width, height);
  const double badgeWidth = std::max(width + 2 * kBadgePadding, kBadgeHeight);
  // Aligned to the cell's right edge, inside the padding, so badges of different widths end at the
  // same place.
  const double x = cell.get_x() + cell.get_width() - badgeWidth - property_xpad();
  const double y = cell.get_y() + (cell.get_height() - kBadgeHeight) / 2.0;
  const double r = kBadgeHeight / 2.0;
  Glib::RefPtr<Gtk::StyleContext> style = widget.get_style_context();
  const Gdk::RGBA colour = style->get_color(style->get_state());
  cr->save();
  cr->begin_new_sub_path();
  // Two half circles, right then left; cairo joins their ends with straight lines, which makes the
  // pill shape.
  cr->arc(x + badgeWidth - r, y + r, r, -M_PI / 2, M_PI / 2);
  cr->arc(x + r, y + r, r, M_PI / 2, 3 * M_PI / 2);
  cr->close_path();
  // Background and number share the row's text colour and differ in opacity, so the badge follows
  // the row's state, selection included.
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), 0.12);
  cr->fill();
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), 0.8);
  cr->move_to(x + (badgeWidth - width) / 2, y + (kBadgeHeight - height) / 2.0);
  layout->show_in_cairo_context(cr);
  cr->restore();
}

// The caller owns the menu and has to keep it while it is open. The callbacks are copied into the
// items, so `actions` need not outlive this call.
std::unique_ptr<Gtk::Menu> makeTaskRowMenu(TaskRowMenuActions actions) {
  auto menu = std::make_unique<Gtk::Menu>();
  auto add = [&menu](Gtk::MenuItem* item, std::function<void()> action) {
    // A callback left empty gives an item that can be chosen but does nothing.
    item->signal_activate().connect([action = std::move(action)] {
      if (action) action();
    });
    menu->append(*item);
  };
  add(menuItem("Rename", "document-edit-symbolic"), actions.rename);
  add(menuItem("Add child task", "folder-new-symbolic"), actions.addChild);
  add(menuItem("Delete", "edit-delete-symbolic"), actions.remove);
  menu->append(*Gtk::make_managed<Gtk::SeparatorMenuItem>());
  struct MoveEntry {
    TaskMove move;
    const char* label;
    const char* icon;
    guint key;
  };
  const MoveEntry moves[] = {
      {TaskMove::up, "Move up", "go-up-symbolic", GDK_KEY_Up},
      {TaskMove::down, "Move down", "go-down-symbolic", GDK_KEY_Down},
      {TaskMove::toParentLevel, "Move to parent level", "format-indent-less-symbolic", GDK_KEY_Left},
      {TaskMove::underPrevious, "Move under previous", "format-indent-more-symbolic", GDK_KEY_Right},
  };
  for (const MoveEntry& entry : moves) {
    Gtk::MenuItem* item = menuItem(entry.label, entry.icon, treeMoveShortcutLabel(entry.key));
    item->set_name(taskMoveName(entry.move));
    // Without a `canMove` callback all four moves are disabled.
    item->set_sensitive(actions.canMove && actions.canMove(entry.move));
    // The move is captured by value because the table of entries is gone by the time an item is
    // activated.
    add(item, [move = actions.move, value = entry.move] {
      if (move) move(value);
    });
  }
  menu->append(*Gtk::make_managed<Gtk::SeparatorMenuItem>());
  Gtk::MenuItem* tracking =
      actions.tracked ? menuItem(kStopTrackingLabel, "media-playback-stop-symbolic")
                      : menuItem(kStartTrackingLabel, "media-playback-start-symbolic");
  tracking->set_name("tracking");
  add(tracking, actions.toggleTracking);
  // GTK 3 widgets start hidden, so without this the menu would open with no items.
  menu->show_all();
  return menu;
}

// The size is absolute, in device units rather than points: 14 becomes 14 * PANGO_SCALE and reads
// "14px" in the result. Without a family the description leaves it open, so the widget's own
// family applies. The weight is cast as a number, since Pango's weights use the usual scale where
// 400 is normal and 700 is bold.
std::string taskRowFontDescription(const TextStyle& style) {
  Pango::FontDescription font;
  if (style.family) font.set_family(*style.family);
  font.set_absolute_size(style.size * PANGO_SCALE);
  font.set_weight(static_cast<Pango::Weight>(style.weight));
  font.set_style(style.italic ? Pango::STYLE_ITALIC : Pango::STYLE_NORMAL);
  return font.to_string();
}

}  // namespace qiv
