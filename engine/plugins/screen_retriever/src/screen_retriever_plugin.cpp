#include "qiv/plugins/screen_retriever_plugin.h"

void qiv_screen_retriever_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {}
