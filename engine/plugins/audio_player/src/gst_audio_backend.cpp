/*
 * Creates the caller-owned GStreamer player factory, treating a null sink description as empty.
 */
#include "gst_audio_backend.h"

#include "gst_audio_player.h"

qiv::engine::AudioPlayerFactory* qiv_gst_audio_player_factory_new(const char* audioSink) {
  return new qiv::plugins::GstAudioPlayerFactory(audioSink != nullptr ? audioSink : "");
}
