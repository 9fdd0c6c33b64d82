/*
 * Turns a caught audio error into a short text, logging the original first. The `exception_ptr`
 * form unwraps its error and hands it to the other.
 */
#include "data/services/audio/audio_failure_text.h"

#include <glib.h>

#include "tamboro/src/tamboro_exception.h"

namespace qiv {

std::string audioFailureText(const std::exception& error) {
  // Logged before the mapping, since the fixed sentences below drop the original wording.
  g_message("audio: %s", error.what());
  const auto* engine = dynamic_cast<const tamboro::TamboroException*>(&error);
  // Errors of other types keep their own `what()` text.
  if (engine == nullptr) return error.what();
  switch (engine->kind()) {
    case tamboro::TamboroErrorKind::deviceUnavailable:
      return "the audio device is not available";
    case tamboro::TamboroErrorKind::busy:
      return "the audio device is in use";
    case tamboro::TamboroErrorKind::unsupportedSampleRate:
      return "the audio device offers no usable sample rate";
    case tamboro::TamboroErrorKind::invalidArgument:
      return "the audio settings were not accepted";
    case tamboro::TamboroErrorKind::failed:
      break;
  }
  // The engine's own failures already say what went wrong in words.
  return engine->message().empty() ? "the audio system reported an error" : engine->message();
}

std::string audioFailureText(std::exception_ptr error) {
  // Rethrowing recovers the error's type; `error` must not be null. Anything not derived from
  // std::exception gets the fixed text, unlogged.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return audioFailureText(e);
  } catch (...) {
  }
  return "an unknown error";
}

}  // namespace qiv
