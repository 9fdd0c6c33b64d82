// One memo recording: capture through a VoiceMemoEngine, a progress report
// every `progressInterval`, the 30-minute limit flag, and the finished memo
// with its file name. Main loop only; one recorder per recording.
#pragma once

#include <glib.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/scoped_connection.h"
#include "data/services/audio/voice_memo_engine.h"

namespace qiv::audio {

struct VoiceMemoProgress {
  std::chrono::milliseconds elapsed{0};
  double level = 0;  // 0 to 1
};

// The finished memo, owned by the caller of stop().
struct VoiceMemo {
  std::vector<std::uint8_t> oggBytes;  // stored as the attachment's content
  std::chrono::milliseconds duration{0};
  std::string fileName;  // "memo 2025-03-05 14-07-09.opus"
};

// A start while a recording runs.
class RecorderStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// "memo <year>-<MM>-<DD> <hh>-<mm>-<ss>.opus" in local time.
std::string filenameFor(std::chrono::system_clock::time_point time);

class VoiceMemoRecorder {
 public:
  struct Options {
    std::unique_ptr<VoiceMemoEngine> engine;  // null: a TamboroEngine
    std::function<std::chrono::system_clock::time_point()> clock;  // null: the system's
    std::chrono::milliseconds maxDuration{std::chrono::minutes(30)};
    std::chrono::milliseconds progressInterval{100};
  };
  VoiceMemoRecorder();
  explicit VoiceMemoRecorder(Options options);
  ~VoiceMemoRecorder();
  VoiceMemoRecorder(const VoiceMemoRecorder&) = delete;
  VoiceMemoRecorder& operator=(const VoiceMemoRecorder&) = delete;

  [[nodiscard]] Task<bool> hasPermission() { return engine_->hasPermission(); }
  // Throws RecorderStateError "already recording" while active; engine
  // errors pass through and leave the recorder inactive.
  [[nodiscard]] Task<void> start(std::optional<AudioDevice> device);
  // nullopt when not recording, or for a memo that is empty or under 300 ms.
  [[nodiscard]] Task<std::optional<VoiceMemo>> stop();
  // Discards the recording; never throws.
  [[nodiscard]] Task<void> cancel();
  // Cancels, closes the progress stream, disposes of the engine.
  [[nodiscard]] Task<void> dispose();

  bool isActive() const { return active_; }
  // Set by the first report at or past maxDuration; the recorder goes on.
  bool reachedLimit() const { return reachedLimit_; }

  // Progress listeners; late ones miss earlier reports. onError gets a
  // failed tick's error (the recording goes on); onClosed runs at dispose.
  struct Listener {
    std::function<void(const VoiceMemoProgress&)> onReport;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onClosed;
  };
  int listen(Listener listener);
  void unlisten(int id);

 private:
  void tick();
  void stopTicker();

  std::unique_ptr<VoiceMemoEngine> engine_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::chrono::milliseconds maxDuration_;
  std::chrono::milliseconds progressInterval_;
  bool active_ = false;
  bool reachedLimit_ = false;
  bool closed_ = false;
  std::optional<std::chrono::system_clock::time_point> startTime_;
  ScopedConnection ticker_;
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
};

}  // namespace qiv::audio
