// Our speech library through the binding, on Debian's recorded speech, and
// against pocketsphinx_continuous on the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "murmel/src/live_worker.h"
#include "murmel/src/whisper_live_session.h"
#include "support/async_test.h"
#include "support/speech_scoring.h"

namespace qiv::murmel {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::shellOutput;
using test::words;

// Runs one whole session for a clip: start, a single feed with the full buffer, then stop, whose
// result is the recognised text. The buffer is moved into the feed, so a caller that needs it
// again must pass a copy.
std::string transcribe(std::vector<std::uint8_t> pcm, std::string language = "en") {
  // Loading the model takes seconds on a loaded machine.
  auto session = runTask(startWhisperLiveSession(language, "/models/ggml-base.bin"), 60s);
  session->feed(std::move(pcm));
  return runTask(session->stop(), 60s);
}

class MurmelLibraryTest : public testing::Test {
 protected:
  // QIV_MURMEL_PATH must be set, as the export test also builds a std::string straight from it.
  void SetUp() override { setLibraryPathForTesting(std::getenv("QIV_MURMEL_PATH")); }
};

TEST_F(MurmelLibraryTest, ExportsItsFourFunctions) {
  std::string symbols = shellOutput("nm -D --defined-only " + std::string(std::getenv("QIV_MURMEL_PATH")));
  // nm prints " T name" for a global function in the code section. The newline after the name
  // stops a longer symbol that merely begins with it from matching.
  for (const char* name : {"request", "stream_start", "stream_feed", "stream_stop"})
    EXPECT_TRUE(std::regex_search(symbols, std::regex(std::string(" T ") + name + "\n"))) << name;
}

TEST_F(MurmelLibraryTest, RecognisesGoForwardAndGivesNothingForSilence) {
  EXPECT_EQ(transcribe(test::readBytes(test::kGoForwardRaw)), "go forward ten meters");
  // 64000 zero bytes make 32000 silent 16-bit samples.
  EXPECT_EQ(transcribe(std::vector<std::uint8_t>(2 * 16000 * 2, 0)), "");
  EXPECT_EQ(transcribe(test::readBytes(test::kGoForwardRaw), "auto"), "go forward ten meters");
  try {
    // ADD_FAILURE is reached only when nothing was thrown.
    transcribe({}, "de");
    ADD_FAILURE();
  } catch (const WhisperException& e) {
    EXPECT_NE(std::string(e.what()).find("only English"), std::string::npos) << e.what();
  }
}

TEST_F(MurmelLibraryTest, WordErrorRateOnLibrivoxIsCloseToPocketsphinxContinuous) {
  size_t refWords = 0, ours = 0, theirs = 0;
  for (const auto& clip : test::librivoxClips()) {
    auto ref = words(clip.reference);
    refWords += ref.size();
    ours += test::wordErrors(ref, words(transcribe(test::wavSamples(clip.wav()))));
    theirs += test::wordErrors(ref, words(test::referenceRecognition(clip)));
  }
  // Also keeps the divisions below from dividing by zero.
  ASSERT_GT(refWords, 40u);
  double ourRate = 100.0 * ours / refWords, theirRate = 100.0 * theirs / refWords;
  RecordProperty("wer_ours", std::to_string(ourRate));
  RecordProperty("wer_pocketsphinx_continuous", std::to_string(theirRate));
  // The margin is five percentage points, not five percent of their rate: at 50 reference words
  // and 10 errors of theirs (20%), 12 of ours (24%) pass and 13 (26%) fail.
  EXPECT_LE(ourRate, theirRate + 5) << "ours " << ourRate << "%, pocketsphinx_continuous " << theirRate << "%";
}

}  // namespace
}  // namespace qiv::murmel
