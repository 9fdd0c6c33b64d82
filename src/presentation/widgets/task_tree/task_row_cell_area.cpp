/*
 * Makes each row's cells fit that row by allocating the shared context anew before the parent
 * class does its work. Drawing enters through renderRow() and the walk over a row's cells through
 * eachCellOfRow(), and both go through fitToRow() first, so what is drawn and what is hit agree.
 * TaskRowColumn puts one such area into a tree view column.
 */
#include "presentation/widgets/task_tree/task_row_cell_area.h"

namespace {

struct QivTaskRowCellArea {
  GtkCellAreaBox parent;
};

struct QivTaskRowCellAreaClass {
  GtkCellAreaBoxClass parentClass;
};

G_DEFINE_TYPE(QivTaskRowCellArea, qiv_task_row_cell_area, GTK_TYPE_CELL_AREA_BOX)

// Allocates `context` for a row `cellArea` wide, unless it already is.
void fitToRow(GtkCellAreaContext* context, const GdkRectangle* cellArea) {
  // With no context or no positive width there is nothing to fit, and the last allocation stays.
  if (context == nullptr || cellArea == nullptr || cellArea->width <= 0) return;
  int width = 0, height = 0;
  gtk_cell_area_context_get_allocation(context, &width, &height);
  // Neighbouring rows of equal width share one allocation; -1 leaves the height unset.
  if (width != cellArea->width) gtk_cell_area_context_allocate(context, cellArea->width, -1);
}

void renderRow(GtkCellArea* area, GtkCellAreaContext* context, GtkWidget* widget, cairo_t* cr,
               const GdkRectangle* background, const GdkRectangle* cellArea, GtkCellRendererState flags,
               gboolean paintFocus) {
  fitToRow(context, cellArea);
  GTK_CELL_AREA_CLASS(qiv_task_row_cell_area_parent_class)
      ->render(area, context, widget, cr, background, cellArea, flags, paintFocus);
}

void eachCellOfRow(GtkCellArea* area, GtkCellAreaContext* context, GtkWidget* widget, const GdkRectangle* cellArea,
                   const GdkRectangle* background, GtkCellAllocCallback callback, gpointer data) {
  fitToRow(context, cellArea);
  GTK_CELL_AREA_CLASS(qiv_task_row_cell_area_parent_class)
      ->foreach_alloc(area, context, widget, cellArea, background, callback, data);
}

void qiv_task_row_cell_area_class_init(QivTaskRowCellAreaClass* type) {
  GtkCellAreaClass* area = GTK_CELL_AREA_CLASS(type);
  area->render = renderRow;
  area->foreach_alloc = eachCellOfRow;
}

void qiv_task_row_cell_area_init(QivTaskRowCellArea*) {}

}  // namespace

namespace qiv {

// GTK takes a column's cell area only at construction, so the C constructor is wrapped here.
TaskRowColumn::TaskRowColumn()
    : Gtk::TreeViewColumn(gtk_tree_view_column_new_with_area(
          GTK_CELL_AREA(g_object_new(qiv_task_row_cell_area_get_type(), nullptr)))) {}

}  // namespace qiv
