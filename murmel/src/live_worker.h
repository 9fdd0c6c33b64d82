// The live transcription worker: one thread per session, the only thread
// that calls the speech library's streaming functions. It and its caller
// share nothing but copied messages.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/annotated_mutex.h"

namespace qiv::murmel {

// One message; `tag` first, then the payload that the tag carries.
struct LiveMessage {
  std::string tag;             // "ready", "start", "started", "feed", "partial", "stop", "final", "error"
  std::string text;            // start parameters, partial or final text, error message
  std::vector<std::uint8_t> bytes;  // "feed": 16-bit little-endian mono samples at 16 kHz
  size_t offset = 0;           // "feed": where the samples start inside `bytes`
};

// A queue one thread reads and any thread writes. Closed queues drop writes.
class MessageChannel {
 public:
  void post(LiveMessage message);
  // Blocks until a message arrives; nullopt once closed and drained.
  std::optional<LiveMessage> take();
  void close();

 private:
  Mutex mutex_;
  CondVar ready_;
  std::deque<LiveMessage> queue_ QIV_GUARDED_BY(mutex_);
  bool closed_ QIV_GUARDED_BY(mutex_) = false;
};

// The streaming functions, as the worker calls them.
struct StreamFunctions {
  char* (*start)(const char*) = nullptr;
  char* (*feed)(const float*, std::int32_t) = nullptr;
  char* (*stop)() = nullptr;
};

// Opens the speech library ("libmurmel.so", or the path set for tests) and
// finds the three streaming functions; nullopt and `error` when it cannot.
std::optional<StreamFunctions> openStreamFunctions(std::string& error);
// The `request` function of the same library, or null and `error`.
char* (*openRequestFunction(std::string& error))(const char*);
void setLibraryPathForTesting(std::string path);

// The worker's body. `reply` posts a message to the caller (from this
// thread). It answers "ready", handles `own` until "stop", and never dies
// silently: a library it cannot open or a reply it cannot read becomes an
// "error" message.
void liveWorker(const std::function<void(LiveMessage)>& reply, MessageChannel& own);

// The carry of odd bytes between feeds, for the worker and its tests: the
// samples of `bytes` (from `offset`) after a held byte, as floats in -1..1.
struct ByteCarry {
  int pendingByte = -1;
  std::vector<float> take(const std::vector<std::uint8_t>& bytes, size_t offset);
};

}  // namespace qiv::murmel
