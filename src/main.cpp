// The entry point the engine calls when its view is realised.
#include <gtk/gtk.h>

#include "qiv/engine/library_entry.h"

extern "C" __attribute__((visibility("default"))) void qiv_library_entry(
    qiv::engine::EngineContext* context) {
  GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(context->rootContainer(), root);
  gtk_widget_show(root);
}
