/*
 * Builds the error text and names for the engine's exception, so what() and kindText() share the
 * same bare kind names.
 */
#include "tamboro/src/tamboro_exception.h"

namespace qiv::tamboro {

std::string_view kindName(TamboroErrorKind kind) {
  switch (kind) {
    case TamboroErrorKind::invalidArgument: return "invalidArgument";
    case TamboroErrorKind::unsupportedSampleRate: return "unsupportedSampleRate";
    case TamboroErrorKind::deviceUnavailable: return "deviceUnavailable";
    case TamboroErrorKind::busy: return "busy";
    case TamboroErrorKind::failed: return "failed";
  }
  // Reached only for a value outside the enumerators.
  return "failed";
}

std::string kindText(TamboroErrorKind kind) { return "TamboroErrorKind." + std::string(kindName(kind)); }

// The base is initialised first, so `message` is read for what() before it is moved. Kind busy
// with "already recording" gives "TamboroException(busy): already recording".
TamboroException::TamboroException(TamboroErrorKind kind, std::string message, std::int32_t nativeCode)
    : std::runtime_error("TamboroException(" + std::string(kindName(kind)) + "): " + message),
      kind_(kind),
      message_(std::move(message)),
      nativeCode_(nativeCode) {}

}  // namespace qiv::tamboro
