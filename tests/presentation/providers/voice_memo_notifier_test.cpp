// The recording flow over a scripted capture engine and a scripted speech
// service: what gets stored, what the state goes through, and the races of
// cancel, the time limit and a cancelled transcription.
#include "presentation/providers/voice_memo_notifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/async/spawn.h"
#include "data/services/audio/voice_memo_recorder.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/voice_memo_providers.h"
#include "support/async_test.h"
#include "support/manual_event.h"
#include "support/scripted_voice_engine.h"
#include "support/temp_store.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::VoiceMemoCapture;
using domain::VoiceMemoModel;
using test::runMainLoopUntil;
using test::runTask;
using test::memoBytes;
using test::Script;
using test::ScriptedEngine;

// Texts by block; a gate holds every block while it is set.
class ScriptedSpeech : public audio::WhisperService {
 public:
  // The base class gets a models directory, a callable that yields null and one that yields an
  // empty string. The directory is the part these tests use, because isPresent() has to find a
  // model file there.
  explicit ScriptedSpeech(std::string directory)
      : WhisperService([directory] { return directory; }, [] { return nullptr; },
                       [](domain::WhisperModel) { return std::string(); }) {}
  // The audio bytes are ignored, so the result depends on the model's presence, the gate and the
  // preset text alone.
  Task<std::optional<std::string>> transcribeBlock(std::vector<std::uint8_t>, std::string language,
                                                   VoiceMemoModel choice) override {
    // Presence is checked before the language is noted, so languages lists just the blocks that
    // had a model to run on.
    if (!co_await isPresent(choice)) co_return std::nullopt;
    languages.push_back(language);
    if (gate) co_await *gate;
    co_return text;
  }
  std::string text = "go forward ten meters";
  std::vector<std::string> languages;
  // Not owned. The event lives in the test body, and a block that meets it stays suspended until
  // the test calls set().
  test::ManualEvent* gate = nullptr;
};

class VoiceMemoNotifierTest : public test::TempStoreTest {
 protected:
  // The order matters: the base fixture opens the store that db() returns, the overrides go in
  // before the providers are first read, and the settings must be loaded before the notifier is
  // used.
  void SetUp() override {
    TempStoreTest::SetUp();
    scratch_ = std::getenv("QIV_TEST_SCRATCH");
    fs::create_directories(scratch_ / "models");
    // A preferences file left by an earlier test would otherwise bring its model and language
    // choices into this one.
    fs::remove(scratch_ / "p.json");
    speech_ = std::make_shared<ScriptedSpeech>((scratch_ / "models").string());
    QivDatabase::NewTask task;
    task.title = "Notes";
    task.worldId = "t1";
    taskId_ = db().createTask(task);
    container_.emplace();
    test::usePreferencesFile(*container_, scratch_ / "p.json");
    container_->overrideWith(databaseProvider, &db());
    container_->overrideWith(whisperServiceFactoryProvider,
                             WhisperServiceFactory([this] { return std::shared_ptr<audio::WhisperService>(speech_); }));
    // The lambda captures the fixture and reads its fields when a recorder is made, so a test can
    // still change script_ or maxDuration_ after SetUp, as long as it does so before start().
    container_->overrideWith(voiceMemoRecorderFactoryProvider, VoiceMemoRecorderFactory([this] {
                               audio::VoiceMemoRecorder::Options o;
                               o.engine = std::make_unique<ScriptedEngine>(script_);
                               o.maxDuration = maxDuration_;
                               o.progressInterval = 20ms;
                               return std::make_unique<audio::VoiceMemoRecorder>(std::move(o));
                             }));
    settings_ = &container_->read(settingsProvider);
    ASSERT_TRUE(runMainLoopUntil([&] { return settings_->isLoaded(); }));
    notifier_ = &container_->read(voiceMemoProvider);
    // Progress signals also land here, so the same status can appear many times in a row.
    notifier_->signalChanged().connect([this] { statuses_.push_back(notifier_->value().status); });
  }
  // The container goes first, while the store, the script and the speech service that its objects
  // use still exist. The short run of the main loop lets work already queued finish before the
  // files and the store disappear.
  void TearDown() override {
    container_.reset();
    test::runMainLoopFor(50ms);
    fs::remove_all(scratch_ / "models");
    TempStoreTest::TearDown();
  }
  // The file written is always the base model's, whatever model is passed. With downloaded false
  // nothing is deleted, so a file from an earlier call stays until the test removes it.
  void chooseModel(VoiceMemoModel model, bool downloaded) {
    runTask(settings_->setVoiceMemoModel(model));
    if (downloaded) std::ofstream(scratch_ / "models" / "ggml-base.bin") << "m";
  }
  std::size_t memos() { return db().getAttachmentSummariesForTask(taskId_).size(); }
  const VoiceMemoState& state() { return notifier_->value(); }

