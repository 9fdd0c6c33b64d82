// The binding over a fake library: checkResult's kinds and texts, the sized
// protocol, lazy lookup and the event path onto the main loop.
#include "tamboro/src/tamboro_library.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace qiv::tamboro {
namespace {

// The fake library's state, set by each test.
struct Fake {
  std::int32_t code = 0;
  std::string message;         // without NUL; the size given counts one
  std::int32_t messageLen = -1;  // when >= 0, reported instead of the real size
  std::int32_t secondLen = -1;   // when >= 0, written on the second call
  std::map<std::string, int> lookups;
  int copyCalls = 0;
  std::string copyBytes;
} fake;

std::int32_t fakeLastErrorCode() { return fake.code; }
std::int32_t fakeLastErrorMessage(char* buf, std::int32_t* len) {
  std::int32_t size = fake.messageLen >= 0 ? fake.messageLen : static_cast<std::int32_t>(fake.message.size() + 1);
  if (buf) {
    // On entry *len is the capacity of buf, so it has to be read here, before the size overwrites
    // it. A capacity of 4 for "no such source" copies 4 bytes and no terminator; a capacity of 15
    // takes the NUL too.
    std::memcpy(buf, fake.message.c_str(), std::min<size_t>(static_cast<size_t>(*len), fake.message.size() + 1));
  }
  *len = size;
  return 0;
}
// A null buf measures, a non-null one is filled. Filling takes *len as the byte count, so the
// caller must pass no more than copyBytes holds; *len stays as passed unless secondLen is 0 or
// more.
std::int32_t fakeRecordCopy(std::uint8_t* buf, std::int32_t* len) {
  fake.copyCalls++;
  if (buf) {
    std::memcpy(buf, fake.copyBytes.data(), static_cast<size_t>(*len));
    if (fake.secondLen >= 0) *len = fake.secondLen;
    return 0;
  }
  *len = static_cast<std::int32_t>(fake.copyBytes.size());
  return 0;
}

// The resolver captures nothing and works on the global fake, so a test can change codes, sizes
// and bytes after installing. Starting from a fresh Fake keeps an earlier test's lookup and call
// counts out.
TamboroLibrary& installFake() {
  fake = Fake{};
  return TamboroLibrary::installForTesting([](const char* name, std::string& error) -> void* {
    fake.lookups[name]++;
    std::string n = name;
    if (n == "tb_last_error_code") return reinterpret_cast<void*>(&fakeLastErrorCode);
    if (n == "tb_last_error_message") return reinterpret_cast<void*>(&fakeLastErrorMessage);
    if (n == "tb_record_copy") return reinterpret_cast<void*>(&fakeRecordCopy);
    error = "undefined symbol: " + n;
    return nullptr;
  });
}

TEST(TamboroLibraryTest, CheckResultChoosesTheKindFromStatusUnlessOneIsGiven) {
  auto& library = installFake();
  fake.code = 42;
  fake.message = "no such source";
  struct Case {
    std::int32_t status;
    std::optional<TamboroErrorKind> kind;
    TamboroErrorKind expected;
  } cases[] = {
      {1, std::nullopt, TamboroErrorKind::invalidArgument},
      {2, std::nullopt, TamboroErrorKind::failed},
      {-1, std::nullopt, TamboroErrorKind::failed},
      {1, TamboroErrorKind::deviceUnavailable, TamboroErrorKind::deviceUnavailable},
  };
  // Status 1 gives invalidArgument, 2 and -1 give failed, and the last row shows a given kind
  // winning over status 1. The code 42 and the text come from the two last-error functions,
  // whatever the status.
  for (const auto& c : cases) {
    try {
      library.checkResult(c.status, c.kind);
      ADD_FAILURE() << "status " << c.status << " did not throw";
    } catch (const TamboroException& e) {
      EXPECT_EQ(e.kind(), c.expected) << c.status;
      EXPECT_EQ(e.nativeCode(), 42);
      EXPECT_EQ(e.message(), "no such source");
    }
  }
  // The fake still holds code 42 here: status 0 alone decides that nothing is thrown.
  EXPECT_NO_THROW(library.checkResult(0));
  try {
    library.checkResult(3, TamboroErrorKind::deviceUnavailable);
  } catch (const TamboroException& e) {
    EXPECT_STREQ(e.what(), "TamboroException(deviceUnavailable): no such source");
  }
  EXPECT_EQ(kindText(TamboroErrorKind::busy), "TamboroErrorKind.busy");
}

TEST(TamboroLibraryTest, AMessageOfOnlyItsTerminatorGivesTheNoDetailText) {
  auto& library = installFake();
  fake.code = 7;
  // One byte is just the NUL, which leaves no characters for a message; the fallback text steps in
  // while the native code still comes through.
  fake.messageLen = 1;
  try {
    library.checkResult(2);
    ADD_FAILURE();
  } catch (const TamboroException& e) {
    EXPECT_EQ(e.message(), "the native layer gave no detail");
    EXPECT_EQ(e.nativeCode(), 7);
  }
}

TEST(TamboroLibraryTest, SizedCallSkipsTheSecondCallForNothingAndHoldsTheLibraryToTheBuffer) {
  auto& library = installFake();
  // Has the shape sizedCall expects: it is run with a null buffer to measure and, for a size above
  // 0, again with a buffer to fill.
  auto copy = [&](std::uint8_t* out, std::int32_t* len) { return library.bindings().tb_record_copy(out, len); };

  auto empty = TamboroLibrary::sizedCall(copy);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(fake.copyCalls, 1) << "a measured 0 is not asked again";

  fake.copyBytes = "abcdef";
  fake.secondLen = 1000;  // a library that writes a larger size back
  // Measured as 6, then reported as 1000: the result stays at the 6 bytes that were measured.
  auto bytes = TamboroLibrary::sizedCall(copy);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abcdef");
  // A smaller second size does count: 6 bytes are measured, 3 are reported written, and the result
  // shrinks to 3.
  fake.secondLen = 3;
  bytes = TamboroLibrary::sizedCall(copy);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
}

TEST(TamboroLibraryTest, FunctionsAreLookedUpOnceAndAMissingOneFailsOnlyItsCalls) {
  auto& library = installFake();
  std::int32_t len = 0;
  library.bindings().tb_record_copy(nullptr, &len);
  library.bindings().tb_record_copy(nullptr, &len);
  EXPECT_EQ(fake.lookups["tb_record_copy"], 1);
  EXPECT_THROW(library.bindings().tb_play_stop(), TamboroLoadError);
  EXPECT_THROW(library.bindings().tb_play_stop(), TamboroLoadError);
  EXPECT_EQ(fake.lookups["tb_play_stop"], 2) << "a failed lookup is not remembered";
}

TEST(TamboroLibraryTest, EventsFromAnyThreadReachTheHandlerOnTheMainLoopInOrder) {
  std::vector<std::int32_t> seen;
  std::thread::id mainThread = std::this_thread::get_id();
  bool onMain = true;
  // The handler holds references to locals of this test, so it has to be removed before they go
  // out of scope. onMain stays false once a single event arrives on another thread.
  TamboroLibrary::setEventHandler([&](std::int32_t type, std::int32_t, std::int32_t) {
    seen.push_back(type);
    onMain = onMain && std::this_thread::get_id() == mainThread;
  });
  std::thread([] {
    for (std::int32_t t : {1, 3, 7}) TamboroLibrary::eventEntry()(t, 0, 0);
  }).join();
  EXPECT_TRUE(seen.empty()) << "nothing runs on the library's thread";
  // FALSE keeps an iteration from blocking, so an event that never arrives ends in a failed
  // comparison after 100 turns instead of a hang.
  for (int i = 0; i < 100 && seen.size() < 3; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 3, 7}));
  EXPECT_TRUE(onMain);
  TamboroLibrary::setEventHandler(nullptr);
}

