/*
 * Publishes a GTK file selector for the registrar's view, under shared ownership.
 */
#include "qiv/plugins/file_selector_plugin.h"

#include <memory>

#include "gtk_file_selector.h"

void qiv_file_selector_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {
  registrar->publish(std::make_shared<qiv::plugins::GtkFileSelector>(registrar->view()));
}
