/*
 * Builds the path row once, in the constructor, from up to three children packed left to right. An
 * empty icon name or prefix adds no child, so neither takes up room.
 */
#include "presentation/widgets/status_bar/path_text.h"

#include "presentation/widgets/raster_symbolic_image.h"

namespace qiv {

PathText::PathText(const std::string& prefix, const std::string& lastPart, const std::string& fullText,
                   const std::string& iconName)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), prefix_(prefix), lastPart_(lastPart) {
  if (!iconName.empty()) {
    auto* icon = Gtk::make_managed<RasterSymbolicImage>(iconName, 13);
    icon->set_margin_end(4);
    icon->get_style_context()->add_class("qiv-muted");
    pack_start(*icon, Gtk::PACK_SHRINK);
  }
  for (Gtk::Label* label : {&prefix_, &lastPart_}) {
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    label->set_single_line_mode(true);
    label->set_xalign(0.0);
    label->get_style_context()->add_class("qiv-status-text");
  }
  prefix_.get_style_context()->add_class("qiv-muted");
  lastPart_.get_style_context()->add_class("qiv-status-strong");
  // The last part is what the user looks for: the prefix gives way first.
  prefix_.set_width_chars(0);
  // The size counts characters, not bytes, since the label's text is a Glib::ustring. A
  // 5-character title asks for 5 characters of width; one of 30 asks for 12 and may be cut.
  lastPart_.set_width_chars(std::min<int>(static_cast<int>(lastPart_.get_text().size()), 12));
  if (!prefix.empty()) pack_start(prefix_, Gtk::PACK_SHRINK);
  pack_start(lastPart_, Gtk::PACK_SHRINK);
  set_tooltip_text(fullText);
  show_all_children();
}

}  // namespace qiv
