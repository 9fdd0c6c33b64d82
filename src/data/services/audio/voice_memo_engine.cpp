/*
 * Records voice memos through the recorder of an audio facade, the injected one or else the shared
 * instance. start initialises the facade and settles the sample rate before recording begins;
 * stop, cancel and the two readings then act on that same recorder.
 */
#include "data/services/audio/voice_memo_engine.h"

#include "tamboro/src/tamboro.h"

namespace qiv::audio {

TamboroEngine::TamboroEngine(tamboro::Tamboro* facade) : facade_(facade) {}

tamboro::Tamboro& TamboroEngine::facade() { return facade_ ? *facade_ : tamboro::Tamboro::instance(); }

Task<bool> TamboroEngine::hasPermission() { co_return true; }

Task<void> TamboroEngine::start(std::optional<AudioDevice> device) {
  auto& f = facade();
  co_await f.initialize();
  auto settings = f.settings();
  // Settings are applied only when the rate differs, and before the recorder starts, so that the
  // new capture uses them.
  if (settings.sampleRate != 16000) co_await f.applySettings(settings.withSampleRate(16000));
  co_await f.recorder().start(std::move(device));
}

Task<std::optional<VoiceMemoCapture>> TamboroEngine::stop() {
  tamboro::VoiceMemo memo = co_await facade().recorder().stop();
  if (memo.duration().count() == 0) co_return std::nullopt;
  co_return VoiceMemoCapture{memo.oggBytes(), memo.duration()};
}

Task<void> TamboroEngine::cancel() { co_await facade().recorder().cancel(); }

Task<void> TamboroEngine::dispose() {
  // Cancels only a recording in progress; in other states the recorder is left as it is.
  if (facade().recorder().state() == tamboro::RecorderState::recording) co_await facade().recorder().cancel();
}

std::chrono::milliseconds TamboroEngine::elapsed() { return facade().recorder().duration(); }
double TamboroEngine::level() { return facade().recorder().level(); }

}  // namespace qiv::audio
