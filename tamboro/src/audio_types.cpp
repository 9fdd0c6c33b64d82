/*
 * Renders devices, settings and states as text for display or logs, one switch or concatenation
 * each.
 */
#include "tamboro/src/audio_types.h"

namespace qiv::tamboro {

std::string AudioDevice::toString() const {
  return "AudioDevice(" + std::to_string(index) + ", " + name + (isDefault ? ", default" : "") + ")";
}

// Leaves out flag7 and flag8, so two settings that compare unequal can print alike.
std::string TamboroSettings::toString() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "TamboroSettings(" + std::to_string(sampleRate) + " Hz, agc: " + b(agc) + ", ns: " + b(ns) + ")";
}

std::string toString(RecorderState state) {
  return state == RecorderState::idle ? "RecorderState.idle" : "RecorderState.recording";
}

std::string toString(PlayerState state) {
  switch (state) {
    case PlayerState::idle: return "PlayerState.idle";
    case PlayerState::playing: return "PlayerState.playing";
    case PlayerState::paused: return "PlayerState.paused";
  }
  // Reached for a value outside the enumerators, which VoicePlayer::state() rejects before
  // casting.
  return "PlayerState.idle";
}

}  // namespace qiv::tamboro
