// GTK and gtkmm set up once for the tests of the theme that need a display.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/main.h>

namespace qiv::test {

inline void ensureGtk() {
  static const bool ready = [] {
    gtk_init(nullptr, nullptr);
    Gtk::Main::init_gtkmm_internals();
    return true;
  }();
  (void)ready;
}

}  // namespace qiv::test
