// The entry point the engine calls when its view is realised.
#include <gtkmm/main.h>

#include "app/app_main.h"
#include "core/async/spawn.h"
#include "qiv/engine/library_entry.h"

extern "C" __attribute__((visibility("default"))) void qiv_library_entry(
    qiv::engine::EngineContext* context) {
  // The launcher initialised GTK through its C API; gtkmm's wrappers need
  // their own one-time set-up before the first C++ widget exists.
  Gtk::Main::init_gtkmm_internals();
  qiv::spawn(qiv::main(context->arguments(), context));
}
