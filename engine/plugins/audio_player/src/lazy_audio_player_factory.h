// The audio player plug-in as registered: it opens the GStreamer backend
// module when the first player is created, so that a run that plays nothing
// never maps GStreamer. Main loop only.
#pragma once

#include <memory>
#include <string>

#include "qiv/engine/plugins/audio_player.h"

namespace qiv::plugins {

class LazyAudioPlayerFactory final : public engine::AudioPlayerFactory {
 public:
  // `audioSink` as for GstAudioPlayer, handed to the backend.
  explicit LazyAudioPlayerFactory(std::string audioSink);
  ~LazyAudioPlayerFactory() override;

  // A player of the backend; when the backend cannot be opened, a player
  // that answers every source with an error, as GStreamer's players do
  // when GStreamer itself is unavailable.
  std::unique_ptr<engine::AudioPlayer> createPlayer() override;

 private:
  std::string audioSink_;  // fixed after construction
  bool backendTried_ = false;
  std::unique_ptr<engine::AudioPlayerFactory> backend_;  // null until opened, or when it failed
};

}  // namespace qiv::plugins
