// The memo recorder over a scripted engine: limits, file names, the 300 ms
// floor, ticking errors and dispose.
#include "data/services/audio/voice_memo_recorder.h"

#include "data/services/audio/audio_device_source.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/async_test.h"

namespace qiv::audio {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

// What the engine answers and how often it was called. A test keeps the Script and changes it
// while the recorder owns the engine, so a switch such as failStart acts on the next call.
struct Script {
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds stepPerRead{0};
  std::optional<VoiceMemoCapture> capture;
  bool failStart = false, failCancel = false, failLevel = false;
  int cancels = 0, disposes = 0;
};

// Holds a reference to the Script, not a copy, so the Script must outlive the recorder that owns
// this engine. The tests declare it first for that reason.
class ScriptedEngine : public VoiceMemoEngine {
 public:
  explicit ScriptedEngine(Script& s) : s_(s) {}
  Task<bool> hasPermission() override { co_return true; }
  Task<void> start(std::optional<AudioDevice>) override {
    if (s_.failStart) throw std::runtime_error("no microphone");
    co_return;
  }
  Task<std::optional<VoiceMemoCapture>> stop() override { co_return s_.capture; }
  Task<void> cancel() override {
    s_.cancels++;
    if (s_.failCancel) throw std::runtime_error("cancel failed");
    co_return;
  }
  Task<void> dispose() override {
    s_.disposes++;
    co_return;
  }
  // Time moves by reading it: with a step of 200 ms the reads give 200, 400, 600 and so on,
  // whatever the real clock says. With the default step of zero it stands still.
  std::chrono::milliseconds elapsed() override { return s_.elapsed += s_.stepPerRead; }
  double level() override {
    if (s_.failLevel) throw std::runtime_error("level unreadable");
    return 0.5;
  }