  fs::path scratch_;
  Script script_;
  // Long enough that the limit stays out of the way in tests that don't shorten it.
  std::chrono::milliseconds maxDuration_ = 30min;
  std::shared_ptr<ScriptedSpeech> speech_;
  std::int64_t taskId_ = 0;
  // Optional so that SetUp can build it after the store and TearDown can destroy it before the
  // store. The two pointers below point into it and dangle after the reset.
  std::optional<ProviderContainer> container_;
  SettingsNotifier* settings_ = nullptr;
  VoiceMemoNotifier* notifier_ = nullptr;
  std::vector<VoiceMemoStatus> statuses_;
};

using S = VoiceMemoStatus;

// One notifier serves all four cases in turn, which also shows that a finished memo leaves nothing
// behind that hinders the next. The memo is stored in each case; the settings and the model file
// decide just the transcript.
TEST_F(VoiceMemoNotifierTest, AStopStoresTheMemoAndTranscribesItWhenAModelIsThere) {
  struct Case {
    const char* name;
    VoiceMemoModel model;
    bool downloaded, transcribe;
    std::optional<std::string> transcript;
    // Whether the state passes through transcribing, which is not the same as getting a text: with
    // the model missing from disk the attempt is made and yields nothing.
    bool transcribes;
  };
  const Case cases[] = {
      {"model present", VoiceMemoModel::base, true, true, "go forward ten meters", true},
      {"transcription off", VoiceMemoModel::base, true, false, std::nullopt, false},
      {"model off", VoiceMemoModel::none, false, true, std::nullopt, false},
      {"model not downloaded", VoiceMemoModel::base, false, true, std::nullopt, true},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(scratch_ / "models" / "ggml-base.bin");
    chooseModel(c.model, c.downloaded);
    runTask(settings_->setVoiceMemoTranscribe(c.transcribe));
    runTask(settings_->setVoiceMemoLanguage("de"));
    script_.capture = VoiceMemoCapture{memoBytes(), 1000ms};
    // Cleared after the settings calls, so the list covers this memo alone.
    statuses_.clear();
    ASSERT_TRUE(runTask(notifier_->start(taskId_)));
    EXPECT_EQ(state().status, S::recording);
    EXPECT_EQ(state().taskId, taskId_);
    // Progress comes every 20 ms, so waiting for 200 ms of elapsed time makes sure updates have
    // reached the state before the level is checked.
    ASSERT_TRUE(runMainLoopUntil([&] { return state().elapsed >= 200ms; }));
    EXPECT_DOUBLE_EQ(state().level, 0.4);
    std::optional<StoredVoiceMemo> memo = runTask(notifier_->stop());
    ASSERT_TRUE(memo);
    EXPECT_EQ(memo->taskId, taskId_);
    EXPECT_EQ(memo->transcript, c.transcript);
    // The count runs on over the cases, from 1 to 4, since no case deletes its memo.
    EXPECT_EQ(memos(), ++stored);
    EXPECT_EQ(state(), VoiceMemoState{});
    EXPECT_EQ(std::count(statuses_.begin(), statuses_.end(), S::transcribing) > 0, c.transcribes);
    EXPECT_EQ(statuses_.back(), S::idle);
  }
  // Four memos leave one entry: two cases don't transcribe at all, and the one without a file
  // returns before the language is noted.
  EXPECT_EQ(speech_->languages, std::vector<std::string>{"de"});
  const auto rows = db().getAttachmentsForTask(taskId_);
  // All four rows hold the same bytes, so it doesn't matter which one comes first.
  EXPECT_EQ(rows.front().content, memoBytes());
  EXPECT_EQ(rows.front().filename.rfind("memo ", 0), 0u);
}

TEST_F(VoiceMemoNotifierTest, FailuresEndIdleWithTheirMessage) {
  struct Case {
    const char* name;
    Script script;
    bool started;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"permission", {.permission = false}, false, "Microphone permission was refused"},
      {"start", {.startFailure = "no microphone"}, false, "Could not start recording: no microphone"},
      {"stop", {.stopFailure = "device gone", .capture = VoiceMemoCapture{{1}, 1000ms}}, true,
       "Could not finish the recording: device gone"},
      {"too short", {.capture = std::nullopt}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the whole script also resets its counters, so the single dispose expected below is
    // counted per case.
    script_ = c.script;
    EXPECT_EQ(runTask(notifier_->start(taskId_)), c.started);
    // A failed stop and a too short recording both give no memo, but only the failed stop leaves
    // an error text.
    if (c.started) EXPECT_EQ(runTask(notifier_->stop()), std::nullopt);
    EXPECT_EQ(state().status, S::idle);
    EXPECT_EQ(state().error, c.error);
    EXPECT_EQ(state().taskId, std::nullopt);
    EXPECT_EQ(script_.disposes, 1);
    EXPECT_EQ(memos(), 0u);
    // Cancelling while idle dismisses the message that the failure left in the state.
    runTask(notifier_->cancel());
    EXPECT_FALSE(state().hasNotice());
  }
}

