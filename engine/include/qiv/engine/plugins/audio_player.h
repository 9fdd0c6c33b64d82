// Audio playback of a file or URL on the system's default output.
//
// The plug-in is a factory: each `AudioPlayer` it creates plays one source at
// a time and is independent of the others and of the factory.
//
// Main loop only. Events are delivered on the main loop, never from inside a
// call on the player, and never after the player is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qiv/engine/plugin_registry.h"

namespace qiv::engine {

enum class AudioPlayerState {
  // No source, or a source that is not playing and starts from its
  // beginning (or from the last seek) on `resume`.
  stopped,
  playing,
  paused,
  // The source played to its end.
  completed,
};

// What becomes of the source when playback stops or completes.
enum class AudioReleaseMode {
  // It is forgotten: `resume` then does nothing until a new source is set.
  release,
  // It is kept: `resume` plays it again from the beginning.
  stop,
};

// Any member may be empty.
struct AudioPlayerEvents {
  std::function<void(AudioPlayerState)> stateChanged;
  // The length of the source, once known and whenever it changes.
  std::function<void(std::chrono::milliseconds)> durationChanged;
  // Several times a second while playing, and after a seek.
  std::function<void(std::chrono::milliseconds)> positionChanged;
  // The source played to its end; `stateChanged(completed)` follows.
  std::function<void()> completed;
  // A failure during playback (not one reported to a pending completion);
  // the player is then stopped and has no source. The text is for
  // diagnostics.
  std::function<void(const std::string& message)> error;
};

class AudioPlayer {
 public:
  // nullopt on success, else a diagnostic text.
  using Completion = std::function<void(std::optional<std::string> error)>;

  // Stops playback and frees the source. A completion still pending is
  // called later on the main loop with an error.
  virtual ~AudioPlayer();

  // Replaces the event handlers.
  virtual void setEvents(AudioPlayerEvents events) = 0;
  // Default: release.
  virtual void setReleaseMode(AudioReleaseMode mode) = 0;

  // Opens `source` (an absolute path, or a URI such as file:// or http://)
  // paused at its beginning. `done` is called exactly once, later on the
  // main loop: when the source is ready (its duration, when it has one, is
  // known then), when it cannot be played, or with an error when a later
  // source, `release` or the destruction of the player replaces it first.
  virtual void setSource(std::string source, Completion done) = 0;
  // Opens `source` as `setSource` does and plays it; `done` is called when
  // playback has started or failed.
  virtual void play(std::string source, Completion done) = 0;

  virtual void pause() = 0;
  // Plays the current source from where it is (from its beginning after a
  // stop or completion); nothing without a source.
  virtual void resume() = 0;
  // Stops playback and moves back to the beginning; the release mode decides
  // whether the source is kept.
  virtual void stop() = 0;
  // Moves to `position`, clamped to the source; a stopped player starts
  // from there on `resume`. Nothing without a source.
  virtual void seek(std::chrono::milliseconds position) = 0;
  // Forgets the source and frees what playing it held.
  virtual void release() = 0;

  virtual AudioPlayerState state() = 0;
  // The current position; nullopt without a source or while it is unknown.
  virtual std::optional<std::chrono::milliseconds> position() = 0;
  // The length of the source; nullopt without a source or while unknown
  // (e.g. a stream).
  virtual std::optional<std::chrono::milliseconds> duration() = 0;
};

class AudioPlayerFactory : public Plugin {
 public:
  ~AudioPlayerFactory() override;

  // A new player with no source. The caller owns it; it may outlive the
  // factory.
  virtual std::unique_ptr<AudioPlayer> createPlayer() = 0;
};

}  // namespace qiv::engine
