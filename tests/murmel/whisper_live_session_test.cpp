// Sessions over a scripted double of the speech library: the byte carry,
// partial texts, failures of start, feed and worker, and the session queue.
#include "murmel/src/whisper_live_session.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "murmel/src/live_worker.h"
#include "murmel/src/whisper.h"
#include "support/async_test.h"

namespace qiv::murmel {
namespace {

using test::runTask;

// Opens the same file the binding is pointed at in SetUp. dlopen gives one loaded copy per process
// for the same file, so what is scripted here is what the session meets. The handle must stay the
// first member, because the initialisers after it look their symbols up in it.
struct Double {
  void* handle = dlopen(std::getenv("QIV_MURMEL_DOUBLE"), RTLD_NOW);
  // The arguments are the reply to a start, the reply to a stop, and the events for feeds, one
  // JSON object a line.
  void (*script)(const char*, const char*, const char*) =
      reinterpret_cast<void (*)(const char*, const char*, const char*)>(dlsym(handle, "double_script"));
  int (*feed)(int, float*, int) = reinterpret_cast<int (*)(int, float*, int)>(dlsym(handle, "double_feed"));
  const char* (*lastStart)() = reinterpret_cast<const char* (*)()>(dlsym(handle, "double_last_start"));

  // Copies out the samples of one feed, at most 64, and cuts the vector to the count returned. A
  // negative count gives an empty vector.
  std::vector<float> fed(int index) {
    std::vector<float> out(64);
    int n = feed(index, out.data(), 64);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  }
  // Index -1 without a buffer asks for the number of feeds instead of their samples.
  int feeds() { return feed(-1, nullptr, 0); }
};

class WhisperLiveSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    setLibraryPathForTesting(std::getenv("QIV_MURMEL_DOUBLE"));
    // Stops here when the double did not load, before a call through a pointer that was never
    // found.
    ASSERT_TRUE(lib.handle);
    lib.script(R"({"@type":"started"})", R"({"@type":"final","text":" done "})", "");
  }
  // Leaves the default name behind, also after the test that points the binding at a path that
  // does not exist.
  void TearDown() override { setLibraryPathForTesting("libmurmel.so"); }
  Double lib;
};

TEST(ByteCarryTest, OddBytesCarryToTheNextFeedAndSamplesScaleBy32768) {
  ByteCarry carry;
  // -32768, then 16384 split across feeds: 3 bytes + 5 bytes.
  std::vector<std::uint8_t> first{0x00, 0x80, 0x00};
  std::vector<std::uint8_t> second{0x40, 0xff, 0x7f, 0x01, 0x00};
  // Bytes 00 80 are little-endian 0x8000, so -32768 / 32768 = -1. The third byte has no partner
  // and is held.
  auto a = carry.take(first, 0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], -1.0f);
  // A held zero byte must differ from nothing held, which is -1.
  EXPECT_EQ(carry.pendingByte, 0x00);
  // The held 00 joins 40 to make 0x4000 = 16384, hence 0.5. With it the five new bytes make six,
  // so three samples come out and nothing stays behind.
  auto b = carry.take(second, 0);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], 0.5f);
  EXPECT_FLOAT_EQ(b[1], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(b[2], 1.0f / 32768.0f);
  EXPECT_EQ(carry.pendingByte, -1);

  EXPECT_TRUE(carry.take({0x12}, 0).empty());
  EXPECT_EQ(carry.pendingByte, 0x12);
  EXPECT_TRUE(carry.take({}, 0).empty());
  EXPECT_EQ(carry.pendingByte, 0x12) << "an empty feed keeps the held byte";
  // An odd offset inside the storage is honoured.
  ByteCarry fresh;
  // Offset 1 skips 0xaa, leaving 00 40 as the one sample.
  auto c = fresh.take({0xaa, 0x00, 0x40}, 1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], 0.5f);
}

