#include "qiv/plugins/window_manager_plugin.h"

void qiv_window_manager_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {}
