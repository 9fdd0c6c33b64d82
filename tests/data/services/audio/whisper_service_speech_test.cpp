// Recorded speech end to end: each librivox clip is played into the
// private PulseAudio daemon's pipe source while a memo records, and the
// memo is transcribed through Opus by the speech model service with our
// speech library. Its word error rate stays close to the reference
// recogniser's on the original files.
#include <gtest/gtest.h>

#include <filesystem>

#include "data/services/audio/voice_memo_recorder.h"
#include "data/services/audio/whisper_service.h"
#include "murmel/src/live_worker.h"
#include "support/async_test.h"
#include "support/speech_scoring.h"

namespace qiv::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

TEST(WhisperServiceSpeechTest, MemosRecordedFromSpeechAreTranscribedThroughOpus) {
  setenv("TAMBORO_LIBRARY", std::getenv("QIV_TAMBORO_PATH"), 1);
  murmel::setLibraryPathForTesting(std::getenv("QIV_MURMEL_PATH"));
  char pattern[] = "/tmp/qiv-models-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  // Our library keeps the model file opaque: any file stands for it.
  std::ofstream(fs::path(directory) / "ggml-base.bin") << "model";
  WhisperService service([directory] { return directory; }, [] { return nullptr; },
                         [](WhisperModel) { return std::string(); });

  size_t refWords = 0, ours = 0, theirs = 0;
  for (const test::Clip& clip : test::librivoxClips()) {
    SCOPED_TRACE(clip.id);
    VoiceMemoRecorder recorder;
    runTask(recorder.start(std::nullopt));
    // Goes on writing silence until the end of this clip, long after the
    // recording stopped and nothing reads the fifo any more.
    test::SpeechFeeder feeder(test::wavSamples(clip.wav()), false);
    ASSERT_TRUE(runMainLoopUntil([&] { return feeder.finished(); }, 60s));
    test::runMainLoopFor(300ms);  // the last samples reach the recording
    std::optional<VoiceMemo> memo = runTask(recorder.stop());
    runTask(recorder.dispose());
    ASSERT_TRUE(memo);
    std::vector<TranscriptionProgress> progress;
    std::optional<std::string> text = runTask(
        service.transcribeMemo(memo->oggBytes, [] { return false; }, "en", VoiceMemoModel::base,
                               [&](TranscriptionProgress p) { progress.push_back(p); }),
        120s);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().fraction(), 1.0);
    const auto reference = test::words(clip.reference);
    refWords += reference.size();
    ours += test::wordErrors(reference, test::words(text.value_or("")));
    theirs += test::wordErrors(reference, test::words(test::referenceRecognition(clip)));
  }
  fs::remove_all(directory);
  ASSERT_GT(refWords, 40u);
  const double ourRate = 100.0 * ours / refWords, theirRate = 100.0 * theirs / refWords;
  RecordProperty("wer_memo_through_opus", std::to_string(ourRate));
  RecordProperty("wer_pocketsphinx_continuous", std::to_string(theirRate));
  EXPECT_LE(ourRate, theirRate + 10) << "ours " << ourRate << "%, pocketsphinx_continuous " << theirRate << "%";
}

}  // namespace
}  // namespace qiv::audio