 private:
  Script& s_;
};

// Goes through mktime, so the fields are read in the time zone of the machine and the expected
// file names hold in any zone. The -1 lets mktime work out daylight saving for that date.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The clock is fixed at 09:05:03 on 1 January 2026, which makes the file name predictable. Ticks
// come every 100 ms of real time, so tests that wait for reports stay short.
VoiceMemoRecorder makeRecorder(Script& s, std::chrono::milliseconds max = 30min) {
  VoiceMemoRecorder::Options o;
  o.engine = std::make_unique<ScriptedEngine>(s);
  o.clock = [] { return localTime(2026, 1, 1, 9, 5, 3); };
  o.maxDuration = max;
  o.progressInterval = 100ms;
  return VoiceMemoRecorder(std::move(o));
}

TEST(VoiceMemoRecorderTest, FileNamesAreLocalTimeZeroPadded) {
  EXPECT_EQ(filenameFor(localTime(2026, 1, 1, 9, 5, 3)), "memo 2026-01-01 09-05-03.opus");
  EXPECT_EQ(filenameFor(localTime(2025, 3, 5, 14, 7, 9)), "memo 2025-03-05 14-07-09.opus");
}

TEST(VoiceMemoRecorderTest, StopGivesAMemoFrom300MillisecondsOn) {
  struct Case {
    std::chrono::microseconds duration;
    bool bytes;
    // Both conditions must hold: at least 300 ms and some bytes. 299999 us is cut down to 299 ms
    // and so falls short, while five seconds without bytes give no memo either.
    bool memo;
  } cases[] = {{250ms, true, false}, {299999us, true, false}, {300ms, true, true}, {5s, false, false}};
  for (const auto& c : cases) {
    Script s;
    s.capture = VoiceMemoCapture{c.bytes ? std::vector<std::uint8_t>{1, 2} : std::vector<std::uint8_t>{},
                                 std::chrono::duration_cast<std::chrono::milliseconds>(c.duration)};
    if (c.duration == 299999us) s.capture->duration = 299ms;
    auto recorder = makeRecorder(s);
    runTask(recorder.start(std::nullopt));
    auto memo = runTask(recorder.stop());
    EXPECT_EQ(memo.has_value(), c.memo) << c.duration.count();
    if (memo) EXPECT_EQ(memo->fileName, "memo 2026-01-01 09-05-03.opus");
  }
  // A recorder that was never started has nothing to stop, and its cancel must not reach the
  // engine.
  Script idle;
  auto never = makeRecorder(idle);
  EXPECT_FALSE(runTask(never.stop()));
  runTask(never.cancel());
  EXPECT_EQ(idle.cancels, 0);
}

TEST(VoiceMemoRecorderTest, TheLimitIsFlaggedByAStillEmittedReportAndRecordingGoesOn) {
  Script s;
  // Each read adds 200 ms, so the fifth one reaches the limit of 1 s. The fourth report,
  // reports[3], must still lie below it.
  s.stepPerRead = 200ms;
  auto recorder = makeRecorder(s, 1s);
  std::vector<VoiceMemoProgress> reports;
  bool limitAtFirstFlag = false;
  recorder.listen({[&](const VoiceMemoProgress& p) {
                     reports.push_back(p);
                     if (recorder.reachedLimit() && !limitAtFirstFlag) limitAtFirstFlag = p.elapsed >= 1s;
                   },
                   nullptr, nullptr});
  runTask(recorder.start(std::nullopt));
  ASSERT_TRUE(runMainLoopUntil([&] { return reports.size() >= 7; }, 3000ms));
  EXPECT_TRUE(recorder.reachedLimit());
  EXPECT_TRUE(limitAtFirstFlag);
  EXPECT_FALSE(reports[3].elapsed >= 1s);
  EXPECT_TRUE(recorder.isActive()) << "the caller stops it, not the recorder";
  // Past the limit the recording is still active, so a second start is refused just as it would be
  // before the limit.
  EXPECT_THROW(runTask(recorder.start(std::nullopt)), RecorderStateError);
  runTask(recorder.dispose());
}

TEST(VoiceMemoRecorderTest, TickErrorsGoToListenersAndCancelSwallowsEngineErrors) {
  Script s;
  s.failLevel = true;
  s.failCancel = true;
  auto recorder = makeRecorder(s);
  int errors = 0;
  bool closed = false;
  recorder.listen({nullptr, [&](std::exception_ptr) { errors++; }, [&] { closed = true; }});
  runTask(recorder.start(std::nullopt));
  // Waiting for a second error shows that the first one did not end the ticking.
  ASSERT_TRUE(runMainLoopUntil([&] { return errors >= 2; }, 2000ms));
  EXPECT_TRUE(recorder.isActive());
  // The engine's cancel throws here, yet the recorder must end up inactive, or it could not be
  // started again.
  EXPECT_NO_THROW(runTask(recorder.cancel()));
  EXPECT_FALSE(recorder.isActive());
  runTask(recorder.dispose());
  EXPECT_TRUE(closed);
  EXPECT_EQ(s.disposes, 1);
}

TEST(VoiceMemoRecorderTest, AFailedStartLeavesTheRecorderInactive) {
  Script s;
  s.failStart = true;
  auto recorder = makeRecorder(s);
  EXPECT_THROW(runTask(recorder.start(std::nullopt)), std::runtime_error);
  EXPECT_FALSE(recorder.isActive());
  // The same recorder is used again, which shows that the failed start left nothing behind that
  // blocks a later one.
  s.failStart = false;
  runTask(recorder.start(std::nullopt));
  EXPECT_TRUE(recorder.isActive());
  runTask(recorder.dispose());
}

TEST(ResolveAudioDeviceTest, NamesPickTheFirstMatchAndEmptyOrUnknownGiveTheDefault) {
  // The first "Mic" sits at position 1 but carries index 2, so the check below tells the device's
  // own index from its place in the list, and the first match from the second.
  std::vector<AudioDevice> devices{{0, "USB", false}, {2, "Mic", true}, {3, "Mic", false}};
  EXPECT_FALSE(resolveAudioDevice(devices, ""));
  EXPECT_FALSE(resolveAudioDevice(devices, "Unplugged"));
  ASSERT_TRUE(resolveAudioDevice(devices, "Mic"));
  EXPECT_EQ(resolveAudioDevice(devices, "Mic")->index, 2);
}

}  // namespace
}  // namespace qiv::audio
