// The memo player and device source over the real library and a private
// PulseAudio daemon; the recorder engine end to end.
#include "data/services/audio/memo_player.h"

#include <gtest/gtest.h>

#include "data/services/audio/audio_device_source.h"
#include "data/services/audio/voice_memo_recorder.h"
#include "support/async_test.h"
#include "support/speech_feeder.h"
#include "tamboro/src/tamboro.h"

namespace qiv::audio {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopFor;
using test::runTask;

// Runs first: nothing may load or initialise the library yet.
TEST(MemoPlayerTest, EmptyOrForeignBytesAndAnEarlyStopNeverInitialiseTheLibrary) {
  // No library can be loaded from this path, so empty bytes and a stop before any play must be
  // settled without one.
  setenv("TAMBORO_LIBRARY", "/nonexistent/libtamboro.so", 1);
  TamboroMemoPlayer player;
  EXPECT_FALSE(runTask(player.play({}, std::nullopt)));
  EXPECT_NO_THROW(runTask(player.stop()));
  setenv("TAMBORO_LIBRARY", std::getenv("QIV_TAMBORO_PATH"), 1);
  // The variable now names a real library, so the refusal below is due to the bytes and not to a
  // failed load.
  tamboro::TamboroLibrary::resetForTesting();
  EXPECT_FALSE(runTask(player.play({'n', 'o', 't', ' ', 'o', 'g', 'g'}, std::nullopt)));
  EXPECT_FALSE(tamboro::Tamboro::instance().isInitialised());
}

TEST(MemoPlayerTest, ARecordedMemoPlaysToItsEndOnTheChosenSpeaker) {
  std::optional<VoiceMemo> memo;
  {
    // Speech has to be fed while the recorder runs, or the last level would not rise above zero.
    // The scope ends the feeder before playback begins.
    test::SpeechFeeder feeder(test::kGoForwardRaw);
    VoiceMemoRecorder recorder;
    std::vector<VoiceMemoProgress> reports;
    recorder.listen({[&](const VoiceMemoProgress& p) { reports.push_back(p); }, nullptr, nullptr});
    runTask(recorder.start(std::nullopt));
    runMainLoopFor(800ms);
    memo = runTask(recorder.stop());
    runTask(recorder.dispose());
    ASSERT_GE(reports.size(), 5u);
    EXPECT_GT(reports.back().level, 0.0);
  }
  ASSERT_TRUE(memo);
  // The main loop ran for 800 ms, so a memo of 600 to 1000 ms passes.
  EXPECT_NEAR(static_cast<double>(memo->duration.count()), 800, 200);
  EXPECT_EQ(memo->fileName.rfind("memo ", 0), 0u);
  EXPECT_EQ(tamboro::Tamboro::instance().settings().sampleRate, 16000);

  TamboroDeviceSource source;
  auto speakers = runTask(source.speakers());
  ASSERT_FALSE(speakers.empty());
  auto speaker = resolveAudioDevice(speakers, speakers.front().name);
  TamboroMemoPlayer player;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runTask(player.play(memo->oggBytes, speaker), 5000ms));
  // play() may answer true only once the sound has ended. An 800 ms memo must therefore keep it
  // busy for at least 700 ms, the 100 ms being slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, memo->duration - 100ms);
  EXPECT_FALSE(runTask(source.microphones()).empty());
}

}  // namespace
}  // namespace qiv::audio
