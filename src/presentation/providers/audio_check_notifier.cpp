/*
 * Runs one microphone check as a chain of coroutines over a single shared state. start() opens a
 * recorder and subscribes to it, its reports update the state until finish() is called or the
 * limit is reached, and finish() then stops the recorder, plays the result and hands the bytes to
 * transcribe(). These steps carry a generation number and a lifetime token across their waits, so
 * that a cancelled check or a destroyed notifier is left alone. State goes out through set(),
 * which signals only real changes.
 */
#include "presentation/providers/audio_check_notifier.h"

#include <glib.h>

#include <algorithm>
#include <exception>

#include "core/async/spawn.h"
#include "data/services/audio/audio_failure_text.h"
#include "data/services/audio/voice_memo_recorder.h"
#include "presentation/providers/memo_recording.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/voice_memo_notifier.h"
#include "presentation/providers/voice_memo_providers.h"

namespace qiv {

using std::chrono::milliseconds;

namespace {
// finish() compares the highest level of the recording with this: a peak of 0.009 counts as quiet,
// a peak of exactly 0.01 does not.
constexpr double kQuietLevel = 0.01;

}  // namespace

std::string toString(AudioCheckStage stage) {
  switch (stage) {
    case AudioCheckStage::idle: return "AudioCheckStage.idle";
    case AudioCheckStage::recording: return "AudioCheckStage.recording";
    case AudioCheckStage::playing: return "AudioCheckStage.playing";
    case AudioCheckStage::transcribing: return "AudioCheckStage.transcribing";
    case AudioCheckStage::done: return "AudioCheckStage.done";
    case AudioCheckStage::failed: return "AudioCheckStage.failed";
  }
  return "AudioCheckStage.idle";
}

AudioCheckState AudioCheckState::copyWith(const Changes& c) const {
  AudioCheckState next = *this;
  if (c.stage) next.stage = *c.stage;
  if (c.elapsed) next.elapsed = *c.elapsed;
  if (c.level) next.level = *c.level;
  if (c.peakLevel) next.peakLevel = *c.peakLevel;
  if (c.recorded) next.recorded = *c.recorded;
  // An empty optional means no change here too, so copyWith() can set these last four fields but
  // can't clear them. Going back to none takes a fresh AudioCheckState, as start() and cancel()
  // use.
  if (c.transcript) next.transcript = c.transcript;
  if (c.transcription) next.transcription = c.transcription;
  if (c.error) next.error = c.error;
  if (c.note) next.note = c.note;
  return next;
}

AudioCheckNotifier::AudioCheckNotifier(ProviderContainer& container) : container_(container) {}

AudioCheckNotifier::~AudioCheckNotifier() {
  // The listener's callbacks hold a raw pointer to this notifier, so the subscription has to end
  // before the object does.
  if (recorder_ && subscription_) recorder_->unlisten(*subscription_);
  if (recorder_) spawn([recorder = std::move(recorder_)]() -> Task<void> { co_await recorder->dispose(); });
  if (std::shared_ptr<audio::MemoPlayer> player = container_.read(memoPlayerProvider))
    spawn([player]() -> Task<void> { co_await player->stop(); });
}

void AudioCheckNotifier::set(AudioCheckState state) {
  if (state == state_) return;
  state_ = std::move(state);
  changed_.emit();
}

// A failure from an abandoned check carries an older generation and is dropped here, so callers
// only have to make sure the notifier is alive. The other fields keep their values beside the
// error.
void AudioCheckNotifier::fail(std::uint64_t generation, std::string text) {
  if (generation == generation_) set(state_.copyWith({.stage = AudioCheckStage::failed, .error = std::move(text)}));
}

void AudioCheckNotifier::done(std::uint64_t generation, std::string text) {
  if (generation == generation_) set(state_.copyWith({.stage = AudioCheckStage::done, .note = std::move(text)}));
}

Task<void> AudioCheckNotifier::start() {
  const AudioCheckStage stage = state_.stage;
  if (stage == AudioCheckStage::recording || stage == AudioCheckStage::playing || stage == AudioCheckStage::transcribing)
    co_return;
  if (container_.read(voiceMemoProvider).value().status != VoiceMemoStatus::idle) {
    set(AudioCheckState{}.copyWith(
        {.stage = AudioCheckStage::failed, .error = std::string("A voice memo is being recorded. Finish it first.")}));
    co_return;
  }
  // Taken before the first wait: if cancel() raises generation_ from 1 to 2 while the microphone
  // is opening, this run still holds 1 and stops at the test below.
  const std::uint64_t generation = ++generation_;
  set(AudioCheckState{.stage = AudioCheckStage::recording});
  LifetimeToken alive = lifetime_.token();
  OpenedRecorder opened = co_await openRecorder(
      container_,
      {.permissionRefused = "The microphone permission was refused.", .startFailed = "The microphone would not open: "},
      [this, alive, generation] { return alive.alive() && generation == generation_; });
  // The token is tested first, because generation_ can't be read once the notifier is gone.
  if (!alive.alive() || generation != generation_) co_return;
  if (opened.failure) {
    fail(generation, *opened.failure);
    co_return;
  }
  recorder_ = std::move(opened.recorder);
  subscription_ = recorder_->listen({
      .onReport = [this](const audio::VoiceMemoProgress& p) { onReport(p.elapsed, p.level); },
      .onError = [this](std::exception_ptr error) { onError(audioFailureText(error)); },
      .onClosed = {},
  });
}

// Levels of 0.2, 0.6 and 0.1 leave level at 0.1 and peakLevel at 0.6, the figure that later
// decides whether the input was quiet.
void AudioCheckNotifier::onReport(milliseconds elapsed, double level) {
  if (state_.stage != AudioCheckStage::recording) return;
  set(state_.copyWith({.elapsed = elapsed, .level = level, .peakLevel = std::max(level, state_.peakLevel)}));
  // A report at 15000 ms or later ends the recording. finish() tests the stage again, so a further
  // call does nothing once the first has switched to playing.
  if (elapsed >= kLimit) spawn(finish());
}

void AudioCheckNotifier::onError(const std::string& text) {
  if (state_.stage != AudioCheckStage::recording) return;
  fail(generation_, "Recording failed: " + text);
  spawn(release(/*discard=*/true));
}

Task<void> AudioCheckNotifier::release(bool discard) { return closeRecorder(recorder_, subscription_, discard); }

Task<void> AudioCheckNotifier::finish() {
  if (!recorder_ || state_.stage != AudioCheckStage::recording) co_return;
  // The number is taken over, not raised, since this continues the check that start() began. The
  // stage changes before the recorder is stopped, which shuts out late reports and a second
  // finish().
  const std::uint64_t generation = generation_;
  set(state_.copyWith({.stage = AudioCheckStage::playing}));
  LifetimeToken alive = lifetime_.token();
  StoppedRecording stopped =
      co_await stopRecorder(recorder_, subscription_, "The recording could not be finished: ", alive);
  if (!alive.alive()) co_return;
  if (stopped.failure) {
    fail(generation, *stopped.failure);
    co_return;
  }
  std::optional<audio::VoiceMemo>& memo = stopped.memo;
  if (!memo) {
    fail(generation, "Nothing was recorded. Hold the test a moment longer, or pick another microphone.");
    co_return;
  }
  if (generation != generation_) co_return;
  // Worked out before the next wait, because a cancel() during playback resets peakLevel to 0 and
  // would make any recording look quiet.
  const bool quiet = state_.peakLevel < kQuietLevel;
  set(state_.copyWith({.level = 0.0, .recorded = memo->duration}));
  std::shared_ptr<audio::MemoPlayer> player = container_.read(memoPlayerProvider);
  std::optional<std::string> playFailure;
  try {
    if (!player) throw std::runtime_error("no player");
    std::optional<audio::AudioDevice> speaker = co_await selectedSpeaker(container_);
    if (!co_await player->play(memo->oggBytes, speaker))
      playFailure = "The recording came back malformed and would not play.";
  } catch (const std::exception& error) {
    playFailure = "Playback failed: " + audioFailureText(error);
  }
  if (!alive.alive()) co_return;
  if (playFailure) {
    fail(generation, *playFailure);
    co_return;
  }
  if (generation != generation_) co_return;
  co_await transcribe(generation, std::move(memo->oggBytes), quiet);
}

Task<void> AudioCheckNotifier::transcribe(std::uint64_t generation, std::vector<std::uint8_t> oggBytes, bool quiet) {
  // Holding this pointer keeps one settings object for the whole step, so the presence test and
  // the transcription name the same model.
  const std::shared_ptr<const AppSettings> settings = container_.read(settingsProvider).settings();
  const domain::VoiceMemoModelInfo info = domain::voiceMemoModelInfo(settings->voiceMemoModel);
  if (!info.model) {
    done(generation, "Recording and playback worked. No model is selected, so there is nothing to transcribe.");
    co_return;
  }
  std::shared_ptr<audio::WhisperService> service = container_.read(whisperServiceProvider);
  LifetimeToken alive = lifetime_.token();
  const bool present = service && co_await service->isPresent(settings->voiceMemoModel);
  if (!alive.alive()) co_return;
  if (!present) {
    done(generation, std::string("Recording and playback worked. ") + info.label +
                         " has not been downloaded yet, so nothing was transcribed.");
    co_return;
  }
  if (generation != generation_) co_return;
  set(state_.copyWith({.stage = AudioCheckStage::transcribing}));
  // Captured by value and testing the token first, so the callbacks given to the service can still
  // call it after this notifier has gone.
  auto current = [this, alive, generation] { return alive.alive() && generation == generation_; };
  std::optional<std::string> text;
  std::optional<std::string> failure;
  try {
    text = co_await service->transcribeMemo(
        std::move(oggBytes), [current] { return !current(); }, settings->voiceMemoLanguage, settings->voiceMemoModel,
        [this, current](audio::TranscriptionProgress progress) {
          if (current()) set(state_.copyWith({.transcription = progress}));
        });
  } catch (const audio::TranscriptionCancelled&) {
    co_return;
  } catch (const std::exception& error) {
    failure = std::string("Transcription failed: ") + error.what();
  }
  if (!current()) co_return;
  if (failure) {
    fail(generation, *failure);
    co_return;
  }
  // An empty text is treated like none and falls through to the closing message. A transcript from
  // a recording that peaked at 0.005 still ends in done, with a note about the quiet input added.
  if (text && !text->empty()) {
    AudioCheckState::Changes changes{.stage = AudioCheckStage::done, .transcript = *text};
    if (quiet) changes.note = "The level meter never moved, so the input is very quiet.";
    set(state_.copyWith(changes));
    co_return;
  }
  done(generation, quiet ? "The microphone produced silence — the level meter never moved. Check that the right "
                           "device is selected and that the app may use it."
                         : "Recording and playback worked, but whisper found no speech. Try speaking closer to the "
                           "microphone, or another language.");
}

Task<void> AudioCheckNotifier::cancel() {
  // Raised first, so that steps still waiting find themselves outdated. The old stage is read
  // before the reset, because it decides whether there is anything to shut down.
  ++generation_;
  const AudioCheckStage stage = state_.stage;
  set(AudioCheckState{});
  if (stage == AudioCheckStage::recording || stage == AudioCheckStage::playing ||
      stage == AudioCheckStage::transcribing) {
    LifetimeToken alive = lifetime_.token();
    co_await release(/*discard=*/true);
    if (!alive.alive()) co_return;
    if (std::shared_ptr<audio::MemoPlayer> player = container_.read(memoPlayerProvider)) co_await player->stop();
  }
}

// The factory watches nothing, so a change of settings does not replace the notifier in the middle
// of a check.
const NotifierProvider<AudioCheckNotifier> audioCheckProvider(
    "audioCheckProvider", [](ProviderRef& ref) { return std::make_unique<AudioCheckNotifier>(ref.container()); });

const Provider<std::shared_ptr<audio::MemoPlayer>> memoPlayerProvider(
    "memoPlayerProvider",
    [](ProviderRef&) -> std::shared_ptr<audio::MemoPlayer> { return std::make_shared<audio::TamboroMemoPlayer>(); });

}  // namespace qiv
