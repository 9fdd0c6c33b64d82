// The audio check over a scripted microphone, a scripted player and a
// scripted speech service: its outcomes, its refusals, and that a cancel
// leaves no late result behind.
#include "presentation/providers/audio_check_notifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/async/spawn.h"
#include "data/services/audio/voice_memo_recorder.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/voice_memo_notifier.h"
#include "presentation/providers/voice_memo_providers.h"
#include "support/async_test.h"
#include "support/scripted_voice_engine.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::VoiceMemoModel;
using test::runMainLoopUntil;
using test::runTask;
using Stage = AudioCheckStage;

// Each play keeps its bytes before it waits on the gate, so a test can see that playback began
// while it is still held. With no gate, play answers at once with accepts.
class ScriptedPlayer : public audio::MemoPlayer {
 public:
  Task<bool> play(std::vector<std::uint8_t> bytes, std::optional<audio::AudioDevice>) override {
    played.push_back(bytes);
    if (gate) co_await *gate;
    co_return accepts;
  }
  // Stopping opens the gate, so a held play resumes and still answers accepts. A cancelled check
  // therefore gets a successful playback after the cancel, which is the late result the cancel
  // test needs.
  Task<void> stop() override {
    stops++;
    if (gate) gate->set();
    co_return;
  }
  // The check plays memos to their end only.
  Task<std::optional<std::chrono::milliseconds>> start(std::vector<std::uint8_t>,
                                                       std::optional<audio::AudioDevice>) override {
    co_return std::nullopt;
  }
  Task<void> pause() override { co_return; }
  Task<void> resume() override { co_return; }
  Task<void> seek(std::chrono::milliseconds) override { co_return; }
  bool idle() override { return true; }
  std::unique_ptr<audio::MemoPositionUpdates> positionUpdates(std::function<void(std::chrono::milliseconds)>,
                                                              std::function<void()>) override {
    return nullptr;
  }
  std::vector<std::vector<std::uint8_t>> played;
  // Borrowed, not owned: the event must outlive any play that is waiting on it.
  test::ManualEvent* gate = nullptr;
  bool accepts = true;
  int stops = 0;
};

// Replaces only the transcription of a block. Everything else stays the real service's, which is
// given the scratch models directory.
class ScriptedSpeech : public audio::WhisperService {
 public:
  explicit ScriptedSpeech(std::string directory)
      : WhisperService([directory] { return directory; }, [] { return nullptr; },
                       [](domain::WhisperModel) { return std::string(); }) {}
  // The call is counted before the gate and the text is read after it, so blocks == 1 with a
  // closed gate means a transcription is under way and has not answered.
  Task<std::optional<std::string>> transcribeBlock(std::vector<std::uint8_t>, std::string, VoiceMemoModel) override {
    blocks++;
    if (gate) co_await *gate;
    co_return text;
  }
  std::string text = "go forward ten meters";
  test::ManualEvent* gate = nullptr;
  int blocks = 0;
};

// Wires the real check and the real recorder to scripted ends. The tests steer them by changing
// script_, speech_ and player_ between checks, while the container keeps one notifier for the
// whole test.
class AudioCheckTest : public testing::Test {
 protected:
  AudioCheckTest() {
    // The variable must be set, because a path cannot be made from a null pointer.
    scratch_ = std::getenv("QIV_TEST_SCRATCH");
    fs::create_directories(scratch_ / "models");
    speech_ = std::make_shared<ScriptedSpeech>((scratch_ / "models").string());
    player_ = std::make_shared<ScriptedPlayer>();
    test::usePreferencesFile(container_, scratch_ / "p.json");
    // The overrides come before the first read below, so nothing is built from the real services.
    // The factory hands out the same speech object each time, which lets a test change its text or
    // gate later.
    container_.overrideWith(whisperServiceFactoryProvider,
                            WhisperServiceFactory([this] { return std::shared_ptr<audio::WhisperService>(speech_); }));
    container_.overrideWith(memoPlayerProvider, std::shared_ptr<audio::MemoPlayer>(player_));
    // Every call makes a new recorder over the current script. Progress comes each 20ms, so the
    // waits for elapsed time stay short.
    container_.overrideWith(voiceMemoRecorderFactoryProvider, VoiceMemoRecorderFactory([this] {
                              audio::VoiceMemoRecorder::Options o;
                              o.engine = std::make_unique<test::ScriptedEngine>(script_);
                              o.progressInterval = 20ms;
                              return std::make_unique<audio::VoiceMemoRecorder>(std::move(o));
                            }));
    settings_ = &container_.read(settingsProvider);
    // Settings load through the main loop. Waiting here keeps a late load from mixing with the
    // model a test chooses.
    EXPECT_TRUE(runMainLoopUntil([&] { return settings_->isLoaded(); }));
    check_ = &container_.read(audioCheckProvider);
    // The default recording succeeds with a length of 1000ms, however long the test really
    // recorded.
    script_.capture = test::VoiceMemoCapture{test::memoBytes(), 1000ms};
  }
  ~AudioCheckTest() override { fs::remove_all(scratch_ / "models"); }

