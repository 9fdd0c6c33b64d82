// Plays a memo given as Ogg Opus bytes: to its end, or started and then
// paused, resumed and moved by its caller. One memo at a time. Main loop
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/async/task.h"
#include "tamboro/src/audio_types.h"

namespace qiv::tamboro {
class Tamboro;
}

namespace qiv::audio {

// Keeps a started memo's position reports coming until it goes.
class MemoPositionUpdates {
 public:
  virtual ~MemoPositionUpdates() = default;
};

class MemoPlayer {
 public:
  virtual ~MemoPlayer() = default;
  // false for bytes that are not a memo; true once playback has ended or was
  // stopped. none: the system default speaker.
  [[nodiscard]] virtual Task<bool> play(std::vector<std::uint8_t> oggBytes,
                                        std::optional<tamboro::AudioDevice> device) = 0;
  [[nodiscard]] virtual Task<void> stop() = 0;

  // Starts the memo (a memo still loaded stops first) and answers its
  // length once it sounds; none for bytes that are not a memo. The engine's
  // errors pass through.
  [[nodiscard]] virtual Task<std::optional<std::chrono::milliseconds>> start(
      std::vector<std::uint8_t> oggBytes, std::optional<tamboro::AudioDevice> device) = 0;
  // The started memo. Throw the engine's error when none is loaded.
  [[nodiscard]] virtual Task<void> pause() = 0;
  [[nodiscard]] virtual Task<void> resume() = 0;
  [[nodiscard]] virtual Task<void> seek(std::chrono::milliseconds position) = 0;
  // True when no memo is loaded or the loaded one has ended; also when the
  // engine cannot say.
  virtual bool idle() = 0;
  // Reports the started memo's position about ten times a second and, once,
  // its end; both stop when the answer goes.
  virtual std::unique_ptr<MemoPositionUpdates> positionUpdates(
      std::function<void(std::chrono::milliseconds)> onPosition, std::function<void()> onEnded) = 0;
};

// Over the voice-audio facade. Errors of initialisation and of starting the
// playback pass through (TamboroException, TamboroLoadError).
class TamboroMemoPlayer : public MemoPlayer {
 public:
  explicit TamboroMemoPlayer(tamboro::Tamboro* facade = nullptr);  // null: Tamboro::instance
  Task<bool> play(std::vector<std::uint8_t> oggBytes, std::optional<tamboro::AudioDevice> device) override;
  // Never loads the library: a facade never initialised is left alone.
  Task<void> stop() override;
  Task<std::optional<std::chrono::milliseconds>> start(std::vector<std::uint8_t> oggBytes,
                                                       std::optional<tamboro::AudioDevice> device) override;
  Task<void> pause() override;
  Task<void> resume() override;
  Task<void> seek(std::chrono::milliseconds position) override;
  bool idle() override;
  std::unique_ptr<MemoPositionUpdates> positionUpdates(
      std::function<void(std::chrono::milliseconds)> onPosition, std::function<void()> onEnded) override;

 private:
  tamboro::Tamboro& facade();
  tamboro::Tamboro* facade_;
};

}  // namespace qiv::audio
