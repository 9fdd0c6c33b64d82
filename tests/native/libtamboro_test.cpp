// libtamboro against a real PulseAudio daemon (tests/support/with-pulse.sh)
// fed with recorded speech, checked by the Ogg and Opus tools of Debian.
#include "libtamboro.h"

#include "support/speech_feeder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qiv::test::SpeechFeeder;
const char* kSpeech = qiv::test::kGoForwardRaw;

// Returns what the command printed; its exit status is dropped, so callers that need it append
// "echo rc=$?" and search for "rc=0". If the pipe cannot be opened the result is empty, and the
// searches in it fail.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::vector<uint8_t> readFile(const std::string& path) { return qiv::test::readBytes(path); }

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a tool reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::string scratch(const std::string& name) {
  const char* dir = std::getenv("QIV_TEST_SCRATCH");
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

// Asks for the size first, then for the text. The size counts the closing zero, which is cut off
// again. A failed call gives an empty string, so this can be used freely in failure messages.
std::string lastError() {
  int32_t len = 0;
  if (tb_last_error_message(nullptr, &len) != 0 || len < 1) return {};
  std::string text(static_cast<size_t>(len), '\0');
  if (tb_last_error_message(text.data(), &len) != 0) return {};
  text.resize(text.find('\0'));
  return text;
}

// Carries out the library's two-call pattern: a null buffer yields the size, then a buffer of just
// that size is filled. The last check requires both calls to report the same length, so the data
// must not change in between; a recording has to be stopped first.
template <typename F>
std::vector<uint8_t> sizedBytes(F call) {
  int32_t len = 0;
  EXPECT_EQ(call(nullptr, &len), 0) << lastError();
  std::vector<uint8_t> out(static_cast<size_t>(len));
  EXPECT_EQ(call(out.data(), &len), 0) << lastError();
  EXPECT_EQ(static_cast<size_t>(len), out.size());
  return out;
}

// Global because the callback is a plain function pointer and can carry no state, and atomic
// because the audio thread raises it while the test reads it.
std::atomic<int> g_endEvents{0};

class TamboroLibraryTest : public testing::Test {
 protected:
  // Runs once, just before the first test of this fixture, and not at program start, so the tests
  // above it still meet a library that is not initialised.
  static void SetUpTestSuite() {
    ASSERT_EQ(tb_initialize(), 0) << lastError();
    tb_set_event_callback([](int32_t type, int32_t, int32_t) {
      if (type == TB_EVENT_PLAY_ENDED) g_endEvents++;
    });
  }

  // A 3-second memo recorded from the speech source, made once.
  static const std::vector<uint8_t>& memo() {
    // Made by whichever test asks first and kept for the rest of the process. No other recording
    // may be running at that moment, since a second start is refused.
    static std::vector<uint8_t> bytes = [] {
      // Must live until the recording has stopped, as it supplies the speech.
      SpeechFeeder feeder(kSpeech);
      EXPECT_EQ(tb_record_start(24000, 0, 10), 0) << lastError();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      EXPECT_EQ(tb_record_stop(), 0) << lastError();
      return sizedBytes([](uint8_t* b, int32_t* l) { return tb_record_copy(b, l); });
    }();
    return bytes;
  }
};

TEST(TamboroExports, EveryFunctionOfTheInterfaceIsExported) {
  std::string symbols = run("nm -D --defined-only " + std::string(std::getenv("QIV_TAMBORO_PATH")));
  for (const char* name :
       {"tb_initialize", "tb_last_error_code", "tb_last_error_message", "tb_get_config", "tb_set_config",
        "tb_device_count", "tb_device_name", "tb_device_default_index", "tb_device_select",
        "tb_device_rescan", "tb_player_device_select", "tb_record_start", "tb_record_stop",
        "tb_record_clear", "tb_record_duration_ms", "tb_record_level", "tb_record_copy", "tb_play_start",
        "tb_play_stop", "tb_play_pause", "tb_play_seek_ms", "tb_play_state", "tb_play_position_ms",
        "tb_stream_is_valid", "tb_stream_duration_ms", "tb_stream_sample_rate", "tb_stream_frame_count",
        "tb_stream_export_ogg_buffer", "tb_stream_import_ogg", "tb_stream_decode_pcm",
        "tb_set_event_callback"})
    EXPECT_TRUE(std::regex_search(symbols, std::regex(std::string(" T ") + name + "\n"))) << name;
}

// Runs first in its own process (gtest order within the file): before
// tb_initialize the stream and error functions already answer.
TEST(TamboroBeforeInitialise, StreamAndErrorFunctionsWorkAndSizesAreExactOnBothCalls) {
  // The failed call on this junk also sets the last error, which the size checks below then use as
  // their text.
  uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_EQ(tb_stream_is_valid(junk, 4), 0);
  int32_t ms = 0;
  EXPECT_NE(tb_stream_duration_ms(junk, 4, &ms), 0);
  EXPECT_NE(tb_last_error_code(), 0);
  std::string message = lastError();
  EXPECT_FALSE(message.empty());

  // A buffer that is too small is refused, and the needed size written again.
  int32_t len = 0;
  ASSERT_EQ(tb_last_error_message(nullptr, &len), 0);
  // One more than the text, for the closing zero.
  EXPECT_EQ(len, static_cast<int32_t>(message.size() + 1));
  int32_t small = 2;
  char buf[2];
  // The refused call overwrites the size it was given: with a 20-character message, small goes
  // from 2 to 21, and the caller can allocate that and try again.
  EXPECT_NE(tb_last_error_message(buf, &small), 0);
  EXPECT_EQ(small, len);

  int32_t count = 0;
  EXPECT_NE(tb_device_count(1, &count), 0) << "devices need tb_initialize";
}

TEST_F(TamboroLibraryTest, DeviceListsShowTheSpeechSourceAndTheNullSinkAsDefaults) {
  // Kind 1 lists the recording sources, where the speech pipe shows as "FIFO", and kind 0 the
  // playback sinks.
  for (int kind : {0, 1}) {
    int32_t count = 0, def = -1;
    ASSERT_EQ(tb_device_count(kind, &count), 0) << lastError();
    ASSERT_GE(count, 1);
    ASSERT_EQ(tb_device_default_index(kind, &def), 0) << lastError();
    ASSERT_LT(def, count);
    auto name = sizedBytes([&](uint8_t* b, int32_t* l) { return tb_device_name(kind, def, reinterpret_cast<char*>(b), l); });
    // Has to hold before back() and end() - 1 are used.
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.back(), 0);
    // Leaves out the closing zero, which the reported size includes.
    std::string text(name.begin(), name.end() - 1);
    EXPECT_NE(text.find(kind == 1 ? "FIFO" : "Null"), std::string::npos) << text;
  }
  int32_t len = 0;
  // An index out of range is refused even when only the size is asked for.
  EXPECT_NE(tb_device_name(1, 99, nullptr, &len), 0);
  EXPECT_EQ(tb_device_rescan(), 0) << lastError();
}