  const AudioCheckState& state() { return check_->value(); }
  void useModel(VoiceMemoModel model, bool downloaded) {
    runTask(settings_->setVoiceMemoModel(model));
    // The old file goes first, so each case starts as not downloaded whatever the case before it
    // left. One byte under the base model's name is enough to count as downloaded, so true only
    // makes sense together with the base model.
    fs::remove(scratch_ / "models" / "ggml-base.bin");
    if (downloaded) std::ofstream(scratch_ / "models" / "ggml-base.bin") << "m";
  }
  // Records until the level has been seen, then presses Stop and waits for
  // the end.
  void recordAndFinish() {
    runTask(check_->start());
    ASSERT_EQ(state().stage, Stage::recording);
    // At 20ms a report, 200ms leaves room for about ten level readings before Stop. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(runMainLoopUntil([&] { return state().elapsed >= 200ms; }));
    runTask(check_->finish());
  }

  fs::path scratch_;
  test::Script script_;
  std::shared_ptr<ScriptedSpeech> speech_;
  std::shared_ptr<ScriptedPlayer> player_;
  // Declared after the script and the fakes, so it is destroyed before them and what it built
  // never outlives the objects it refers to. The two pointers below are borrowed from it.
  ProviderContainer container_;
  SettingsNotifier* settings_ = nullptr;
  AudioCheckNotifier* check_ = nullptr;
};

