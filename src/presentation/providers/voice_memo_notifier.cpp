/*
 * Takes a voice memo from the microphone to a stored attachment and, where the settings ask for
 * it, a transcript. start opens a recorder and listens to its progress; stop finishes it, stores
 * the bytes and transcribes them; cancel discards it. These are coroutines, so another of them can
 * run while one is suspended. After a suspension they therefore check a lifetime token before
 * touching members, and start and stop also compare the generation they began with before writing
 * state. The functions at the end list the audio devices and match them to the names in the
 * settings.
 */
#include "data/services/audio/audio_failure_text.h"
#include "presentation/providers/voice_memo_notifier.h"

#include <glib.h>

#include <exception>

#include "core/async/spawn.h"
#include "data/services/audio/voice_memo_recorder.h"
#include "domain/repositories/attachment_repository.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/memo_recording.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/providers/voice_memo_providers.h"

namespace qiv {

using std::chrono::milliseconds;

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Text of white space alone has no first character to keep. Without this return, substr would
  // get npos as its start and throw.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  // Both positions are inclusive, hence the 1: for " a b " first is 1 and last is 3, which gives
  // the three characters "a b".
  return text.substr(first, last - first + 1);
}

// Starts from a fresh value, because copyWith can clear neither the task id nor an error nor the
// transcription progress. Whatever the notice needs must be passed in.
VoiceMemoState idleState(bool reachedLimit = false, std::optional<std::string> error = std::nullopt) {
  VoiceMemoState state;
  state.reachedLimit = reachedLimit;
  state.error = std::move(error);
  return state;
}

Task<std::optional<audio::AudioDevice>> selectedDevice(ProviderContainer& container, bool microphone) {
  const std::shared_ptr<const AppSettings> settings = container.read(settingsProvider).settings();
  const std::string name = microphone ? settings->voiceMemoInputDevice : settings->voiceMemoOutputDevice;
  // Answered before the source is asked, so having no device named costs no listing.
  if (name.empty()) co_return std::nullopt;
  std::shared_ptr<audio::AudioDeviceSource> source = container.read(audioDeviceSourceProvider);
  if (!source) co_return std::nullopt;
  try {
    std::vector<audio::AudioDevice> devices;
    if (microphone) {
      devices = co_await source->microphones();
    } else {
      devices = co_await source->speakers();
    }
    co_return audio::resolveAudioDevice(devices, name);
  } catch (const std::exception& failure) {
    // A failed listing ends like an unknown name, with no device, so callers need no error path
    // for it.
    g_printerr("Could not list the audio devices: %s\n", failure.what());
    co_return std::nullopt;
  }
}

}  // namespace

VoiceMemoState VoiceMemoState::copyWith(const Changes& changes) const {
  VoiceMemoState next = *this;
  // The tests ask whether a field was given, not what it holds: a given reachedLimit of false
  // replaces true, and a given elapsed of 0 resets the time.
  if (changes.elapsed) next.elapsed = *changes.elapsed;
  if (changes.error) next.error = changes.error;
  if (changes.level) next.level = *changes.level;
  if (changes.reachedLimit) next.reachedLimit = *changes.reachedLimit;
  if (changes.status) next.status = *changes.status;
  if (changes.transcription) next.transcription = changes.transcription;
  return next;
}

// A transcript such as a space and a line break counts as none.
bool StoredVoiceMemo::hasTranscript() const { return transcript && !trimmed(*transcript).empty(); }

VoiceMemoNotifier::VoiceMemoNotifier(ProviderContainer& container) : container_(container) {
  databaseConnection_ = container_.listen(databaseProvider, [this] { onDatabaseChanged(); });
}

VoiceMemoNotifier::~VoiceMemoNotifier() {
  databaseConnection_.disconnect();
  if (recorder_) {
    // The progress callbacks hold a bare this, so they are removed before the recorder moves into
    // a frame that outlives the notifier.
    if (progressSubscription_) recorder_->unlisten(*progressSubscription_);
    // The recorder's dispose must outlive this notifier: it goes with the
    // spawned frame.
    spawn([recorder = std::move(recorder_)]() -> Task<void> { co_await recorder->dispose(); });
  }
}

