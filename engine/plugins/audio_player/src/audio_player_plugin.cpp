#include "qiv/plugins/audio_player_plugin.h"

void qiv_audio_player_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {}
