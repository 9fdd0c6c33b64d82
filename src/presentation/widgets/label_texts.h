// The label texts under a widget, as the views' *ForTesting readers report
// what they show. Main loop only.
#pragma once

#include <string>

namespace Gtk {
class Widget;
}

namespace qiv {

enum class LabelTexts {
  shown,  // labels that are visible and not empty; hidden subtrees are skipped
  all,    // every label, hidden or empty
};

// Appends the texts of the labels under `widget` (itself included), depth
// first in child order, to `out`, one a line: a newline goes before each
// text when `out` is not empty.
void collectTexts(const Gtk::Widget& widget, std::string& out, LabelTexts which = LabelTexts::shown);

}  // namespace qiv