TEST(TamboroLibraryTest, AMissingLibraryFailsWithTheLoadersErrorAndIsTriedAgainLater) {
  setenv("TAMBORO_LIBRARY", "/nonexistent/libtamboro.so", 1);
  // Drops a fake that an earlier test installed, so that instance() has to open a library by the
  // path in TAMBORO_LIBRARY.
  TamboroLibrary::resetForTesting();
  try {
    TamboroLibrary::instance();
    ADD_FAILURE() << "opened a library that is not there";
  } catch (const TamboroLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/libtamboro.so"), std::string::npos) << e.what();
  }
  // The library put in place is opened by the next operation; the stream
  // functions answer without tb_initialize.
  setenv("TAMBORO_LIBRARY", std::getenv("QIV_TAMBORO_PATH"), 1);
  // No reset comes between the two attempts: this succeeds because the failed open was not kept
  // and the path is read afresh.
  auto& library = TamboroLibrary::instance();
  std::uint8_t junk[] = {1, 2, 3};
  EXPECT_EQ(library.bindings().tb_stream_is_valid(junk, 3), 0);
  std::int32_t ms = 0;
  try {
    library.checkResult(library.bindings().tb_stream_duration_ms(junk, 3, &ms));
    ADD_FAILURE();
  } catch (const TamboroException& e) {
    EXPECT_EQ(e.kind(), TamboroErrorKind::failed);
    EXPECT_NE(e.nativeCode(), 0);
    EXPECT_NE(e.message(), "the native layer gave no detail");
  }
  unsetenv("TAMBORO_LIBRARY");
  TamboroLibrary::resetForTesting();
}

}  // namespace
}  // namespace qiv::tamboro