TEST_F(TamboroLibraryTest, ConfigRefusesUnknownRatesAndKeepsItsSlots) {
  TbConfig config{};
  ASSERT_EQ(tb_get_config(&config), 0);
  EXPECT_EQ(config.slot[0], 16000);
  // The bad rate goes into a copy, so config stays acceptable for the second half of the test.
  TbConfig bad = config;
  bad.slot[0] = 44100;
  EXPECT_EQ(tb_set_config(&bad), 1);
  // Nothing sets this slot back, so the tests that follow run with it at 1.
  config.slot[5] = 1;
  ASSERT_EQ(tb_set_config(&config), 0);
  TbConfig back{};
  tb_get_config(&back);
  EXPECT_EQ(back.slot[5], 1);
  EXPECT_EQ(back.slot[0], 16000);
}

TEST_F(TamboroLibraryTest, ThreeSecondMemoPassesTheOggAndOpusToolsAndDecodesLikeOpusdec) {
  const auto& bytes = memo();
  ASSERT_GT(bytes.size(), 1000u);
  std::string path = scratch("memo.opus");
  writeFile(path, bytes);

  std::string info = run("opusinfo " + path);
  EXPECT_NE(info.find("Original sample rate: 16000 Hz"), std::string::npos) << info;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Playback length: (\d+)m:([\d.]+)s)"))) << info;
  // opusinfo prints minutes and seconds apart: "0m:3.02s" gives 0 * 60 + 3.02.
  double seconds = std::stod(m[1]) * 60 + std::stod(m[2]);
  // The length came from a sleep around start and stop, so it is only near three seconds.
  EXPECT_NEAR(seconds, 3.0, 0.2);
  std::string ogg = run("ogginfo " + path + "; echo rc=$?");
  EXPECT_NE(ogg.find("rc=0"), std::string::npos) << ogg;

  // The interface takes a pointer to non-const bytes. They belong to the memo shared by the tests,
  // so this holds only while the functions called here do not write to their input.
  uint8_t* data = const_cast<uint8_t*>(bytes.data());
  int32_t len = static_cast<int32_t>(bytes.size());
  // Answers 1 for yes and 0 for no, unlike the calls around it, where 0 means success.
  EXPECT_EQ(tb_stream_is_valid(data, len), 1);
  int32_t ms = 0, hz = 0, frames = 0;
  ASSERT_EQ(tb_stream_duration_ms(data, len, &ms), 0);
  EXPECT_NEAR(ms, 3000, 200);
  ASSERT_EQ(tb_stream_sample_rate(data, len, &hz), 0);
  EXPECT_EQ(hz, 16000);
  EXPECT_EQ(tb_stream_frame_count(data, len, &frames), 0);
  // Asks the recorder, not the stream. It still holds the memo because no test between the two has
  // recorded or cleared; a recording test moved in between would break the comparison.
  int32_t recorded = 0;
  EXPECT_EQ(tb_record_duration_ms(&recorded), 0);
  EXPECT_EQ(recorded, ms);

  std::string raw = scratch("memo.raw");
  std::string dec = run("opusdec --quiet --rate 16000 " + path + " " + raw + "; echo rc=$?");
  ASSERT_NE(dec.find("rc=0"), std::string::npos) << dec;
  auto reference = readFile(raw);
  auto pcm = sizedBytes([&](uint8_t* b, int32_t* l) { return tb_stream_decode_pcm(data, len, 16000, b, l); });
  // Both decode at 16000 Hz, so the byte counts must agree exactly. The sample values are not
  // compared.
  EXPECT_EQ(pcm.size(), reference.size());
  // The speech came through: the decoded memo is far from silence.
  long long energy = 0;
  // Joins low and high byte into a signed sample: ff ff gives 65535, which the cast turns into -1,
  // counted as 1. The bound i + 1 leaves out a lone last byte.
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) energy += std::abs(static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8));
  // Two bytes a sample, so this is the mean absolute value.
  EXPECT_GT(energy / static_cast<long long>(pcm.size() / 2), 50);

  auto exported = sizedBytes([&](uint8_t* b, int32_t* l) { return tb_stream_export_ogg_buffer(data, len, b, l); });
  // The memo is already an Ogg stream, so export and import must both hand back the same bytes.
  EXPECT_EQ(exported, bytes);
  auto imported = sizedBytes([&](uint8_t* b, int32_t* l) { return tb_stream_import_ogg(data, len, b, l); });
  EXPECT_EQ(imported, bytes);
  // Starts with the Ogg page mark, so a check of those four letters alone would let it through.
  uint8_t junk[] = {'O', 'g', 'g', 'S', 0};
  int32_t out = 0;
  EXPECT_NE(tb_stream_import_ogg(junk, 5, nullptr, &out), 0);
}

