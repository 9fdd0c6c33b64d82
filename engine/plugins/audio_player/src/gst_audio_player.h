// The audio player plug-in over a GStreamer playbin per player, audio only.
// Main loop only: the pipeline's bus is watched on the default main context,
// so every event is dispatched there.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>

#include "qiv/engine/plugins/audio_player.h"

namespace qiv::plugins {

class GstAudioPlayer final : public engine::AudioPlayer {
 public:
  // How long a source may take to open before its completion reports
  // failure; a stalled stream must not leave its caller waiting for ever.
  static constexpr guint kOpenTimeoutMs = 20000;
  // How often the position is reported while playing.
  static constexpr guint kPositionIntervalMs = 200;

  // `audioSink`: a GStreamer bin description for the output; the system's
  // default output when empty.
  explicit GstAudioPlayer(const std::string& audioSink);
  ~GstAudioPlayer() override;
  GstAudioPlayer(const GstAudioPlayer&) = delete;
  GstAudioPlayer& operator=(const GstAudioPlayer&) = delete;

  void setEvents(engine::AudioPlayerEvents events) override;
  void setReleaseMode(engine::AudioReleaseMode mode) override;
  void setSource(std::string source, Completion done) override;
  void play(std::string source, Completion done) override;
  void pause() override;
  void resume() override;
  void stop() override;
  void seek(std::chrono::milliseconds position) override;
  void release() override;
  engine::AudioPlayerState state() override;
  std::optional<std::chrono::milliseconds> position() override;
  std::optional<std::chrono::milliseconds> duration() override;

 private:
  void open(std::string source, Completion done, bool thenPlay);
  // Calls the pending completion later on the main loop with `error`.
  void failPendingLater(const std::string& error);
  void completePending(std::optional<std::string> error);
  void setState(engine::AudioPlayerState state);
  void scheduleStateEvent();
  // Emits what changed; false when a handler destroyed this player.
  bool emitState();
  bool emitDuration();
  bool emitPosition();
  void updatePositionTimer();
  // Back to READY (source kept) or NULL (source forgotten) per release mode.
  void rewind(bool keepSource);
  std::optional<std::chrono::milliseconds> queryPosition();

  static gboolean onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  bool handleMessage(GstMessage* message);
  static gboolean onPositionTick(gpointer self);
  static gboolean onStateIdle(gpointer self);
  static gboolean onOpenTimeout(gpointer self);

  GstElement* playbin_ = nullptr;  // owned; null when GStreamer has no playbin
  guint busWatch_ = 0;
  guint positionTimer_ = 0;
  guint stateIdle_ = 0;
  guint openTimer_ = 0;
  // Expires with the player, so that code after a call into a handler
  // can tell whether the handler destroyed it.
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  engine::AudioPlayerEvents events_;
  engine::AudioReleaseMode releaseMode_ = engine::AudioReleaseMode::release;
  std::string uri_;  // empty: no source
  engine::AudioPlayerState state_ = engine::AudioPlayerState::stopped;
  engine::AudioPlayerState emittedState_ = engine::AudioPlayerState::stopped;
  // The pipeline holds a prerolled source (PAUSED or PLAYING).
  bool prerolled_ = false;
  // A seek asked for before preroll is being applied; `pendingSeek_` holds
  // its target until it is done.
  bool seekInFlight_ = false;
  bool playWhenPrerolled_ = false;
  std::optional<std::chrono::milliseconds> pendingSeek_;
  std::optional<std::chrono::milliseconds> duration_;
  std::optional<std::chrono::milliseconds> emittedPosition_;
  Completion pending_;
};

class GstAudioPlayerFactory final : public engine::AudioPlayerFactory {
 public:
  // `audioSink` as for GstAudioPlayer, used by every player.
  explicit GstAudioPlayerFactory(std::string audioSink);

  std::unique_ptr<engine::AudioPlayer> createPlayer() override;

 private:
  std::string audioSink_;  // fixed after construction
};

}  // namespace qiv::plugins
