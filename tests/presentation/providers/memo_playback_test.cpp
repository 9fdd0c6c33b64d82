// Voice memo attachments played natively by the voice engine into the null
// sink of a private PulseAudio daemon, with pause, seek and the end; WAV,
// FLAC and memos the engine refuses go to the media server and GStreamer.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "data/repositories/attachment_repository_impl.h"
#include "data/services/audio/memo_player.h"
#include "data/services/media/attachment_media_server.h"
#include "presentation/providers/media_providers.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/audio_player.h"
#include "qiv/plugins/audio_player_plugin.h"
#include "support/async_test.h"
#include "support/shell_output.h"
#include "support/temp_store.h"
#include "tamboro/src/tamboro.h"

namespace qiv {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty result rather than an error.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A sox-made tone of `seconds`, in the format of `extension` ("wav",
// "flac"), or as the Ogg Opus file opusenc writes ("opus").
Bytes tone(int seconds, const std::string& extension) {
  // For three seconds of "opus" this writes tone3.wav and encodes it to tone3.opus; for "flac" sox
  // writes tone3.flac directly. A call with the same length and extension overwrites the earlier
  // file.
  const std::string dir = std::getenv("QIV_TEST_SCRATCH");
  const std::string base = dir + "/tone" + std::to_string(seconds);
  const std::string made = base + (extension == "opus" ? ".wav" : "." + extension);
  std::string command =
      "sox -n -r 48000 -c 1 -b 16 '" + made + "' synth " + std::to_string(seconds) + " sine 440 vol 0.5";
  if (extension == "opus") command += " && opusenc --quiet '" + made + "' '" + base + ".opus'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return fileBytes(base + "." + extension);
}

// The loudest sample the null sink's monitor carries over a short while.
int monitorPeak() {
  // 16000 bytes are 8000 samples of two bytes, half a second at 16000Hz. The timeout ends the
  // capture if the sink delivers less.
  const std::string raw = test::shellOutput(
      "timeout 2 parec -d nullsink.monitor --raw --format=s16le --rate=16000 --channels=1 2>/dev/null | head -c 16000");
  // Stays 0 when nothing was captured, so a silent or missing sink fails the callers' checks.
  int peak = 0;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    // The low byte comes first. Going through uint8_t keeps a negative char from filling the high
    // bits: the bytes 00 80 give -32768. Its absolute value fits because it is taken as an int.
    const auto sample = static_cast<std::int16_t>(std::uint8_t(raw[i]) | (std::uint8_t(raw[i + 1]) << 8));
    peak = std::max(peak, std::abs(int(sample)));
  }
  return peak;
}

// Gives the notifier both ways to play: the voice engine, which reads memos through the
// repository, and GStreamer, which reads from the media server. The tests look at the engine's own
// state to tell which way was taken.
class MemoPlaybackTest : public test::TempStoreTest {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    // Set before a test first uses the engine, so that the library is looked for at this path.
    // QIV_TAMBORO_PATH must be set, as setenv cannot take a null value.
    setenv("TAMBORO_LIBRARY", std::getenv("QIV_TAMBORO_PATH"), 1);
  }
  void SetUp() override {
    TempStoreTest::SetUp();
    auto registrar = registry_.registrarFor(engine::kAudioPlayerPluginName);
    qiv_audio_player_plugin_register_with_registrar(registrar.get());
    QivDatabase::NewTask task;
    task.title = "Memos";
    task.worldId = "task";
    taskId_ = db().createTask(task);
    server_ = std::make_shared<AttachmentMediaServer>(db());
    server_->start();
    repository_ = std::make_shared<AttachmentRepositoryImpl>(db());
    notifier_.emplace(registry_.find<engine::AudioPlayerFactory>(engine::kAudioPlayerPluginName),
                      [this] { return server_; },
                      AudioPlaybackNotifier::NativeSource{.repository = [this] { return repository_; },
                                                          .player = std::make_shared<audio::TamboroMemoPlayer>()});
  }
  void TearDown() override {
    // The engine is one instance for the whole process, so a memo left playing would run on into
    // the next test. The stop is awaited while the notifier, server and store still exist.
    test::runTask(notifier_->stop());
    notifier_.reset();
    server_.reset();
    test::runMainLoopFor(100ms);
    TempStoreTest::TearDown();
  }
  domain::Attachment add(const std::string& name, Bytes content) {
    domain::Attachment a;
    a.taskId = taskId_;
    a.filename = name;
    a.worldId.value = "w-" + name;
    a.id = db().createAttachment({.content = std::move(content),
                                  .filename = name,
                                  .orderId = order_++,
                                  .taskId = taskId_,
                                  .worldId = a.worldId.value});
    return a;
  }
  const AudioPlayback& now() const { return notifier_->value(); }
  // Asks the engine itself, so a test can tell what really plays from what the notifier reports.
  static tamboro::PlayerState engineState() { return tamboro::Tamboro::instance().player().state(); }