void VoiceMemoNotifier::set(VoiceMemoState state) {
  // An equal state emits nothing. Otherwise the new state is in place before the signal, so a
  // listener that calls value() sees it.
  if (state == state_) return;
  state_ = std::move(state);
  changed_.emit();
}

void VoiceMemoNotifier::fail(const std::string& message) { set(idleState(false, message)); }

Task<bool> VoiceMemoNotifier::start(std::int64_t taskId) {
  if (state_.status != VoiceMemoStatus::idle) co_return false;
  // Marks this start as the current one. A cancel while the microphone opens raises the number
  // again, and the checks below then give up.
  const std::uint64_t generation = ++generation_;
  VoiceMemoState starting;
  // Set before the first suspension, so a second start during the opening finds a status other
  // than idle and answers false.
  starting.status = VoiceMemoStatus::starting;
  starting.taskId = taskId;
  set(starting);
  LifetimeToken alive = lifetime_.token();
  OpenedRecorder opened = co_await openRecorder(
      container_, {.permissionRefused = "Microphone permission was refused", .startFailed = "Could not start recording: "},
      [this, alive, generation] { return alive.alive() && generation == generation_; });
  if (!alive.alive() || generation != generation_) co_return false;
  if (opened.failure) {
    fail(*opened.failure);
    co_return false;
  }
  recorder_ = std::move(opened.recorder);
  // Kept so that the destructor or the closing of the recorder can end the subscription. Reports
  // that come before the status is recording are dropped by onTick.
  progressSubscription_ = recorder_->listen({
      .onReport = [this](const audio::VoiceMemoProgress& p) { onTick(p.elapsed, p.level); },
      .onError =
          [this](std::exception_ptr error) {
            onTickError(audioFailureText(error));
          },
      .onClosed = {},
  });
  set(state_.copyWith({.status = VoiceMemoStatus::recording}));
  co_return true;
}

void VoiceMemoNotifier::onTick(milliseconds elapsed, double level) {
  // Drops a tick that arrives outside recording, for instance while stop is saving, so it cannot
  // alter the state of a later step.
  if (state_.status != VoiceMemoStatus::recording) return;
  set(state_.copyWith({.elapsed = elapsed, .level = level}));
  // The recorder is tested again because listeners ran during the set above. The flag in the state
  // makes the limit act once: the next tick finds it true and spawns no second stop.
  if (recorder_ && recorder_->reachedLimit() && !state_.reachedLimit) {
    set(state_.copyWith({.reachedLimit = true}));
    spawn(stopAtLimit());
  }
}

Task<void> VoiceMemoNotifier::stopAtLimit() {
  LifetimeToken alive = lifetime_.token();
  std::optional<StoredVoiceMemo> stored = co_await stop();
  // Handed on like a stop from the bar, so the attachment list and the
  // note get the memo and its transcript.
  if (alive.alive() && stored && limitHandler_) limitHandler_(*stored);
}

void VoiceMemoNotifier::onTickError(const std::string& message) {
  // The error goes into the state before the cancel is spawned, because cancel reads it from there
  // and puts it into the final idle state.
  if (state_.status != VoiceMemoStatus::recording) return;
  set(state_.copyWith({.error = "Recording failed: " + message}));
  spawn(cancel());
}

Task<void> VoiceMemoNotifier::release() { return closeRecorder(recorder_, progressSubscription_, false); }

