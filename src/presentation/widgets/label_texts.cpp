/*
 * Walks a widget tree recursively and hands the same string down, so the separators come out right
 * across nested containers.
 */
#include "presentation/widgets/label_texts.h"

#include <gtkmm/container.h>
#include <gtkmm/label.h>

namespace qiv {

void collectTexts(const Gtk::Widget& widget, std::string& out, LabelTexts which) {
  const bool shownOnly = which == LabelTexts::shown;
  if (shownOnly && !widget.get_visible()) return;
  if (const auto* label = dynamic_cast<const Gtk::Label*>(&widget)) {
    if (shownOnly && label->get_text().empty()) return;
    // With `all`, an empty label still adds its newline once `out` has text.
    if (!out.empty()) out += "\n";
    out += label->get_text();
    return;
  }
  if (const auto* box = dynamic_cast<const Gtk::Container*>(&widget)) {
    for (const Gtk::Widget* child : const_cast<Gtk::Container*>(box)->get_children()) collectTexts(*child, out, which);
  }
}

}  // namespace qiv