  engine::PluginRegistry registry_{nullptr};
  std::shared_ptr<AttachmentMediaServer> server_;
  std::shared_ptr<AttachmentRepositoryImpl> repository_;
  std::optional<AudioPlaybackNotifier> notifier_;
  std::int64_t taskId_ = 0;
  std::int64_t order_ = 0;
};

TEST_F(MemoPlaybackTest, AMemoPlaysIntoTheNullSinkAndPausesSeeksAndEnds) {
  // The capital extension also checks that memos are recognised whatever their case.
  const domain::Attachment memo = add("memo 2026-01-02 10-00-00.OPUS", tone(3, "opus"));
  test::runTask(notifier_->toggle(memo));
  ASSERT_EQ(now().attachmentId, memo.id);
  ASSERT_EQ(now().error, std::nullopt);
  EXPECT_TRUE(now().playing);
  // The length is known as soon as toggle returns, without the wait that the GStreamer path needs.
  EXPECT_NEAR(double(now().duration.count()), 3000, 60);
  EXPECT_EQ(engineState(), tamboro::PlayerState::playing);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return now().position >= 300ms; }, 5s));
  // At volume 0.5 the tone peaks near 16384, so 3000 is far above silence and still leaves room
  // for losses in coding and resampling.
  EXPECT_GT(monitorPeak(), 3000) << "the tone must reach the speaker";

  // Pause holds the position; play goes on from it.
  test::runTask(notifier_->toggle(memo));
  EXPECT_FALSE(now().playing);
  EXPECT_EQ(engineState(), tamboro::PlayerState::paused);
  // A last position report may still arrive after the pause, so the position is taken only once it
  // has settled.
  test::runMainLoopFor(200ms);
  const milliseconds held = now().position;
  test::runMainLoopFor(400ms);
  // A memo that went on playing would move about 400ms in this time, well beyond the 120ms
  // allowed.
  EXPECT_LE(now().position - held, 120ms);
  test::runTask(notifier_->toggle(memo));
  EXPECT_TRUE(now().playing);

  // From 2500ms about half a second is left of the three, so the end comes well within the wait.
  // The new position must show at once, before any report from the engine.
  test::runTask(notifier_->seek(2500ms));
  EXPECT_EQ(now().position, 2500ms);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !now().playing; }, 5s));
  EXPECT_EQ(now().position, 0ms);
  EXPECT_EQ(now().attachmentId, memo.id);

  // A seek after the end is where the next play begins.
  test::runTask(notifier_->seek(2000ms));
  test::runTask(notifier_->toggle(memo));
  EXPECT_TRUE(now().playing);
  EXPECT_EQ(now().position, 2000ms);
  // Moving past 2000ms shows that the memo really plays from there and that the position was not
  // merely set.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return now().position > 2000ms; }, 3s));
}

TEST_F(MemoPlaybackTest, MemosTheEngineRefusesAndOtherFilesGoThroughTheMediaServer) {
  const domain::Attachment memo = add("memo.opus", tone(3, "opus"));
  // A memo has to be playing first, so that the change to the other path has something to silence.
  test::runTask(notifier_->toggle(memo));
  ASSERT_TRUE(now().playing);

  // Not a memo for the engine, nor a file GStreamer can play: the other
  // path's failure, and the memo before it silenced.
  const domain::Attachment broken = add("broken.ogg", Bytes(3000, 0x41));
  test::runTask(notifier_->toggle(broken));
  EXPECT_EQ(engineState(), tamboro::PlayerState::idle);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return now().error.has_value(); }, 10s));
  EXPECT_EQ(now().attachmentId, broken.id);
  EXPECT_EQ(now().error, "Cannot play this file");
  // The memo was playing a moment ago. Were its position reports still connected, they would move
  // this value although the broken file is now current.
  const milliseconds after = now().position;
  test::runMainLoopFor(300ms);
  EXPECT_EQ(now().position, after) << "the memo's positions stop with it";

  // Other audio plays through GStreamer into the same null sink.
  for (const char* extension : {"wav", "flac"}) {
    SCOPED_TRACE(extension);
    const domain::Attachment file = add(std::string("tone.") + extension, tone(2, extension));
    test::runTask(notifier_->toggle(file));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return now().playing && now().duration > 0ms; }, 10s));
    EXPECT_EQ(now().error, std::nullopt);
    EXPECT_NEAR(double(now().duration.count()), 2000, 60);
    EXPECT_GT(monitorPeak(), 3000);
    // Stopping before the next round keeps this tone out of the sink, so the next peak can only
    // come from the next file.
    test::runTask(notifier_->stopIfPlaying(file.id));
    EXPECT_EQ(now(), AudioPlayback{});
  }
}

}  // namespace
}  // namespace qiv
