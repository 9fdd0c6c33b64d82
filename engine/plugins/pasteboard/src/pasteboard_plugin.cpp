#include "qiv/plugins/pasteboard_plugin.h"

void qiv_pasteboard_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {}