// Polls every 10 ms until done() is true or the limit has passed. The condition is tested before
// the clock, so one that became true during the last sleep still counts. done() runs many times
// and must bear that.
bool waitFor(auto done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(TamboroLibraryTest, RecorderRefusesASecondStartAndClearEmptiesTheStream) {
  SpeechFeeder feeder(kSpeech);
  ASSERT_EQ(tb_record_start(24000, 0, 10), 0) << lastError();
  // The refusal must leave the first recording running, as the wait below needs its level and
  // length to rise.
  EXPECT_EQ(tb_record_start(24000, 0, 10), 4);
  int32_t level = -1, ms = 0;
  // The speech reaches the recorder at the pace the source delivers it.
  EXPECT_TRUE(waitFor(
      [&] {
        // Both values live outside the lambda, so the failure message can show the last ones seen.
        EXPECT_EQ(tb_record_level(&level, nullptr), 0);
        EXPECT_EQ(tb_record_duration_ms(&ms), 0);
        return level > 0 && ms > 100;
      },
      std::chrono::seconds(10)))
      << "level " << level << ", " << ms << " ms recorded";
  ASSERT_EQ(tb_record_stop(), 0);
  ASSERT_EQ(tb_record_clear(), 0);
  // Starts at -1 so that the zero below must have been written by the library. An empty recording
  // is a success of length 0, not an error.
  int32_t len = -1;
  ASSERT_EQ(tb_record_copy(nullptr, &len), 0);
  EXPECT_EQ(len, 0);
}

TEST_F(TamboroLibraryTest, StopReturnsAtOnceWhenTheSourceFallsSilent) {
  {
    // The inner block ends the feeder while the recording goes on, which is what makes the source
    // fall silent.
    SpeechFeeder feeder(kSpeech);
    ASSERT_EQ(tb_record_start(24000, 0, 10), 0) << lastError();
    int32_t captured = 0;
    // Waiting for more than 300 ms gives the last check its floor: less than that after the stop
    // would mean captured speech was lost.
    ASSERT_TRUE(waitFor([&] { return tb_record_duration_ms(&captured) == 0 && captured > 300; },
                        std::chrono::seconds(10)))
        << captured << " ms recorded";
  }
  // Nobody writes into the pipe now: the source delivers nothing at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(tb_record_stop(), 0) << lastError();
  // A stop that waited for the silent source would not return at all; the
  // bound sits far above the moment it takes, for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  int32_t ms = 0;
  EXPECT_EQ(tb_record_duration_ms(&ms), 0);
  EXPECT_GT(ms, 300) << "what was captured before the silence is kept";
  ASSERT_EQ(tb_record_clear(), 0);
}

// The tests below meet 0 for stopped, 1 for playing and 2 for paused. -1 remains if the call wrote
// nothing and equals none of them.
int32_t playState() {
  int32_t s = -1;
  tb_play_state(&s);
  return s;
}
// -1 lies below the positions waited for, so a call that writes nothing keeps a wait going instead
// of ending it.
int32_t playPosition() {
  int32_t ms = -1;
  tb_play_position_ms(&ms);
  return ms;
}

TEST_F(TamboroLibraryTest, PlaybackIntoTheNullSinkPausesSeeksAndEndsWithOneEvent) {
  // A copy of its own, because the play call takes a non-const pointer. It outlives both playbacks
  // below.
  auto bytes = memo();
  // The counter belongs to the whole process, so it starts from zero here.
  g_endEvents = 0;
  ASSERT_EQ(tb_play_start(bytes.data(), static_cast<int32_t>(bytes.size()), 0, 0), 0) << lastError();
  EXPECT_EQ(playState(), 1);
  ASSERT_TRUE(waitFor([] { return playPosition() >= 300; }, std::chrono::seconds(10)));

  ASSERT_EQ(tb_play_pause(1), 0);
  EXPECT_EQ(playState(), 2);
  // Gives the pause a moment to take effect before the position is read that must then stand
  // still.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int32_t held = playPosition();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(playPosition(), held) << "a paused playback does not move";

  // Seeking works while paused. From 2500 ms about half a second of the memo is left, so the end
  // comes well within the limit below.
  ASSERT_EQ(tb_play_seek_ms(2500), 0);
  EXPECT_NEAR(playPosition(), 2500, 40);
  ASSERT_EQ(tb_play_pause(0), 0);
  EXPECT_EQ(playState(), 1);
  ASSERT_TRUE(waitFor([] { return playState() == 0; }, std::chrono::seconds(10)));
  // The event comes from the audio thread, maybe after the state changed;
  // a second one would follow within the window after it.
  EXPECT_TRUE(waitFor([] { return g_endEvents.load() > 0; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g_endEvents.load(), 1);
  EXPECT_NE(tb_play_pause(1), 0) << "nothing is left to pause";

  // A stopped playback raises no end event.
  ASSERT_EQ(tb_play_start(bytes.data(), static_cast<int32_t>(bytes.size()), 0, 0), 0);
  // Makes sure the playback is under way, so that the stop really interrupts something.
  ASSERT_TRUE(waitFor([] { return playPosition() > 0; }, std::chrono::seconds(10)));
  ASSERT_EQ(tb_play_stop(), 0);
  EXPECT_EQ(playState(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Still the one event of the first playback.
  EXPECT_EQ(g_endEvents.load(), 1);
}

}  // namespace
