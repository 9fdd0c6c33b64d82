/*
 * Pairs engine error kinds and raw messages with the sentence a user should read, and asks
 * audioFailureText for each one twice, from the exception and from an exception_ptr.
 */
#include "data/services/audio/audio_failure_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tamboro/src/tamboro_exception.h"

namespace qiv {
namespace {

using tamboro::TamboroErrorKind;
using tamboro::TamboroException;

TEST(AudioFailureTextTest, SaysWhatFailedInWordsWithoutTheEngineTypeName) {
  struct Case {
    TamboroErrorKind kind;
    const char* message;
    const char* shown;
  };
  // Only the failed kind lets the engine's message through, and an empty one gets a general
  // sentence instead. In the other rows the raw text, such as "device 7", must not show.
  const Case cases[] = {
      {TamboroErrorKind::failed, "nothing was recorded", "nothing was recorded"},
      {TamboroErrorKind::failed, "", "the audio system reported an error"},
      {TamboroErrorKind::deviceUnavailable, "pa_stream_connect_record -3", "the audio device is not available"},
      {TamboroErrorKind::busy, "already recording", "the audio device is in use"},
      {TamboroErrorKind::unsupportedSampleRate, "44100", "the audio device offers no usable sample rate"},
      {TamboroErrorKind::invalidArgument, "device 7", "the audio settings were not accepted"},
  };
  for (const Case& c : cases) {
    const TamboroException error(c.kind, c.message, 0);
    SCOPED_TRACE(error.what());
    EXPECT_EQ(audioFailureText(error), c.shown);
    EXPECT_EQ(audioFailureText(std::make_exception_ptr(error)), c.shown);
  }
  // An exception from outside the engine keeps its own text. A thrown int has no text at all, so
  // it gets fixed words.
  EXPECT_EQ(audioFailureText(std::runtime_error("no recorder")), "no recorder");
  EXPECT_EQ(audioFailureText(std::make_exception_ptr(42)), "an unknown error");
}

}  // namespace
}  // namespace qiv
