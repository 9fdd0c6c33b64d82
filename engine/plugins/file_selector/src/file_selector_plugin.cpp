#include "qiv/plugins/file_selector_plugin.h"

void qiv_file_selector_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {}
