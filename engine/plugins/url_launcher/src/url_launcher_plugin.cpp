/*
 * Creates the GIO URL launcher on the registrar's view and publishes it as shared.
 */
#include "qiv/plugins/url_launcher_plugin.h"

#include <memory>

#include "gio_url_launcher.h"

void qiv_url_launcher_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {
  registrar->publish(std::make_shared<qiv::plugins::GioUrlLauncher>(registrar->view()));
}