TEST_F(WhisperLiveSessionTest, FeedsReachTheLibraryWithTheCarryAndTheFinalTextIsTrimmedByNoOne) {
  auto session = runTask(startWhisperLiveSession("en", "/models/ggml-base.bin"));
  // The request is compared as one string, so the order of the fields and each default value are
  // fixed here too.
  EXPECT_EQ(std::string(lib.lastStart()),
            R"({"model":"/models/ggml-base.bin","language":"en","is_translate":false,"threads":4,)"
            R"("suppress_non_speech_tokens":false,"keep_model_loaded":true,"gate_rms_min":0.0015,)"
            R"("gate_voice_ratio":2.5,"gate_floor_cap":0.01})");
  session->feed({0x00, 0x80, 0x00});
  session->feed({0x40, 0xff, 0x7f, 0x01, 0x00});
  // Must not reach the library: three feeds go in, and the count below stays at two.
  session->feed({});
  std::string text = runTask(session->stop());
  EXPECT_EQ(text, " done ");
  EXPECT_EQ(runTask(session->stop()), " done ") << "a second stop gives the same text";
  ASSERT_EQ(lib.feeds(), 2);
  EXPECT_EQ(lib.fed(0), (std::vector<float>{-1.0f}));
  EXPECT_EQ(lib.fed(1).size(), 3u);
  session->feed({1, 2});  // after stop: posts nothing
}

TEST_F(WhisperLiveSessionTest, AFeedErrorEndsTheSessionWithTheLastPartialText) {
  // The stop reply is scripted as "never" to show that, once a feed has failed, the text comes
  // from the last partial and not from a final answer.
  lib.script(R"({"@type":"started"})", R"({"@type":"final","text":"never"})",
             "{\"@type\":\"partial\",\"text\":\"go\"}\n{\"@type\":\"error\",\"message\":\"broken\"}");
  auto session = runTask(startWhisperLiveSession("en", "/m"));
  session->feed({1, 0});
  session->feed({2, 0});
  EXPECT_EQ(runTask(session->stop()), "go");
}

TEST_F(WhisperLiveSessionTest, StartFailuresCarryTheLibrarysMessageAndADeadWorkerIsNoticed) {
  lib.script(R"({"@type":"error","message":"no such model"})", "{}", "");
  try {
    runTask(startWhisperLiveSession("en", "/missing"));
    ADD_FAILURE();
  } catch (const WhisperException& e) {
    EXPECT_STREQ(e.what(), "no such model");
  }
  // A reply that is not JSON: the worker answers "error" instead of dying.
  lib.script("not json", "{}", "");
  EXPECT_THROW(runTask(startWhisperLiveSession("en", "/m")), WhisperException);
  setLibraryPathForTesting("/nonexistent/libmurmel.so");
  try {
    runTask(startWhisperLiveSession("en", "/m"));
    ADD_FAILURE();
  } catch (const WhisperException& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/libmurmel.so"), std::string::npos) << e.what();
  }
}

TEST_F(WhisperLiveSessionTest, ASecondSessionWaitsUntilTheFirstHasEnded) {
  auto first = runTask(startWhisperLiveSession("en", "/m"));
  std::unique_ptr<WhisperLiveSession> second;
  // The target is a parameter and not a capture. The lambda object dies at the end of this
  // statement while the coroutine lives on, so a capture would dangle; the reference parameter is
  // kept in the coroutine frame.
  auto pending = [](std::unique_ptr<WhisperLiveSession>& out) -> Task<void> {
    out = co_await startWhisperLiveSession("en", "/m");
  }(second);
  test::runMainLoopFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(second) << "the library's one stream is still in use";
  // The first session has to stop before the pending start is awaited, or that start would wait
  // for a turn that never comes.
  EXPECT_EQ(runTask(first->stop()), " done ");
  runTask(std::move(pending));
  ASSERT_TRUE(second);
  EXPECT_EQ(runTask(second->stop()), " done ");
}

TEST_F(WhisperLiveSessionTest, ASessionAbandonedWhileStartingHandsItsTurnOn) {
  {
    auto abandoned = startWhisperLiveSession("en", "/m");  // dropped before it has started
  }
  // Would not finish if the dropped start still held its place in the queue.
  auto next = runTask(startWhisperLiveSession("en", "/m"));
  EXPECT_EQ(runTask(next->stop()), " done ");
}

TEST_F(WhisperLiveSessionTest, ReleasingTheModelAsksTheLibrary) {
  EXPECT_NO_THROW(runTask(Whisper::releaseModel()));
  EXPECT_EQ(ReleaseModelRequest().toString(), "ReleaseModelRequest()");
}

}  // namespace
}  // namespace qiv::murmel
