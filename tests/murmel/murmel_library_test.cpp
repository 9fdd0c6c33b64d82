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
#include "support/speech_feeder.h"

namespace qiv::murmel {
namespace {

using namespace std::chrono_literals;
using test::runTask;

const std::string kLibrivox = "/usr/share/pocketsphinx/test/data/librivox/";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pipe) pclose(pipe);
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Word-level edit distance.
size_t errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[hyp.size()];
}

// The samples of a 16 kHz mono 16-bit WAV file, from its data chunk.
std::vector<std::uint8_t> wavSamples(const std::string& path) {
  auto bytes = test::readBytes(path);
  for (size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | std::uint32_t(bytes[at + 7]) << 24;
    if (std::equal(bytes.begin() + at, bytes.begin() + at + 4, "data"))
      return {bytes.begin() + at + 8, bytes.begin() + std::min<size_t>(bytes.size(), at + 8 + size)};
    at += 8 + size + (size & 1);
  }
  return {};
}

struct Clip {
  std::string id, reference;
};

std::vector<Clip> librivoxClips() {
  std::ifstream in(kLibrivox + "transcription");
  std::vector<Clip> clips;
  std::regex line(R"(<s> (.*) </s> \((.*)\))");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) clips.push_back({m[2], m[1]});
  }
  return clips;
}

std::string transcribe(std::vector<std::uint8_t> pcm, std::string language = "en") {
  // Loading the model takes seconds on a loaded machine.
  auto session = runTask(startWhisperLiveSession(language, "/models/ggml-base.bin"), 60s);
  session->feed(std::move(pcm));
  return runTask(session->stop(), 60s);
}

class MurmelLibraryTest : public testing::Test {
 protected:
  void SetUp() override { setLibraryPathForTesting(std::getenv("QIV_MURMEL_PATH")); }
};

TEST_F(MurmelLibraryTest, ExportsItsFourFunctions) {
  std::string symbols = run("nm -D --defined-only " + std::string(std::getenv("QIV_MURMEL_PATH")));
  for (const char* name : {"request", "stream_start", "stream_feed", "stream_stop"})
    EXPECT_TRUE(std::regex_search(symbols, std::regex(std::string(" T ") + name + "\n"))) << name;
}

TEST_F(MurmelLibraryTest, RecognisesGoForwardAndGivesNothingForSilence) {
  EXPECT_EQ(transcribe(test::readBytes(test::kGoForwardRaw)), "go forward ten meters");
  EXPECT_EQ(transcribe(std::vector<std::uint8_t>(2 * 16000 * 2, 0)), "");
  EXPECT_EQ(transcribe(test::readBytes(test::kGoForwardRaw), "auto"), "go forward ten meters");
  try {
    transcribe({}, "de");
    ADD_FAILURE();
  } catch (const WhisperException& e) {
    EXPECT_NE(std::string(e.what()).find("only English"), std::string::npos) << e.what();
  }
}

TEST_F(MurmelLibraryTest, WordErrorRateOnLibrivoxIsCloseToPocketsphinxContinuous) {
  size_t refWords = 0, ours = 0, theirs = 0;
  for (const auto& clip : librivoxClips()) {
    std::string wav = kLibrivox + clip.id + ".wav";
    auto ref = words(clip.reference);
    refWords += ref.size();
    ours += errors(ref, words(transcribe(wavSamples(wav))));
    theirs += errors(ref, words(run("timeout 120 pocketsphinx_continuous -infile " + wav + " 2>/dev/null")));
  }
  ASSERT_GT(refWords, 40u);
  double ourRate = 100.0 * ours / refWords, theirRate = 100.0 * theirs / refWords;
  RecordProperty("wer_ours", std::to_string(ourRate));
  RecordProperty("wer_pocketsphinx_continuous", std::to_string(theirRate));
  EXPECT_LE(ourRate, theirRate + 5) << "ours " << ourRate << "%, pocketsphinx_continuous " << theirRate << "%";
}

}  // namespace
}  // namespace qiv::murmel
