/*
 * Creates the GTK pasteboard on the registrar's view and publishes it as shared.
 */
#include "qiv/plugins/pasteboard_plugin.h"

#include <memory>

#include "gtk_pasteboard.h"

void qiv_pasteboard_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {
  registrar->publish(std::make_shared<qiv::plugins::GtkPasteboard>(registrar->view()));
}
