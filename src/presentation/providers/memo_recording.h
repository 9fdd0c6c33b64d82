// Opening, stopping and closing the microphone for one recording: the
// sequences the memo recorder and the audio check share. Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/services/audio/voice_memo_recorder.h"

namespace qiv {

class ProviderContainer;

struct OpenedRecorder {
  // Recording; null after a failure or when the recording was no longer
  // wanted once the microphone had opened.
  std::unique_ptr<audio::VoiceMemoRecorder> recorder;
  std::optional<std::string> failure;
};

struct RecorderTexts {
  std::string permissionRefused;  // the whole text
  std::string startFailed;        // followed by the error
};

// A recorder from voiceMemoRecorderFactoryProvider, started on the chosen
// microphone once permission is given. When `stillWanted` says no after the
// waits, the recorder is cancelled and disposed and none comes back (and no
// failure); a failed recorder is disposed too.
[[nodiscard]] Task<OpenedRecorder> openRecorder(ProviderContainer& container, RecorderTexts texts,
                                                std::function<bool()> stillWanted);

// What stopping a recording came to.
struct StoppedRecording {
  std::optional<audio::VoiceMemo> memo;  // none: nothing was recorded
  std::optional<std::string> failure;    // the stop failed: the caller's prefix and the reason
};

// Stops the recording in `recorder`, keeping what was recorded, then closes
// the recorder as closeRecorder does. Never throws: a failed stop answers
// `failedPrefix` followed by the reason. When `owner` (of `recorder` and
// `subscription`) is gone once the recording stopped, touches neither and
// answers nothing.
[[nodiscard]] Task<StoppedRecording> stopRecorder(std::unique_ptr<audio::VoiceMemoRecorder>& recorder,
                                                  std::optional<int>& subscription, std::string failedPrefix,
                                                  LifetimeToken owner);

// Takes the recorder out of `recorder`, drops its progress listener,
// discards the recording when asked, and disposes of it. Nothing without a
// recorder.
[[nodiscard]] Task<void> closeRecorder(std::unique_ptr<audio::VoiceMemoRecorder>& recorder,
                                       std::optional<int>& subscription, bool discard);

}  // namespace qiv
