// Value types of the voice-audio engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qiv::tamboro {

// A capture or playback device as the library listed it. `index` selects it
// and is valid only for the list it came from; equality ignores isDefault.
struct AudioDevice {
  std::int32_t index = 0;
  std::string name;
  bool isDefault = false;

  bool operator==(const AudioDevice& other) const { return index == other.index && name == other.name; }
  // "AudioDevice(<index>, <name>[, default])"
  std::string toString() const;
};

struct TamboroSettings {
  std::int32_t sampleRate = 16000;
  bool agc = false;
  bool ns = false;
  bool flag7 = false;
  bool flag8 = false;

  bool operator==(const TamboroSettings&) const = default;
  TamboroSettings withSampleRate(std::int32_t rate) const {
    TamboroSettings copy = *this;
    copy.sampleRate = rate;
    return copy;
  }
  // "TamboroSettings(<rate> Hz, agc: <bool>, ns: <bool>)"
  std::string toString() const;
};

enum class RecorderState { idle, recording };
enum class PlayerState { idle = 0, playing = 1, paused = 2 };

std::string toString(RecorderState state);  // "RecorderState.idle"
std::string toString(PlayerState state);    // "PlayerState.paused"

}  // namespace qiv::tamboro

template <>
struct std::hash<qiv::tamboro::AudioDevice> {
  size_t operator()(const qiv::tamboro::AudioDevice& d) const noexcept {
    return std::hash<std::string>()(d.name) * 31 + std::hash<std::int32_t>()(d.index);
  }
};

template <>
struct std::hash<qiv::tamboro::TamboroSettings> {
  size_t operator()(const qiv::tamboro::TamboroSettings& s) const noexcept {
    return std::hash<std::int32_t>()(s.sampleRate) ^ (size_t(s.agc) << 1 | size_t(s.ns) << 2 | size_t(s.flag7) << 3 |
                                                      size_t(s.flag8) << 4);
  }
};