Task<std::optional<StoredVoiceMemo>> VoiceMemoNotifier::stop() {
  // While start is still opening the microphone there is no recorder yet, so a stop then does
  // nothing. Saving is set before the first suspension, so when the limit and the user both stop,
  // the second call ends here.
  if (!recorder_ || !state_.taskId || state_.status == VoiceMemoStatus::saving) co_return std::nullopt;
  const std::uint64_t generation = generation_;
  // Copied now, since a cancel during the suspensions below replaces the state and its task id.
  const std::int64_t taskId = *state_.taskId;
  set(state_.copyWith({.status = VoiceMemoStatus::saving}));
  LifetimeToken alive = lifetime_.token();
  StoppedRecording stopped =
      co_await stopRecorder(recorder_, progressSubscription_, "Could not finish the recording: ", alive);
  if (stopped.failure) {
    if (alive.alive() && generation == generation_) fail(*stopped.failure);
    co_return std::nullopt;
  }
  std::optional<audio::VoiceMemo>& memo = stopped.memo;
  if (!alive.alive() || generation != generation_) co_return std::nullopt;
  // Kept in a local for the same reason: the idle state at the end must still show that the limit
  // ended the recording.
  const bool reachedLimit = state_.reachedLimit;
  // Neither a failure nor a memo: the recording was too short, so the state goes idle without an
  // error.
  if (!memo) {
    set(idleState(reachedLimit));
    co_return std::nullopt;
  }
  std::shared_ptr<domain::AttachmentRepository> repository = container_.read(attachmentRepositoryProvider);
  if (!repository) {
    fail("No database is open, so the memo could not be saved");
    co_return std::nullopt;
  }
  try {
    // The bytes are not moved here because the transcription below still needs them.
    co_await repository->createAttachment(memo->oggBytes, memo->fileName, taskId);
  } catch (const std::exception& error) {
    const std::string message = std::string("Could not save the memo: ") + error.what();
    if (alive.alive() && generation == generation_) fail(message);
    co_return std::nullopt;
  }
  // From here on the memo is stored, so a newer generation no longer makes the result none. The
  // caller still gets the memo, only without a transcript.
  if (!alive.alive()) co_return std::nullopt;
  std::optional<std::string> transcript;
  if (generation == generation_) transcript = co_await transcribe(std::move(memo->oggBytes), reachedLimit, generation);
  // A recording started after a cancelled transcription keeps its state.
  if (alive.alive() && generation == generation_) set(idleState(reachedLimit));
  co_return StoredVoiceMemo{.taskId = taskId, .transcript = std::move(transcript)};
}

Task<std::optional<std::string>> VoiceMemoNotifier::transcribe(std::vector<std::uint8_t> oggBytes, bool reachedLimit,
                                                              std::uint64_t generation) {
  // Held through the whole transcription, so language and model come from one snapshot even if the
  // settings change meanwhile.
  const std::shared_ptr<const AppSettings> settings = container_.read(settingsProvider).settings();
  std::shared_ptr<audio::WhisperService> service = container_.read(whisperServiceProvider);
  if (!settings->voiceMemoTranscribe || !domain::voiceMemoModelInfo(settings->voiceMemoModel).model || !service)
    co_return std::nullopt;
  set(state_.copyWith({.reachedLimit = reachedLimit, .status = VoiceMemoStatus::transcribing}));
  LifetimeToken alive = lifetime_.token();
  // The token is asked first, as the other two tests read members that are gone once the notifier
  // is. It is captured by value so that the callbacks can still ask it then.
  auto stillTranscribing = [this, alive, generation] {
    return alive.alive() && generation == generation_ && state_.status == VoiceMemoStatus::transcribing;
  };
  try {
    std::optional<std::string> text = co_await service->transcribeMemo(
        std::move(oggBytes), [stillTranscribing] { return !stillTranscribing(); }, settings->voiceMemoLanguage,
        settings->voiceMemoModel, [this, stillTranscribing](audio::TranscriptionProgress progress) {
          if (stillTranscribing()) set(state_.copyWith({.transcription = progress}));
        });
    // Cancelled during the last block: its text is not wanted either.
    if (!stillTranscribing()) co_return std::nullopt;
    co_return text;
  } catch (const std::exception& error) {
    // The memo is stored; a transcript that failed is not reported.
    g_printerr("Voice memo transcription: %s\n", error.what());
    co_return std::nullopt;
  }
}

