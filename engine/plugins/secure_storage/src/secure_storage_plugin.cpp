#include "qiv/plugins/secure_storage_plugin.h"

void qiv_secure_storage_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {}
