/*
 * Defines the virtual destructors of the player and its factory out of line.
 */
#include "qiv/engine/plugins/audio_player.h"

namespace qiv::engine {

AudioPlayer::~AudioPlayer() = default;
AudioPlayerFactory::~AudioPlayerFactory() = default;

}  // namespace qiv::engine
