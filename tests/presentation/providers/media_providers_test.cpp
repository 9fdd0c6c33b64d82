// Attachment playback through the real audio player plug-in (into a clocked
// fake sink) from the real media server over loopback.
#include "presentation/providers/media_providers.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "core/async/spawn.h"
#include "data/services/media/attachment_media_server.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/audio_player.h"
#include "qiv/plugins/audio_player_plugin.h"
#include "support/async_test.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// Appends the lowest byte first: 8000 is 0x1f40, so four bytes give 40 1f 00 00. At most four
// bytes may be asked for, since a shift by 32 or more is undefined for this type.
void putLe(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t((value >> (8 * i)) & 0xff));
}

// A mono 16-bit PCM WAV of silence.
Bytes wav(milliseconds length) {
  const std::uint32_t rate = 8000;
  // 800ms gives 8000 * 800 / 1000 = 6400 samples, or 12800 bytes of data. The product is 32 bits
  // wide, so lengths beyond about 536 seconds would wrap.
  const std::uint32_t samples = rate * std::uint32_t(length.count()) / 1000;
  Bytes out;
  for (char c : std::string("RIFF")) out.push_back(std::uint8_t(c));
  // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 is 36, plus two
  // bytes a sample. For 800ms that is 12836.
  putLe(out, 36 + samples * 2, 4);
  for (char c : std::string("WAVEfmt ")) out.push_back(std::uint8_t(c));
  for (std::uint32_t v : {16u}) putLe(out, v, 4);
  // Format 1 is plain PCM, and the second 1 is the channel count.
  putLe(out, 1, 2);
  putLe(out, 1, 2);
  putLe(out, rate, 4);
  // Bytes per second, 16000 here. The block size of 2 bytes and the 16 bits a sample that follow
  // must agree with it.
  putLe(out, rate * 2, 4);
  putLe(out, 2, 2);
  putLe(out, 16, 2);
  for (char c : std::string("data")) out.push_back(std::uint8_t(c));
  putLe(out, samples * 2, 4);
  // Zero samples are silence, and their number matches the data size written just before.
  out.resize(out.size() + samples * 2, 0);
  return out;
}

// Puts a real notifier between the plug-in's player and a media server that reads from the
// temporary store. Each test adds attachments to one task and watches the notifier's value while
// the main loop runs.
class AudioPlaybackTest : public test::TempStoreTest {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  void SetUp() override {
    TempStoreTest::SetUp();
    auto registrar = registry_.registrarFor(engine::kAudioPlayerPluginName);
    // The plug-in must be registered before SetUp looks up its factory by the same name.
    qiv_audio_player_plugin_register_with_registrar(registrar.get());
    QivDatabase::NewTask task;
    task.title = "Sounds";
    task.worldId = "task";
    taskId_ = db().createTask(task);
    server_ = std::make_shared<AttachmentMediaServer>(db());
    server_->start();
    notifier_.emplace(registry_.find<engine::AudioPlayerFactory>(engine::kAudioPlayerPluginName),
                      [this] { return server_; });
  }
  void TearDown() override {
    // The notifier goes before the server it plays from. The main loop then runs briefly so that
    // work still pending ends before the base class takes down the store, which the server refers
    // to.
    notifier_.reset();
    server_.reset();
    test::runMainLoopFor(milliseconds(100));
    TempStoreTest::TearDown();
  }
  // The returned attachment carries the id the database gave but not the content, so playback has
  // to fetch the bytes by way of the server. Names must differ within a test, as the world id is
  // made from them.
  domain::Attachment add(const std::string& name, Bytes content) {
    domain::Attachment a;
    a.taskId = taskId_;
    a.filename = name;
    a.worldId.value = "w-" + name;
    a.id = db().createAttachment(
        {.content = std::move(content), .filename = name, .orderId = order_++, .taskId = taskId_, .worldId = a.worldId.value});
    return a;
  }
  const AudioPlayback& now() const { return notifier_->value(); }
  bool waitFor(std::function<bool()> condition) {
    return test::runMainLoopUntil(std::move(condition), std::chrono::seconds(20));
  }

  engine::PluginRegistry registry_{nullptr};
  std::shared_ptr<AttachmentMediaServer> server_;
  std::optional<AudioPlaybackNotifier> notifier_;
  std::int64_t taskId_ = 0;
  std::int64_t order_ = 0;
};

