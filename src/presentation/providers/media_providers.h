// The attachment media server of the open store and the one application-wide
// attachment playback. Main loop only.
#pragma once

#include <sigc++/sigc++.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "domain/entities/attachment.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class AttachmentMediaServer;
namespace domain {
class AttachmentRepository;
}
namespace tamboro {
struct AudioDevice;
}  // namespace tamboro
namespace audio {
class MemoPlayer;
class MemoPositionUpdates;
}  // namespace audio
namespace engine {
class AudioPlayer;
class AudioPlayerFactory;
}  // namespace engine

// The server of the open store (null while none is open), started when
// first read and stopped when the store changes. A server whose start
// failed, or whose listener died, is left not listening: readers start it
// again through `ensureStarted`.
extern const Provider<std::shared_ptr<AttachmentMediaServer>> attachmentMediaServerProvider;

// What is playing. `attachmentId` stays set while paused, ended or failed.
struct AudioPlayback {
  std::optional<std::int64_t> attachmentId;
  bool playing = false;
  std::chrono::milliseconds position{0};
  std::chrono::milliseconds duration{0};
  std::optional<std::string> error;

  struct Changes {
    std::optional<std::int64_t> attachmentId;
    std::optional<bool> playing;
    std::optional<std::chrono::milliseconds> position;
    std::optional<std::chrono::milliseconds> duration;
    std::optional<std::string> error;
  };
  // Fields not given keep their value.
  AudioPlayback copyWith(const Changes& changes) const;
  bool operator==(const AudioPlayback&) const = default;
};

// Plays audio attachments one at a time: voice memos natively on the
// chosen speaker, everything else (and every memo the voice engine
// refuses) through the audio player plug-in from media-server URLs.
class AudioPlaybackNotifier {
 public:
  using ServerSource = std::function<std::shared_ptr<AttachmentMediaServer>()>;
  // Where the native path gets a memo's bytes, its speaker and the voice
  // engine's player. Without a repository or a player every file goes to
  // the media server.
  struct NativeSource {
    std::function<std::shared_ptr<domain::AttachmentRepository>()> repository;
    std::function<Task<std::optional<tamboro::AudioDevice>>()> speaker;
    std::shared_ptr<audio::MemoPlayer> player;
  };

  AudioPlaybackNotifier(std::shared_ptr<engine::AudioPlayerFactory> factory, ServerSource server,
                        NativeSource native = {});
  ~AudioPlaybackNotifier();
  AudioPlaybackNotifier(const AudioPlaybackNotifier&) = delete;
  AudioPlaybackNotifier& operator=(const AudioPlaybackNotifier&) = delete;

  const AudioPlayback& value() const { return value_; }
  sigc::signal<void()>& signalChanged() { return changed_; }

  // Plays or pauses `attachment`; another one that was current stops first.
  Task<void> toggle(domain::Attachment attachment);
  Task<void> seek(std::chrono::milliseconds position);
  Task<void> stop();
  // `stop` when that attachment is current (playing, paused, ended or failed).
  Task<void> stopIfPlaying(std::int64_t attachmentId);

  static bool looksLikeMemo(const std::string& fileName);

 private:
  void set(AudioPlayback value);
  void quiet();
  // True without a player, or when its memo is over (or never began).
  bool nativeIdle() const;
  // True once the memo plays natively; false sends it to the media server.
  [[nodiscard]] Task<bool> playMemo(domain::Attachment attachment, std::uint64_t generation);
  engine::AudioPlayer* ensurePlayer();
  void handlePlayerError(const std::string& error);

  std::shared_ptr<engine::AudioPlayerFactory> factory_;
  ServerSource server_;
  std::unique_ptr<engine::AudioPlayer> player_;
  NativeSource nativeSource_;
  bool native_ = false;
  std::unique_ptr<audio::MemoPositionUpdates> nativePositions_;
  // Set by a seek while the memo is over; where its next start begins.
  std::optional<std::int64_t> pendingSeekId_;
  std::chrono::milliseconds pendingSeek_{0};
  AudioPlayback value_;
  // Bumped by every start and stop: a start that comes back from its wait
  // to find a newer one writes nothing and silences nothing.
  std::uint64_t generation_ = 0;
  sigc::signal<void()> changed_;
  LifetimeGuard lifetime_;
};

extern const NotifierProvider<AudioPlaybackNotifier> audioPlaybackProvider;

}  // namespace qiv
