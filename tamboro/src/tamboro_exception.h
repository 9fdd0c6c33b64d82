// The one error type of the voice-audio engine and its binding.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qiv::tamboro {

enum class TamboroErrorKind { invalidArgument, unsupportedSampleRate, deviceUnavailable, busy, failed };

// The bare name, e.g. "deviceUnavailable".
std::string_view kindName(TamboroErrorKind kind);
// "TamboroErrorKind." followed by the bare name.
std::string kindText(TamboroErrorKind kind);

// what() is "TamboroException(<kind>): <message>", the text users read after
// a screen's own prefix. `nativeCode` is the library's last error code when a
// library call failed, 0 when qiv raised the error itself.
class TamboroException : public std::runtime_error {
 public:
  TamboroException(TamboroErrorKind kind, std::string message, std::int32_t nativeCode);

  TamboroErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::int32_t nativeCode() const { return nativeCode_; }

 private:
  TamboroErrorKind kind_;
  std::string message_;
  std::int32_t nativeCode_;
};

}  // namespace qiv::tamboro