Task<void> VoiceMemoNotifier::cancel() {
  // Raised before the recorder is looked at: a start that is still opening the microphone has none
  // yet and must be called off too.
  ++generation_;
  if (!recorder_) {
    set(idleState());
    co_return;
  }
  // Taken before the suspensions, so the message onTickError left survives into the idle state.
  const std::optional<std::string> error = state_.error;
  LifetimeToken alive = lifetime_.token();
  audio::VoiceMemoRecorder* recorder = recorder_.get();
  co_await recorder->cancel();
  if (!alive.alive()) co_return;
  // Another call may have closed or replaced the recorder meanwhile; only the one cancelled here
  // is released. The raw pointer is merely compared.
  if (recorder_.get() == recorder) co_await release();
  if (alive.alive()) set(idleState(false, error));
}

void VoiceMemoNotifier::cancelTranscription() {
  if (state_.status != VoiceMemoStatus::transcribing) return;
  // The stop sequence still running comes back to a newer generation.
  ++generation_;
  set(idleState(state_.reachedLimit));
}

void VoiceMemoNotifier::onDatabaseChanged() {
  // Goes on only when the database has closed: a recording then has nowhere to be stored, and the
  // speech model is unloaded.
  if (container_.read(databaseProvider)) return;
  if (recorder_) spawn(cancel());
  if (std::shared_ptr<audio::WhisperService> service = container_.read(whisperServiceProvider)) {
    spawn([service]() -> Task<void> {
      try {
        co_await service->release();
      } catch (const std::exception& error) {
        g_printerr("Could not unload the speech model: %s\n", error.what());
      }
    });
  }
}

const NotifierProvider<VoiceMemoNotifier> voiceMemoProvider(
    "voiceMemoProvider", [](ProviderRef& ref) { return std::make_unique<VoiceMemoNotifier>(ref.container()); });

// Provides a factory rather than a recorder, so each call makes a new one.
const Provider<VoiceMemoRecorderFactory> voiceMemoRecorderFactoryProvider(
    "voiceMemoRecorderFactoryProvider",
    [](ProviderRef&) { return VoiceMemoRecorderFactory([] { return std::make_unique<audio::VoiceMemoRecorder>(); }); });

const Provider<std::shared_ptr<audio::AudioDeviceSource>> audioDeviceSourceProvider(
    "audioDeviceSourceProvider",
    [](ProviderRef&) -> std::shared_ptr<audio::AudioDeviceSource> { return std::make_shared<audio::TamboroDeviceSource>(); });

const FamilyProvider<std::vector<audio::AudioDevice>> microphoneDevicesProvider(
    "microphoneDevicesProvider", false, [](ProviderRef ref, std::int64_t) -> Task<std::vector<audio::AudioDevice>> {
      std::shared_ptr<audio::AudioDeviceSource> source = ref.watch(audioDeviceSourceProvider);
      // No source gives an empty list. A failure to list is not caught here, unlike in
      // selectedDevice. The key is ignored.
      if (!source) co_return {};
      co_return co_await source->microphones();
    });

const FamilyProvider<std::vector<audio::AudioDevice>> speakerDevicesProvider(
    "speakerDevicesProvider", false, [](ProviderRef ref, std::int64_t) -> Task<std::vector<audio::AudioDevice>> {
      std::shared_ptr<audio::AudioDeviceSource> source = ref.watch(audioDeviceSourceProvider);
      if (!source) co_return {};
      co_return co_await source->speakers();
    });

Task<std::optional<audio::AudioDevice>> selectedMicrophone(ProviderContainer& container) {
  return selectedDevice(container, true);
}

Task<std::optional<audio::AudioDevice>> selectedSpeaker(ProviderContainer& container) {
  return selectedDevice(container, false);
}

Task<void> refreshAudioDevices(ProviderContainer& container) {
  if (std::shared_ptr<audio::AudioDeviceSource> source = container.read(audioDeviceSourceProvider)) {
    try {
      co_await source->rescan();
    } catch (const std::exception& error) {
      g_printerr("Could not scan the audio devices: %s\n", error.what());
    }
  }
  // Both lists are invalidated after the scan, so they are not read again from its old result, and
  // also when it failed.
  container.invalidate(microphoneDevicesProvider);
  container.invalidate(speakerDevicesProvider);
}

}  // namespace qiv
