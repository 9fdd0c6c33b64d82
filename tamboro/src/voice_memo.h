// A memo stream of libtamboro with its length and rate. Immutable; any thread
// may hold one, but its library calls are main loop only. The stream
// operations need a loaded library, not an initialised engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace qiv::tamboro {

// Bytes that are not a memo stream.
class MemoFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VoiceMemo {
 public:
  // Throws MemoFormatError "not a tamboro recording" for bytes the library
  // refuses; TamboroLoadError when the library cannot be loaded.
  explicit VoiceMemo(std::vector<std::uint8_t> bytes);

  // nullopt for empty bytes (without loading the library) and for bytes the
  // library refuses.
  static std::optional<VoiceMemo> tryParse(const std::vector<std::uint8_t>& bytes);
  // The same for an Ogg Opus file, imported into a memo stream first.
  static std::optional<VoiceMemo> tryParseOgg(const std::vector<std::uint8_t>& bytes);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::chrono::milliseconds duration() const { return duration_; }
  std::int32_t sampleRate() const { return sampleRate_; }

  // The memo as an Ogg Opus file. Throws TamboroException (failed) "the
  // recording could not be framed as Ogg Opus".
  std::vector<std::uint8_t> oggBytes() const;
  // Mono signed 16-bit samples at 16 kHz. Throws TamboroException (failed)
  // "the recording could not be decoded".
  [[nodiscard]] Task<std::vector<std::int16_t>> decodeToPcm() const;

  // "VoiceMemo(<ms> ms, <n> bytes, <rate> Hz)"
  std::string toString() const;

 private:
  VoiceMemo(std::vector<std::uint8_t> bytes, std::chrono::milliseconds duration, std::int32_t rate);
  std::vector<std::uint8_t> bytes_;
  std::chrono::milliseconds duration_{0};
  std::int32_t sampleRate_ = 0;
};

}  // namespace qiv::tamboro
