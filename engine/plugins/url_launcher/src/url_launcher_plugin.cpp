#include "qiv/plugins/url_launcher_plugin.h"

void qiv_url_launcher_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {}