TEST_F(AudioCheckTest, ACheckRecordsPlaysBackAndTellsWhatWorked) {
  struct Case {
    const char* name;
    VoiceMemoModel model;
    bool downloaded;
    double level;
    std::string text;
    std::optional<std::string> transcript, note;
  };
  const std::string quiet = "The level meter never moved, so the input is very quiet.";
  // The level and the text together choose the note. An empty text at level 0.0 is silence, but at
  // 0.4 it is missing speech; a text at 0.0 is kept, with a warning. The "x" in the last two cases
  // would show up as a transcript if whisper were asked although no model is usable.
  const Case cases[] = {
      {"text", VoiceMemoModel::base, true, 0.4, "go forward ten meters", "go forward ten meters", std::nullopt},
      {"quiet text", VoiceMemoModel::base, true, 0.0, "go forward", "go forward", quiet},
      {"silence", VoiceMemoModel::base, true, 0.0, "", std::nullopt,
       "The microphone produced silence — the level meter never moved. Check that the right device is selected and "
       "that the app may use it."},
      {"no speech", VoiceMemoModel::base, true, 0.4, "", std::nullopt,
       "Recording and playback worked, but whisper found no speech. Try speaking closer to the microphone, or "
       "another language."},
      {"model off", VoiceMemoModel::none, false, 0.4, "x", std::nullopt,
       "Recording and playback worked. No model is selected, so there is nothing to transcribe."},
      {"not downloaded", VoiceMemoModel::base, false, 0.4, "x", std::nullopt,
       "Recording and playback worked. Base has not been downloaded yet, so nothing was transcribed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useModel(c.model, c.downloaded);
    script_.level = c.level;
    speech_->text = c.text;
    // The player is shared by all cases, so without this the count of one below would fail from
    // the second case on.
    player_->played.clear();
    recordAndFinish();
    EXPECT_EQ(state().stage, Stage::done);
    EXPECT_EQ(state().transcript, c.transcript);
    EXPECT_EQ(state().note, c.note);
    EXPECT_EQ(state().error, std::nullopt);
    // The length comes from the finished capture, not from the 200ms or so of elapsed time.
    EXPECT_EQ(state().recorded, 1000ms);
    // Playback happens in all six cases, also where nothing can be transcribed. The ASSERT guards
    // the index below.
    ASSERT_EQ(player_->played.size(), 1u);
    EXPECT_EQ(player_->played[0], test::memoBytes());
  }
}

TEST_F(AudioCheckTest, FailuresEndInTheFailedStage) {
  struct Case {
    const char* name;
    test::Script script;
    bool playerAccepts;
    std::string error;
  };
  // The first two cases fail in start, the others only in finish. "too short" has an empty script
  // and so no capture at all, while "malformed" has a capture that the player turns down.
  const Case cases[] = {
      {"permission", {.permission = false}, true, "The microphone permission was refused."},
      {"no microphone", {.startFailure = "busy"}, true, "The microphone would not open: busy"},
      {"stop", {.stopFailure = "gone", .capture = test::VoiceMemoCapture{{1}, 1000ms}}, true,
       "The recording could not be finished: gone"},
      {"too short", {}, true, "Nothing was recorded. Hold the test a moment longer, or pick another microphone."},
      {"malformed", {.capture = test::VoiceMemoCapture{{1, 2}, 1000ms}}, false,
       "The recording came back malformed and would not play."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole script is replaced, so one case's failure cannot leak into the next.
    script_ = c.script;
    player_->accepts = c.playerAccepts;
    runTask(check_->start());
    // A check that failed to start has nothing to finish, and its error must stay as it is.
    if (state().stage == Stage::recording) runTask(check_->finish());
    EXPECT_EQ(state().stage, Stage::failed);
    EXPECT_EQ(state().error, c.error);
  }
  // The next test starts afresh.
  script_ = {};
  runTask(check_->start());
  // Comparing the whole state shows that the last error is gone too. It is compared right after
  // start, because elapsed grows while recording goes on.
  EXPECT_EQ(state(), (AudioCheckState{.stage = Stage::recording}));
  runTask(check_->cancel());
}

TEST_F(AudioCheckTest, ACheckIsRefusedWhileAMemoRecordsAndStopsByItselfAtFifteenSeconds) {
  test::Script memoScript;
  ASSERT_TRUE(runTask(container_.read(voiceMemoProvider).start(1)));
  runTask(check_->start());
  EXPECT_EQ(state().stage, Stage::failed);
  EXPECT_EQ(state().error, "A voice memo is being recorded. Finish it first.");
  // The memo has to end first, or the next start would be refused as well.
  runTask(container_.read(voiceMemoProvider).cancel());

  useModel(VoiceMemoModel::none, false);
  // The recording begins at 14900ms, so the limit of fifteen seconds is about 100ms away. Nothing
  // here calls finish: reaching done shows that the check stopped itself.
  script_.elapsed = 14900ms;
  runTask(check_->start());
  ASSERT_TRUE(runMainLoopUntil([&] { return state().stage == Stage::done; }));
  // One playback in total: the check that stopped itself was played back, and the refused one
  // never reached the player.
  EXPECT_EQ(player_->played.size(), 1u);
}

TEST_F(AudioCheckTest, ACancelDuringPlaybackOrTranscriptionLeavesNoLateResult) {
  test::ManualEvent playing;
  player_->gate = &playing;
  useModel(VoiceMemoModel::base, true);
  runTask(check_->start());
  // Spawned rather than run to its end, since finish cannot complete while the gate holds the
  // playback.
  spawn(check_->finish());
  ASSERT_TRUE(runMainLoopUntil([&] { return !player_->played.empty(); }));
  EXPECT_EQ(state().stage, Stage::playing);
  runTask(check_->cancel());
  EXPECT_EQ(player_->stops, 1);
  // The cancel has opened the gate, so the abandoned finish gets time to resume here. It must
  // neither change the state nor go on to whisper.
  test::runMainLoopFor(100ms);
  EXPECT_EQ(state(), AudioCheckState{});
  EXPECT_EQ(speech_->blocks, 0);

  // Playback must pass freely this time, so that the check gets as far as the transcription.
  player_->gate = nullptr;
  test::ManualEvent transcribing;
  speech_->gate = &transcribing;
  runTask(check_->start());
  ASSERT_TRUE(runMainLoopUntil([&] { return state().elapsed >= 200ms; }));
  spawn(check_->finish());
  // The stage alone could change before whisper is called. The count makes sure the check is
  // waiting inside the transcription when the cancel comes.
  ASSERT_TRUE(runMainLoopUntil([&] { return state().stage == Stage::transcribing && speech_->blocks == 1; }));
  runTask(check_->cancel());
  // The cancel returns and resets the state although whisper has not answered yet.
  EXPECT_EQ(state(), AudioCheckState{});
  // Only now does whisper answer, with a real text that would appear in the state if the late
  // result were taken.
  transcribing.set();
  test::runMainLoopFor(100ms);
  EXPECT_EQ(state(), AudioCheckState{});
}

}  // namespace
}  // namespace qiv