TEST_F(VoiceMemoNotifierTest, StartIsRefusedWhileAMemoIsTranscribed) {
  test::ManualEvent gate;
  speech_->gate = &gate;
  chooseModel(VoiceMemoModel::base, true);
  script_.capture = VoiceMemoCapture{memoBytes(), 1000ms};
  ASSERT_TRUE(runTask(notifier_->start(taskId_)));
  // The outer optional tells that stop() has returned, the inner one whether it produced a memo.
  std::optional<std::optional<StoredVoiceMemo>> result;
  // Spawned rather than run with runTask, which would wait for a stop() that can't finish until
  // the gate opens further down.
  spawn([&]() -> Task<void> { result = co_await notifier_->stop(); });
  ASSERT_TRUE(runMainLoopUntil([&] { return state().status == S::transcribing; }));
  EXPECT_FALSE(runTask(notifier_->start(taskId_)));
  EXPECT_EQ(state().status, S::transcribing);
  gate.set();
  ASSERT_TRUE(runMainLoopUntil([&] { return result.has_value(); }));

  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->transcript, "go forward ten meters");
}

TEST_F(VoiceMemoNotifierTest, TheLimitStopsStoresAndHandsTheMemoOn) {
  maxDuration_ = 300ms;
  chooseModel(VoiceMemoModel::base, true);
  script_.capture = VoiceMemoCapture{memoBytes(), 300ms};
  std::vector<StoredVoiceMemo> handed;
  // Nobody calls stop() in this test, so the handler is the only way the finished memo gets out.
  notifier_->setLimitStopHandler([&](StoredVoiceMemo m) { handed.push_back(m); });
  ASSERT_TRUE(runTask(notifier_->start(taskId_)));
  ASSERT_TRUE(runMainLoopUntil([&] { return !handed.empty(); }));
  // Extra time in which a second hand-over of the same memo would show up.
  test::runMainLoopFor(100ms);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].transcript, "go forward ten meters");
  EXPECT_EQ(memos(), 1u);
  EXPECT_EQ(state().status, S::idle);
  // The notice outlives the recording: the status is idle again, yet the state equals a fresh one
  // only after cancel().
  EXPECT_TRUE(state().reachedLimit);
  EXPECT_TRUE(state().hasNotice());
  runTask(notifier_->cancel());
  EXPECT_EQ(state(), VoiceMemoState{});
}

TEST_F(VoiceMemoNotifierTest, ACancelWhileTheMicrophoneOpensDiscardsTheRecorder) {
  test::ManualEvent gate;
  script_.startGate = &gate;
  std::optional<bool> started;
  spawn([&]() -> Task<void> { started = co_await notifier_->start(taskId_); });
  ASSERT_TRUE(runMainLoopUntil([&] { return state().status == S::starting; }));
  // This returns while start() is still held at the gate, so cancelling doesn't wait for the
  // microphone to open.
  runTask(notifier_->cancel());
  EXPECT_EQ(state(), VoiceMemoState{});
  gate.set();
  ASSERT_TRUE(runMainLoopUntil([&] { return started.has_value(); }));
  EXPECT_FALSE(*started);
  // The engine is cancelled and disposed once its late start comes through, and start() then
  // reports false without touching the idle state.
  EXPECT_EQ(script_.cancels, 1);
  EXPECT_EQ(script_.disposes, 1);
  EXPECT_EQ(state(), VoiceMemoState{});
  // Nothing holds the microphone, so the next memo starts.
  script_.startGate = nullptr;
  EXPECT_TRUE(runTask(notifier_->start(taskId_)));
}

TEST_F(VoiceMemoNotifierTest, TheLateEndOfACancelledTranscriptionLeavesTheNextRecordingAlone) {
  test::ManualEvent gate;
  speech_->gate = &gate;
  chooseModel(VoiceMemoModel::base, true);
  script_.capture = VoiceMemoCapture{memoBytes(), 1000ms};
  ASSERT_TRUE(runTask(notifier_->start(taskId_)));
  std::optional<std::optional<StoredVoiceMemo>> first;
  spawn([&]() -> Task<void> { first = co_await notifier_->stop(); });
  ASSERT_TRUE(runMainLoopUntil([&] { return state().status == S::transcribing; }));
  // The state is reset at once, although the first stop() is still suspended at the gate. That is
  // what lets the next start() succeed where it is refused during a running transcription.
  notifier_->cancelTranscription();
  EXPECT_EQ(state(), VoiceMemoState{});
  ASSERT_TRUE(runTask(notifier_->start(taskId_)));
  gate.set();
  ASSERT_TRUE(runMainLoopUntil([&] { return first.has_value(); }));
  ASSERT_TRUE(*first);
  // The speech service does return its text after the gate opens, but the cancelled memo comes
  // back without it.
  EXPECT_EQ((*first)->transcript, std::nullopt);
  EXPECT_EQ(state().status, S::recording);
  EXPECT_EQ(state().taskId, taskId_);
  // Just the first memo is stored; the second is still recording when the test ends.
  EXPECT_EQ(memos(), 1u);
}

}  // namespace
}  // namespace qiv
