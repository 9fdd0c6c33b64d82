// The engine over the real libtamboro and a private PulseAudio daemon.
#include "tamboro/src/tamboro.h"

#include <gtest/gtest.h>

#include "support/async_test.h"
#include "support/speech_feeder.h"

namespace qiv::tamboro {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopFor;
using test::runMainLoopUntil;
using test::runTask;

// The tests share one engine through Tamboro::instance(), initialized once for the suite, so the
// state of recorder, player and settings carries over from one test to the next.
class TamboroTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before initialize() so that the path is in place when the library is opened.
    // QIV_TAMBORO_PATH must exist in the environment, since setenv needs a non-null value.
    setenv("TAMBORO_LIBRARY", std::getenv("QIV_TAMBORO_PATH"), 1);
    runTask(Tamboro::instance().initialize());
  }
  Tamboro& facade = Tamboro::instance();

  // The feeder lives until the return, so it is still there while stop() runs. The length is time
  // spent in the main loop; the memo's own duration comes out near it, not exactly equal.
  VoiceMemo record(std::chrono::milliseconds length) {
    test::SpeechFeeder feeder(test::kGoForwardRaw);
    runTask(facade.recorder().start(std::nullopt));
    runMainLoopFor(length);
    return runTask(facade.recorder().stop());
  }
};

TEST_F(TamboroTest, DevicesListTheSpeechSourceAsDefaultMicrophone) {
  auto mics = runTask(facade.microphones());
  ASSERT_FALSE(mics.empty());
  auto def = std::find_if(mics.begin(), mics.end(), [](const AudioDevice& d) { return d.isDefault; });
  ASSERT_NE(def, mics.end());
  EXPECT_NE(def->name.find("FIFO"), std::string::npos) << def->toString();
  auto speakers = runTask(facade.speakers());
  ASSERT_FALSE(speakers.empty());
  runTask(facade.rescanDevices());
}

TEST_F(TamboroTest, SettingsRefuseAnUnsupportedRateWithoutTheLibraryAndKeepTheRest) {
  try {
    runTask(facade.applySettings(facade.settings().withSampleRate(44100)));
    ADD_FAILURE();
  } catch (const TamboroException& e) {
    EXPECT_EQ(e.kind(), TamboroErrorKind::unsupportedSampleRate);
    EXPECT_EQ(e.message(), "44100 Hz is not supported - use 8000, 16000, 48000");
    // 0 because no library call failed: the rate is turned down before one is made.
    EXPECT_EQ(e.nativeCode(), 0);
  }
  TamboroSettings settings = facade.settings();
  settings.ns = true;
  runTask(facade.applySettings(settings));
  EXPECT_EQ(facade.settings(), settings);
  // The engine outlives this test, so ns is switched off again.
  settings.ns = false;
  runTask(facade.applySettings(settings));
}

TEST_F(TamboroTest, RecordedMemoRoundTripsThroughOggAndDecodesAt16kHz) {
  auto& recorder = facade.recorder();
  test::SpeechFeeder feeder(test::kGoForwardRaw);
  runTask(recorder.start(std::nullopt));
  EXPECT_EQ(recorder.state(), RecorderState::recording);
  try {
    // A second start is refused as busy and leaves the running recording going, as the duration
    // checked below shows.
    runTask(recorder.start(std::nullopt));
    ADD_FAILURE();
  } catch (const TamboroException& e) {
    EXPECT_STREQ(e.what(), "TamboroException(busy): already recording");
  }
  runMainLoopFor(1200ms);
  EXPECT_GT(recorder.level(), 0.0);
  EXPECT_GT(recorder.duration(), 800ms);
  VoiceMemo memo = runTask(recorder.stop());
  EXPECT_EQ(recorder.state(), RecorderState::idle);
  EXPECT_NEAR(static_cast<double>(memo.duration().count()), 1200, 250);
  EXPECT_EQ(memo.sampleRate(), 16000);

  auto ogg = memo.oggBytes();
  auto again = VoiceMemo::tryParseOgg(ogg);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->duration(), memo.duration());
  auto pcm = runTask(memo.decodeToPcm());
  // At 16 kHz a millisecond is 16 samples: a 1200 ms memo should give about 19200, and 400
  // samples, or 25 ms, either way are accepted.
  EXPECT_NEAR(static_cast<double>(pcm.size()), memo.duration().count() * 16.0, 16.0 * 25);

  // The try functions answer bad input with an empty result where the constructor throws. The
  // four-byte Ogg page marker alone is not enough to make a memo.
  EXPECT_FALSE(VoiceMemo::tryParse({}));
  EXPECT_FALSE(VoiceMemo::tryParseOgg({'O', 'g', 'g', 'S'}));
  EXPECT_THROW(VoiceMemo(std::vector<std::uint8_t>{1, 2, 3}), MemoFormatError);
}

TEST_F(TamboroTest, PlayerEndsItsDoneOnceAndRefusesControlAfterTheEnd) {
  VoiceMemo memo = record(1000ms);
  auto& player = facade.player();
  runTask(player.play(memo, std::nullopt));
  auto done = player.done();
  ASSERT_TRUE(done);
  EXPECT_TRUE(player.isPlaying());

  std::vector<std::chrono::milliseconds> positions;
  bool closed = false;
  auto updates = player.positionUpdates([&](auto at) { positions.push_back(at); }, [&] { closed = true; });
  runTask(player.pause());
  EXPECT_EQ(player.state(), PlayerState::paused);
  EXPECT_TRUE(player.isPlaying()) << "paused counts as playing";
  runMainLoopFor(350ms);
  EXPECT_GE(positions.size(), 2u) << "a paused playback still reports";
  // 0.5999 s is 599.9 ms; with 25 ms allowed around 599, positions from 574 to 624 pass.
  runTask(player.seek(std::chrono::duration<double>(0.5999)));
  EXPECT_NEAR(static_cast<double>(player.position().count()), 599, 25);
  runTask(player.resume());
  ASSERT_TRUE(runMainLoopUntil([&] { return done->isComplete(); }, 5000ms));
  EXPECT_FALSE(player.hasLoadedMemo());
  // Awaited separately from done, since the updates may close a little later.
  ASSERT_TRUE(runMainLoopUntil([&] { return closed; }, 1000ms));

  try {
    runTask(player.pause());
    ADD_FAILURE();
  } catch (const TamboroException& e) {
    EXPECT_EQ(e.message(), "cannot pause: playback has finished or was never started - call play() again");
  }
  runTask(player.stop());  // nothing loaded: nothing to do
}

TEST_F(TamboroTest, PlayingAnotherMemoCompletesTheFirstOnesDone) {
  VoiceMemo memo = record(600ms);
  auto& player = facade.player();
  runTask(player.play(memo, std::nullopt));
  auto first = player.done();
  // The second play replaces the first, whose done completes although its memo was cut short;
  // player.done() then belongs to the new playback and is still open.
  runTask(player.play(memo, std::nullopt));
  EXPECT_TRUE(first->isComplete());
  EXPECT_FALSE(player.done()->isComplete());
  runTask(player.stop());
  EXPECT_FALSE(player.hasLoadedMemo());
}

}  // namespace
}  // namespace qiv::tamboro
