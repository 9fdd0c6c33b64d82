/*
 * Holds the recording sequences that turn recorder exceptions into failure texts for the caller.
 * Opening yields either a running recorder or a reason, stopping yields the memo or a reason, and
 * both leave a recorder that is no longer needed disposed of. Stopping ends by calling the close
 * step, which can also be used alone.
 */
#include "presentation/providers/memo_recording.h"
#include "data/services/audio/audio_failure_text.h"

#include <exception>
#include <stdexcept>

#include "data/services/audio/voice_memo_recorder.h"
#include "presentation/providers/voice_memo_notifier.h"

namespace qiv {

Task<OpenedRecorder> openRecorder(ProviderContainer& container, RecorderTexts texts,
                                  std::function<bool()> stillWanted) {
  OpenedRecorder opened;
  try {
    const VoiceMemoRecorderFactory& factory = container.read(voiceMemoRecorderFactoryProvider);
    opened.recorder = factory ? factory() : nullptr;
    // Thrown inside the block so that a missing factory or recorder ends in the same failure text
    // as a failed start.
    if (!opened.recorder) throw std::runtime_error("no recorder");
    if (!co_await opened.recorder->hasPermission()) {
      opened.failure = std::move(texts.permissionRefused);
    } else {
      std::optional<audio::AudioDevice> device = co_await selectedMicrophone(container);
      co_await opened.recorder->start(device);
    }
  } catch (const std::exception& error) {
    opened.failure = texts.startFailed + audioFailureText(error);
  }
  // Checked before the failure is handled, so a cancelled attempt reports nothing even if it also
  // failed. An empty function counts as still wanted.
  if (stillWanted && !stillWanted()) {
    // Cancelled while the microphone opened: nobody owns this recording.
    if (opened.recorder) {
      co_await opened.recorder->cancel();
      co_await opened.recorder->dispose();
    }
    co_return OpenedRecorder{};
  }
  if (opened.failure && opened.recorder) {
    co_await opened.recorder->dispose();
    opened.recorder.reset();
  }
  co_return opened;
}

Task<StoppedRecording> stopRecorder(std::unique_ptr<audio::VoiceMemoRecorder>& recorder,
                                    std::optional<int>& subscription, std::string failedPrefix, LifetimeToken owner) {
  StoppedRecording stopped;
  try {
    stopped.memo = co_await recorder->stop();
  } catch (const std::exception& error) {
    stopped.failure = failedPrefix + audioFailureText(error);
  }
  // Both references point into the owner, so they may only be used after the wait if it still
  // exists.
  if (!owner.alive()) co_return StoppedRecording{};
  co_await closeRecorder(recorder, subscription, /*discard=*/false);
  co_return stopped;
}

Task<void> closeRecorder(std::unique_ptr<audio::VoiceMemoRecorder>& recorder, std::optional<int>& subscription,
                         bool discard) {
  // Both are taken out before the first wait, so a second close arriving meanwhile finds no
  // recorder and returns instead of disposing of it twice.
  std::unique_ptr<audio::VoiceMemoRecorder> closing = std::move(recorder);
  std::optional<int> listener = std::exchange(subscription, std::nullopt);
  if (!closing) co_return;
  if (listener) closing->unlisten(*listener);
  if (discard) co_await closing->cancel();
  co_await closing->dispose();
}

}  // namespace qiv
