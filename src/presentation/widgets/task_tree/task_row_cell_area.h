// The outline's content column, whose cell area (a GtkCellAreaBox) lays
// out each row's cells within that row's own width.
//
// The tree view hands every row the same area context, allocated once for
// the whole column, while a row at depth n has n indent steps less room;
// cells laid out from that shared allocation run past the row's end, and
// what lies at the end (the child count, the hidden mark) is cut off. So
// before each row is drawn or hit-tested the context is allocated for the
// width that row has.
//
// Main loop only.
#pragma once

#include <gtkmm/treeviewcolumn.h>

namespace qiv {

class TaskRowColumn : public Gtk::TreeViewColumn {
 public:
  TaskRowColumn();
};

}  // namespace qiv
