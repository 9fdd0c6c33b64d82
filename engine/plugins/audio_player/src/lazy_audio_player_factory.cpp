#include "lazy_audio_player_factory.h"

#include <glib.h>

#include <utility>

#include "gst_audio_backend.h"
#include "qiv/engine/plugin_backend.h"
#include "qiv/plugins/audio_player_plugin.h"

namespace qiv::plugins {

namespace {

using engine::AudioPlayerState;

constexpr const char* kUnavailable = "Audio playback is unavailable";

// Stands in for a player when the backend is missing: it has no source and
// fails every open, always later on the main loop, also after its own
// destruction (the completion then travels alone).
class UnavailableAudioPlayer final : public engine::AudioPlayer {
 public:
  void setEvents(engine::AudioPlayerEvents) override {}
  void setReleaseMode(engine::AudioReleaseMode) override {}
  // Fails through the idle queue, so the caller's completion never runs inside its own call.
  void setSource(std::string, Completion done) override { failLater(std::move(done)); }
  void play(std::string, Completion done) override { failLater(std::move(done)); }
  void pause() override {}
  void resume() override {}
  void stop() override {}
  void seek(std::chrono::milliseconds) override {}
  void release() override {}
  AudioPlayerState state() override { return AudioPlayerState::stopped; }
  std::optional<std::chrono::milliseconds> position() override { return std::nullopt; }
  std::optional<std::chrono::milliseconds> duration() override { return std::nullopt; }

 private:
  static void failLater(Completion done) {
    // The completion moves to the heap and belongs to the idle source. The destroy notify frees
    // it, even if the source is removed before it has run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* completion = static_cast<Completion*>(data);
          if (*completion) (*completion)(std::string(kUnavailable));
          return G_SOURCE_REMOVE;
        },
        new Completion(std::move(done)), [](gpointer data) { delete static_cast<Completion*>(data); });
  }
};

}  // namespace

LazyAudioPlayerFactory::LazyAudioPlayerFactory(std::string audioSink) : audioSink_(std::move(audioSink)) {}

LazyAudioPlayerFactory::~LazyAudioPlayerFactory() = default;

std::unique_ptr<engine::AudioPlayer> LazyAudioPlayerFactory::createPlayer() {
  if (!backendTried_) {
    // Set before the attempt, so a failure is remembered and not retried for each player.
    backendTried_ = true;
    auto create = reinterpret_cast<QivGstAudioBackendNew>(engine::openBackendModuleSymbol(
        reinterpret_cast<const void*>(&qiv_audio_player_plugin_register_with_registrar), QIV_GST_AUDIO_BACKEND_FILE,
        QIV_GST_AUDIO_BACKEND_SYMBOL));
    // A null symbol or a null result from it both leave `backend_` null.
    if (create != nullptr) backend_.reset(create(audioSink_.c_str()));
  }
  if (backend_ == nullptr) return std::make_unique<UnavailableAudioPlayer>();
  return backend_->createPlayer();
}

}  // namespace qiv::plugins
