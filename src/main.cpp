// The entry point the engine calls when its view is realised. Until the
// shell's root view exists the library shows a plain root: an empty box in
// the theme's background colour.
#include <gtkmm.h>

#include "qiv/engine/library_entry.h"

extern "C" __attribute__((visibility("default"))) void qiv_library_entry(
    qiv::engine::EngineContext* context) {
  // The launcher initialised GTK through its C API; gtkmm's wrappers need
  // their own one-time set-up before the first C++ widget exists.
  Gtk::Main::init_gtkmm_internals();
  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  root->get_style_context()->add_class(GTK_STYLE_CLASS_BACKGROUND);
  gtk_container_add(context->rootContainer(), GTK_WIDGET(root->gobj()));
  root->show();
}
