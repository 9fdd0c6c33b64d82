// The recording of one voice memo into a task, the one such recording of
// the application, and the audio devices the voice settings choose. Main
// loop only.
#pragma once

#include <sigc++/sigc++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/services/audio/audio_device_source.h"
#include "data/services/audio/whisper_service.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

namespace audio {
class VoiceMemoRecorder;
}

enum class VoiceMemoStatus { idle, starting, recording, saving, transcribing };

// What the memo bar shows; a new value replaces the old at every change.
struct VoiceMemoState {
  VoiceMemoStatus status = VoiceMemoStatus::idle;
  std::optional<std::int64_t> taskId;  // the task the memo goes into
  std::chrono::milliseconds elapsed{0};
  double level = 0;  // 0 to 1, of the last progress tick
  std::optional<std::string> error;
  bool reachedLimit = false;  // stopped at the maximum duration
  std::optional<audio::TranscriptionProgress> transcription;

  struct Changes {
    std::optional<std::chrono::milliseconds> elapsed;
    std::optional<std::string> error;
    std::optional<double> level;
    std::optional<bool> reachedLimit;
    std::optional<VoiceMemoStatus> status;
    std::optional<audio::TranscriptionProgress> transcription;
  };
  // Given fields replace, others stay; taskId always stays, and error and
  // transcription cannot be cleared this way.
  VoiceMemoState copyWith(const Changes& changes) const;
  // Idle with an error or the limit flag: the bar shows it until dismissed.
  bool hasNotice() const { return status == VoiceMemoStatus::idle && (error || reachedLimit); }
  bool operator==(const VoiceMemoState&) const = default;
};

// What a successful stop stored.
struct StoredVoiceMemo {
  std::int64_t taskId = 0;
  std::optional<std::string> transcript;
  // A transcript with something besides white space.
  bool hasTranscript() const;
};

using VoiceMemoRecorderFactory = std::function<std::unique_ptr<audio::VoiceMemoRecorder>()>;

class VoiceMemoNotifier {
 public:
  // `container` outlives the notifier (it holds it).
  explicit VoiceMemoNotifier(ProviderContainer& container);
  ~VoiceMemoNotifier();
  VoiceMemoNotifier(const VoiceMemoNotifier&) = delete;
  VoiceMemoNotifier& operator=(const VoiceMemoNotifier&) = delete;

  const VoiceMemoState& value() const { return state_; }
  sigc::signal<void()>& signalChanged() { return changed_; }

  // Starts a memo for `taskId`; false when it did not start (not idle, or
  // a failure, whose message is then the state's error). A cancel while
  // the microphone opens discards the recorder once it has opened.
  [[nodiscard]] Task<bool> start(std::int64_t taskId);
  // Stops and stores the memo as an attachment of its task, then
  // transcribes it when the settings ask for it; none when nothing was
  // recording, the memo was too short, or a failure (in the error).
  [[nodiscard]] Task<std::optional<StoredVoiceMemo>> stop();
  // Discards a running recording (its error stays), or clears a notice.
  [[nodiscard]] Task<void> cancel();
  // While transcribing: idle at once; the running block ends unused.
  void cancelTranscription();

  // Where a memo stored by the time limit goes (the bar's after-stop
  // handling). The last one set wins; the id it gives clears it again, and
  // only while it is still the current one.
  int setLimitStopHandler(std::function<void(StoredVoiceMemo)> handler) {
    limitHandler_ = std::move(handler);
    return ++limitHandlerId_;
  }
  void clearLimitStopHandler(int id) {
    if (id == limitHandlerId_) limitHandler_ = {};
  }

 private:
  void set(VoiceMemoState state);
  void fail(const std::string& message);
  void onTick(std::chrono::milliseconds elapsed, double level);
  void onTickError(const std::string& message);
  void onDatabaseChanged();
  [[nodiscard]] Task<void> release();
  [[nodiscard]] Task<std::optional<std::string>> transcribe(std::vector<std::uint8_t> oggBytes, bool reachedLimit,
                                                            std::uint64_t generation);
  [[nodiscard]] Task<void> stopAtLimit();

  ProviderContainer& container_;
  VoiceMemoState state_;
  std::unique_ptr<audio::VoiceMemoRecorder> recorder_;
  std::optional<int> progressSubscription_;
  // Moved on by every start and every cancel: a stop, a start or a
  // transcription that comes back to a newer generation writes nothing.
  std::uint64_t generation_ = 0;
  std::function<void(StoredVoiceMemo)> limitHandler_;
  int limitHandlerId_ = 0;
  sigc::connection databaseConnection_;
  sigc::signal<void()> changed_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

// The one notifier of the container; idle at first.
extern const NotifierProvider<VoiceMemoNotifier> voiceMemoProvider;
// A new recorder with its defaults: the native engine, 30 minutes, a tick
// every 100 ms, the system clock. Tests override it.
extern const Provider<VoiceMemoRecorderFactory> voiceMemoRecorderFactoryProvider;
// The machine's microphones and speakers through the voice-audio library.
extern const Provider<std::shared_ptr<audio::AudioDeviceSource>> audioDeviceSourceProvider;
// The device lists, one entry (key 0) each; read again after
// refreshAudioDevices.
extern const FamilyProvider<std::vector<audio::AudioDevice>> microphoneDevicesProvider;
extern const FamilyProvider<std::vector<audio::AudioDevice>> speakerDevicesProvider;

// The microphone and speaker the settings name; none for the system
// default, a name no device has, or a failure to list.
[[nodiscard]] Task<std::optional<audio::AudioDevice>> selectedMicrophone(ProviderContainer& container);
[[nodiscard]] Task<std::optional<audio::AudioDevice>> selectedSpeaker(ProviderContainer& container);
// Asks the source to scan again (a failure is ignored), then has both
// lists read again.
[[nodiscard]] Task<void> refreshAudioDevices(ProviderContainer& container);

}  // namespace qiv
