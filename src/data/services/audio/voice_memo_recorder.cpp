/*
 * Runs a recording on a capture engine and tells listeners how it goes. start brings up the engine
 * and then a repeating timer, whose ticks read elapsed time and level and pass them on; stop and
 * cancel clear the active flag and end the timer before they wait for the engine. dispose cancels,
 * tells the listeners that the stream is closed, and then disposes of the engine.
 */
#include "data/services/audio/voice_memo_recorder.h"

#include <cstdio>

#include "core/async/timer_source.h"
#include "core/utils/qiv_date_utils.h"

namespace qiv::audio {

std::string filenameFor(std::chrono::system_clock::time_point time) {
  const LocalDateTime local = LocalDateTime::fromInstant(std::chrono::floor<std::chrono::microseconds>(time));
  char buf[64];
  // Zero padding keeps names of four-digit years in time order when sorted as text.
  std::snprintf(buf, sizeof buf, "memo %d-%02d-%02d %02d-%02d-%02d.opus", local.year, local.month, local.day,
                local.hour, local.minute, local.second);
  return buf;
}

VoiceMemoRecorder::VoiceMemoRecorder() : VoiceMemoRecorder(Options{}) {}

VoiceMemoRecorder::VoiceMemoRecorder(Options options)
    : engine_(options.engine ? std::move(options.engine) : std::make_unique<TamboroEngine>()),
      clock_(options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); }),
      maxDuration_(options.maxDuration),
      progressInterval_(options.progressInterval) {}

VoiceMemoRecorder::~VoiceMemoRecorder() { stopTicker(); }

Task<void> VoiceMemoRecorder::start(std::optional<AudioDevice> device) {
  if (active_) throw RecorderStateError("already recording");
  co_await engine_->start(std::move(device));
  // State changes only after the engine has started, so an engine error leaves the recorder
  // inactive and without a ticker.
  reachedLimit_ = false;
  active_ = true;
  startTime_ = clock_();
  stopTicker();
  ticker_ = startTimer(progressInterval_, [this] {
    tick();
    return true;
  });
}

void VoiceMemoRecorder::tick() {
  if (!active_) return;
  VoiceMemoProgress report;
  try {
    report.elapsed = engine_->elapsed();
    report.level = engine_->level();
  } catch (...) {
    if (closed_) return;
    auto error = std::current_exception();
    // Iterates over a copy, so a callback may call listen or unlisten without upsetting the loop;
    // a listener removed meanwhile is still called in this round.
    for (auto& [id, l] : std::map(listeners_))
      if (l.onError) l.onError(error);
    return;
  }
  // Set before the reports go out, so a listener can already see the limit in reachedLimit().
  if (report.elapsed >= maxDuration_) reachedLimit_ = true;
  if (closed_) return;
  for (auto& [id, l] : std::map(listeners_))
    if (l.onReport) l.onReport(report);
}

void VoiceMemoRecorder::stopTicker() {
  ticker_.disconnect();
}

Task<std::optional<VoiceMemo>> VoiceMemoRecorder::stop() {
  if (!active_) co_return std::nullopt;
  // Cleared before the wait, so a second stop or cancel in the meantime returns early.
  active_ = false;
  stopTicker();
  auto capture = co_await engine_->stop();
  // A capture of 299 ms is dropped, one of 300 ms is kept.
  if (!capture || capture->oggBytes.empty() || capture->duration < std::chrono::milliseconds(300))
    co_return std::nullopt;
  co_return VoiceMemo{std::move(capture->oggBytes), capture->duration, filenameFor(startTime_ ? *startTime_ : clock_())};
}

Task<void> VoiceMemoRecorder::cancel() {
  if (!active_) co_return;
  active_ = false;
  stopTicker();
  try {
    co_await engine_->cancel();
  } catch (...) {
    // Discarding is best effort: the recording is gone for the caller either way.
  }
}

Task<void> VoiceMemoRecorder::dispose() {
  co_await cancel();
  stopTicker();
  if (!closed_) {
    // Set before the callbacks run, so a listener added from onClosed is not stored.
    closed_ = true;
    for (auto& [id, l] : std::map(listeners_))
      if (l.onClosed) l.onClosed();
    listeners_.clear();
  }
  co_await engine_->dispose();
}

int VoiceMemoRecorder::listen(Listener listener) {
  int id = nextListener_++;
  // After dispose the caller still gets an id, but the listener is dropped and hears nothing.
  if (!closed_) listeners_.emplace(id, std::move(listener));
  return id;
}

void VoiceMemoRecorder::unlisten(int id) { listeners_.erase(id); }

}  // namespace qiv::audio
