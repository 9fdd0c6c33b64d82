/*
 * Creates a window manager that follows the registrar's view and publishes it there.
 */
#include "qiv/plugins/window_manager_plugin.h"

#include <memory>

#include "gtk_window_manager.h"

void qiv_window_manager_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {
  registrar->publish(std::make_shared<qiv::plugins::GtkWindowManager>(registrar->view()));
}
