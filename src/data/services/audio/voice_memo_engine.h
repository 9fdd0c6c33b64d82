// What the memo recorder needs of a capture engine, and the engine over the
// voice-audio facade. Main loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/async/task.h"
#include "tamboro/src/audio_types.h"

namespace qiv::tamboro {
class Tamboro;
}

namespace qiv::audio {

using tamboro::AudioDevice;

// What an engine hands back on stop.
struct VoiceMemoCapture {
  std::vector<std::uint8_t> oggBytes;  // an Ogg Opus file
  std::chrono::milliseconds duration{0};
};

class VoiceMemoEngine {
 public:
  virtual ~VoiceMemoEngine() = default;
  [[nodiscard]] virtual Task<bool> hasPermission() = 0;
  // none: the system default device.
  [[nodiscard]] virtual Task<void> start(std::optional<AudioDevice> device) = 0;
  // nullopt when the recording came out empty.
  [[nodiscard]] virtual Task<std::optional<VoiceMemoCapture>> stop() = 0;
  [[nodiscard]] virtual Task<void> cancel() = 0;
  [[nodiscard]] virtual Task<void> dispose() = 0;
  virtual std::chrono::milliseconds elapsed() = 0;
  virtual double level() = 0;  // 0 to 1
};

// Captures every memo at 16 kHz through the facade's recorder. Errors are
// the facade's (TamboroException, TamboroLoadError, MemoFormatError).
class TamboroEngine : public VoiceMemoEngine {
 public:
  explicit TamboroEngine(tamboro::Tamboro* facade = nullptr);  // null: Tamboro::instance
  Task<bool> hasPermission() override;
  Task<void> start(std::optional<AudioDevice> device) override;
  Task<std::optional<VoiceMemoCapture>> stop() override;
  Task<void> cancel() override;
  Task<void> dispose() override;
  std::chrono::milliseconds elapsed() override;
  double level() override;

 private:
  tamboro::Tamboro& facade();
  tamboro::Tamboro* facade_;
};

}  // namespace qiv::audio
