// The audio check: records a few seconds from the chosen microphone, plays
// them back on the chosen speaker and transcribes them with the chosen
// model, saving nothing, and tells in plain sentences what worked. Main
// loop only.
#pragma once

#include <sigc++/sigc++.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/services/audio/memo_player.h"
#include "data/services/audio/whisper_service.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

namespace audio {
class VoiceMemoRecorder;
struct VoiceMemo;
}  // namespace audio

enum class AudioCheckStage { idle, recording, playing, transcribing, done, failed };
// "AudioCheckStage." and the value's name.
std::string toString(AudioCheckStage stage);

struct AudioCheckState {
  AudioCheckStage stage = AudioCheckStage::idle;
  std::chrono::milliseconds elapsed{0};
  double level = 0;
  double peakLevel = 0;
  std::chrono::milliseconds recorded{0};
  std::optional<std::string> transcript;
  std::optional<audio::TranscriptionProgress> transcription;
  std::optional<std::string> error;
  std::optional<std::string> note;

  struct Changes {
    std::optional<AudioCheckStage> stage;
    std::optional<std::chrono::milliseconds> elapsed;
    std::optional<double> level;
    std::optional<double> peakLevel;
    std::optional<std::chrono::milliseconds> recorded;
    std::optional<std::string> transcript;
    std::optional<audio::TranscriptionProgress> transcription;
    std::optional<std::string> error;
    std::optional<std::string> note;
  };
  // A field not given (none) keeps its value.
  AudioCheckState copyWith(const Changes& changes) const;
  bool operator==(const AudioCheckState&) const = default;
};

class AudioCheckNotifier {
 public:
  // The recording stops by itself at this length.
  static constexpr std::chrono::seconds kLimit{15};

  // `container` outlives the notifier (it holds it).
  explicit AudioCheckNotifier(ProviderContainer& container);
  ~AudioCheckNotifier();
  AudioCheckNotifier(const AudioCheckNotifier&) = delete;
  AudioCheckNotifier& operator=(const AudioCheckNotifier&) = delete;

  const AudioCheckState& value() const { return state_; }
  sigc::signal<void()>& signalChanged() { return changed_; }

  // Begins a check in idle, done or failed; refused (failed) while a voice
  // memo is under way. A failure to dispose of a recorder reaches the
  // caller; nothing else is thrown.
  [[nodiscard]] Task<void> start();
  // Ends the recording and goes on to playback and transcription; only
  // while recording.
  [[nodiscard]] Task<void> finish();
  // Abandons the check at any stage: back to the initial state.
  [[nodiscard]] Task<void> cancel();

 private:
  void set(AudioCheckState state);
  void fail(std::uint64_t generation, std::string text);
  void done(std::uint64_t generation, std::string text);
  [[nodiscard]] Task<void> release(bool discard = false);
  [[nodiscard]] Task<void> transcribe(std::uint64_t generation, std::vector<std::uint8_t> oggBytes, bool quiet);
  void onReport(std::chrono::milliseconds elapsed, double level);
  void onError(const std::string& text);

  ProviderContainer& container_;
  AudioCheckState state_;
  std::unique_ptr<audio::VoiceMemoRecorder> recorder_;
  std::optional<int> subscription_;
  // Moved on by every recording start and every cancel; a step that comes
  // back to a newer generation writes nothing.
  std::uint64_t generation_ = 0;
  sigc::signal<void()> changed_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

extern const NotifierProvider<AudioCheckNotifier> audioCheckProvider;
// The one memo player of the application, over the voice-audio library.
extern const Provider<std::shared_ptr<audio::MemoPlayer>> memoPlayerProvider;

}  // namespace qiv