TEST_F(AudioPlaybackTest, PlaysPausesResumesAndEndsAWavAttachment) {
  const domain::Attachment tone = add("tone.wav", wav(milliseconds(800)));
  test::runTask(notifier_->toggle(tone));
  EXPECT_EQ(now().attachmentId, tone.id);
  EXPECT_EQ(now().error, std::nullopt);
  // Playing and the duration may be reported at different moments, so both are waited for.
  ASSERT_TRUE(waitFor([&] { return now().playing && now().duration > milliseconds(0); }));
  EXPECT_NEAR(now().duration.count(), 800, 40);

  // A toggle of the current attachment pauses it, and the next one resumes it.
  test::runTask(notifier_->toggle(tone));
  ASSERT_TRUE(waitFor([&] { return !now().playing; }));
  test::runTask(notifier_->toggle(tone));
  ASSERT_TRUE(waitFor([&] { return now().playing; }));
  // At its end the attachment stays current, stopped at 0.
  ASSERT_TRUE(waitFor([&] { return !now().playing && now().position == milliseconds(0); }));
  EXPECT_EQ(now().attachmentId, tone.id);

  // An id that is not the current one must leave the playback alone; only the matching id resets
  // the value to its default.
  test::runTask(notifier_->stopIfPlaying(tone.id + 100));
  EXPECT_EQ(now().attachmentId, tone.id);
  test::runTask(notifier_->stopIfPlaying(tone.id));
  EXPECT_EQ(now(), AudioPlayback{});
}

TEST_F(AudioPlaybackTest, FailuresBecomeTheAttachmentsError) {
  // 4000 equal bytes are no audio whatever the name says. The error is already there when toggle
  // returns, so no wait is needed.
  const domain::Attachment noise = add("noise.mp3", Bytes(4000, 0x5a));
  test::runTask(notifier_->toggle(noise));
  EXPECT_EQ(now().attachmentId, noise.id);
  EXPECT_FALSE(now().playing);
  EXPECT_EQ(now().error, "Cannot play this file");

  // Without a store there is no server to play from.
  AudioPlaybackNotifier unserved(registry_.find<engine::AudioPlayerFactory>(engine::kAudioPlayerPluginName),
                                 [] { return std::shared_ptr<AttachmentMediaServer>(); });
  test::runTask(unserved.toggle(noise));
  EXPECT_EQ(unserved.value().attachmentId, noise.id);
  EXPECT_EQ(unserved.value().error, "Playback is unavailable");
}

TEST_F(AudioPlaybackTest, AServerThatStoppedListeningIsStartedAgain) {
  const domain::Attachment tone = add("tone.wav", wav(milliseconds(400)));
  // The notifier gets a server that exists but no longer listens, and toggle has to start it
  // before it can play from it.
  server_->stop();
  test::runTask(notifier_->toggle(tone));
  EXPECT_TRUE(server_->isListening());
  EXPECT_EQ(now().error, std::nullopt);
  ASSERT_TRUE(waitFor([&] { return now().playing; }));
}

TEST_F(AudioPlaybackTest, OnlyTheLastOfTwoQuickStartsIsCurrent) {
  const domain::Attachment first = add("first.wav", wav(milliseconds(3000)));
  const domain::Attachment second = add("second.wav", wav(milliseconds(1200)));
  // Neither toggle is awaited, so the second comes while the first may still be starting. The
  // lengths of 3000ms and 1200ms tell which of them the duration belongs to.
  spawn(notifier_->toggle(first));
  spawn(notifier_->toggle(second));
  ASSERT_TRUE(waitFor([&] { return now().playing && now().duration > milliseconds(0); }));
  // Leaves time for late reports of the first attachment to arrive and do their harm.
  test::runMainLoopFor(milliseconds(200));
  EXPECT_EQ(now().attachmentId, second.id);
  EXPECT_EQ(now().error, std::nullopt);
  EXPECT_NEAR(now().duration.count(), 1200, 40) << "the first one's length must not be reported";
}

TEST(AudioPlaybackValue, MemoRuleAndCopyWith) {
  // The rule ignores case and looks at the last extension only: "opus" has no extension, and
  // "a.opus.wav" counts as a WAV.
  for (const char* memo : {"a.opus", "b.OGA", "c.ogg"}) EXPECT_TRUE(AudioPlaybackNotifier::looksLikeMemo(memo));
  for (const char* other : {"a.mp3", "opus", "a.opus.wav"}) EXPECT_FALSE(AudioPlaybackNotifier::looksLikeMemo(other));
  // A field left out of copyWith keeps its value, so both the error and the id must survive the
  // calls below.
  const AudioPlayback failed = AudioPlayback{}.copyWith({.attachmentId = 3, .error = std::string("x")});
  EXPECT_EQ(failed.copyWith({.playing = true}).error, "x") << "an error is not cleared by copyWith";
  EXPECT_EQ(failed.copyWith({}).attachmentId, 3);
}

}  // namespace
}  // namespace qiv
