// The link between the audio player plug-in and its GStreamer backend
// module, which the plug-in opens when the first player is created.
#pragma once

#include "qiv/engine/plugins/audio_player.h"

#define QIV_GST_AUDIO_BACKEND_FILE "libqiv_gst_audio_player.so"
#define QIV_GST_AUDIO_BACKEND_SYMBOL "qiv_gst_audio_player_factory_new"

extern "C" {
// A new GStreamer player factory whose players use `audioSink` (a GStreamer
// bin description; the default output when empty). The caller owns it.
typedef qiv::engine::AudioPlayerFactory* (*QivGstAudioBackendNew)(const char* audioSink);
__attribute__((visibility("default"))) qiv::engine::AudioPlayerFactory* qiv_gst_audio_player_factory_new(
    const char* audioSink);
}
