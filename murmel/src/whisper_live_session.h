// One live transcription session on a worker thread of its own. Main loop
// only; the worker is reached by messages alone.
//
// The speech library keeps one stream for the whole process, so sessions of
// different callers would garble each other: sessions queue process-wide,
// and a session waits in startWhisperLiveSession until the one before it
// has ended.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace qiv::murmel {

// A failure of the speech library; what() is its message.
class WhisperException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The start parameters as JSON text, keys in the library's order.
std::string startParametersJson(const std::string& language, const std::string& modelPath);

class WhisperLiveSession {
 public:
  struct State;
  explicit WhisperLiveSession(std::shared_ptr<State> state);
  // Ends the worker when the session did not end by itself.
  ~WhisperLiveSession();
  WhisperLiveSession(const WhisperLiveSession&) = delete;
  WhisperLiveSession& operator=(const WhisperLiveSession&) = delete;

  // Posts samples (16-bit little-endian mono, 16 kHz, from `offset`) unless
  // stopped; returns at once.
  void feed(std::vector<std::uint8_t> bytes, size_t offset = 0);
  // The final text. The first call posts "stop"; every call gives the same
  // text. A worker that failed or died gives the last partial text.
  [[nodiscard]] Task<std::string> stop();

 private:
  std::shared_ptr<State> state_;
};

// Opens a session once every earlier session of the process has ended.
// Throws WhisperException with the library's message when the stream cannot
// start or the worker cannot run.
[[nodiscard]] Task<std::unique_ptr<WhisperLiveSession>> startWhisperLiveSession(std::string language,
                                                                                std::string modelPath);

}  // namespace qiv::murmel
