#pragma once

#include "qiv/engine/plugin_registry.h"

extern "C" {
// Creates the plug-in for the registrar's view and publishes it.
__attribute__((visibility("default"))) void qiv_pasteboard_plugin_register_with_registrar(
    qiv::engine::PluginRegistrar* registrar);
}
