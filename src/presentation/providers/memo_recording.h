// Opening and closing the microphone for one recording: the sequence the
// memo recorder and the audio check share. Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace qiv {

class ProviderContainer;
namespace audio {
class VoiceMemoRecorder;
}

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

// Takes the recorder out of `recorder`, drops its progress listener,
// discards the recording when asked, and disposes of it. Nothing without a
// recorder.
[[nodiscard]] Task<void> closeRecorder(std::unique_ptr<audio::VoiceMemoRecorder>& recorder,
                                       std::optional<int>& subscription, bool discard);

}  // namespace qiv
