// Plays a memo given as Ogg Opus bytes and waits for its end. Main loop only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/async/task.h"
#include "tamboro/src/audio_types.h"

namespace qiv::tamboro {
class Tamboro;
}

namespace qiv::audio {

class MemoPlayer {
 public:
  virtual ~MemoPlayer() = default;
  // false for bytes that are not a memo; true once playback has ended or was
  // stopped. none: the system default speaker.
  [[nodiscard]] virtual Task<bool> play(std::vector<std::uint8_t> oggBytes,
                                        std::optional<tamboro::AudioDevice> device) = 0;
  [[nodiscard]] virtual Task<void> stop() = 0;
};

// Over the voice-audio facade. Errors of initialisation and of starting the
// playback pass through (TamboroException, TamboroLoadError).
class TamboroMemoPlayer : public MemoPlayer {
 public:
  explicit TamboroMemoPlayer(tamboro::Tamboro* facade = nullptr);  // null: Tamboro::instance
  Task<bool> play(std::vector<std::uint8_t> oggBytes, std::optional<tamboro::AudioDevice> device) override;
  // Never loads the library: a facade never initialised is left alone.
  Task<void> stop() override;

 private:
  tamboro::Tamboro& facade();
  tamboro::Tamboro* facade_;
};

}  // namespace qiv::audio
