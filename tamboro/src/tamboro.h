// The voice-audio engine over libtamboro.so: the facade Tamboro with its
// recorder and player. Main loop only; every library call is synchronous
// inside the asynchronous operations, so no two calls overlap.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/async/task.h"
#include "tamboro/src/audio_types.h"
#include "core/async/completion.h"
#include "tamboro/src/tamboro_library.h"
#include "tamboro/src/voice_memo.h"

namespace qiv::tamboro {

// Capture. Errors are TamboroException unless named otherwise.
class VoiceRecorder {
 public:
  RecorderState state() const { return state_; }

  // Starts capture on `device` (none: the system default). Throws busy
  // "already recording" while recording; deviceUnavailable when capture
  // cannot start.
  [[nodiscard]] Task<void> start(std::optional<AudioDevice> device);
  // Ends capture and gives the memo. The recorder is idle afterwards even
  // when reading the stream fails ("nothing was recorded", MemoFormatError).
  [[nodiscard]] Task<VoiceMemo> stop();
  // Ends capture and discards it. Goes idle even when a library call fails,
  // then reports the first failure.
  [[nodiscard]] Task<void> cancel();
  // The input level, 0 to 1.
  double level();
  // The length recorded so far.
  std::chrono::milliseconds duration();

 private:
  RecorderState state_ = RecorderState::idle;
};

// Receives positions every 100 ms while the library reports a playback, and
// once at the end (onClosed). Destroying it stops the timer.
class PositionSubscription {
 public:
  PositionSubscription(std::function<void(std::chrono::milliseconds)> onPosition, std::function<void()> onClosed);
  ~PositionSubscription();
  PositionSubscription(const PositionSubscription&) = delete;
  PositionSubscription& operator=(const PositionSubscription&) = delete;

 private:
  static gboolean onTick(gpointer self);
  std::function<void(std::chrono::milliseconds)> onPosition_;
  std::function<void()> onClosed_;
  guint timer_ = 0;
};

// Playback. Errors are TamboroException.
class VoicePlayer {
 public:
  // Stops a loaded memo (completing its done), then starts `memo`.
  [[nodiscard]] Task<void> play(VoiceMemo memo, std::optional<AudioDevice> device);
  // Stops the loaded memo; nothing loaded: no library call.
  [[nodiscard]] Task<void> stop();
  // Throw failed "cannot <op>: playback has finished or was never started -
  // call play() again" when nothing is loaded.
  [[nodiscard]] Task<void> pause();
  [[nodiscard]] Task<void> resume();
  [[nodiscard]] Task<void> seek(std::chrono::duration<double> position);

  PlayerState state();
  bool isPlaying() { return state() != PlayerState::idle; }
  std::chrono::milliseconds position();
  std::unique_ptr<PositionSubscription> positionUpdates(std::function<void(std::chrono::milliseconds)> onPosition,
                                                        std::function<void()> onClosed);
  // Completes when the loaded memo's playback ends, is stopped or replaced;
  // null when nothing was ever loaded.
  std::shared_ptr<Completion> done() const { return done_; }
  bool hasLoadedMemo() const { return loaded_.has_value(); }

 private:
  friend class Tamboro;
  void finish();
  void requireLoaded(const char* operation) const;
  std::optional<VoiceMemo> loaded_;
  std::shared_ptr<Completion> done_;
};

class Tamboro {
 public:
  // The process's facade, made at first use; opening the library waits for
  // the first operation that needs it.
  static Tamboro& instance();

  bool isInitialised() const { return initialised_; }
  // Prepares the library once; a failed tb_initialize is tried again next time.
  [[nodiscard]] Task<void> initialize();
  TamboroSettings settings();
  // Throws unsupportedSampleRate for rates other than 8000, 16000, 48000.
  [[nodiscard]] Task<void> applySettings(TamboroSettings settings);
  [[nodiscard]] Task<std::vector<AudioDevice>> microphones();
  [[nodiscard]] Task<std::vector<AudioDevice>> speakers();
  [[nodiscard]] Task<void> rescanDevices();

  VoiceRecorder& recorder() { return recorder_; }
  VoicePlayer& player() { return player_; }

 private:
  std::vector<AudioDevice> devices(std::int32_t kind);
  void onNativeEvent(std::int32_t type, std::int32_t a, std::int32_t b);
  bool initialised_ = false;
  VoiceRecorder recorder_;
  VoicePlayer player_;
};

}  // namespace qiv::tamboro
