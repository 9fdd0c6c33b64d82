#include "qiv/plugins/audio_player_plugin.h"

#include <cstdlib>
#include <memory>

#include "lazy_audio_player_factory.h"

void qiv_audio_player_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {
  // QIV_AUDIO_SINK names another output as a GStreamer bin description,
  // e.g. "fakesink sync=true" on machines without a sound device.
  const char* sink = std::getenv("QIV_AUDIO_SINK");
  registrar->publish(std::make_shared<qiv::plugins::LazyAudioPlayerFactory>(sink != nullptr ? sink : ""));
}
