// The microphones and speakers of the machine, and the device a setting
// names. Main loop only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "tamboro/src/audio_types.h"

namespace qiv::tamboro {
class Tamboro;
}

namespace qiv::audio {

using tamboro::AudioDevice;

class AudioDeviceSource {
 public:
  virtual ~AudioDeviceSource() = default;
  [[nodiscard]] virtual Task<std::vector<AudioDevice>> microphones() = 0;
  [[nodiscard]] virtual Task<std::vector<AudioDevice>> speakers() = 0;
  [[nodiscard]] virtual Task<void> rescan() = 0;
};

// Over the voice-audio facade, initialised first. Errors pass through.
class TamboroDeviceSource : public AudioDeviceSource {
 public:
  explicit TamboroDeviceSource(tamboro::Tamboro* facade = nullptr);  // null: Tamboro::instance
  Task<std::vector<AudioDevice>> microphones() override;
  Task<std::vector<AudioDevice>> speakers() override;
  Task<void> rescan() override;

 private:
  Task<tamboro::Tamboro*> ready();
  tamboro::Tamboro* facade_;
};

// The first device named `name` exactly; none for "" (the system default)
// and for a name no device has. Devices are chosen by name, as indices move
// when devices come and go.
std::optional<AudioDevice> resolveAudioDevice(const std::vector<AudioDevice>& devices, const std::string& name);

}  // namespace qiv::audio
