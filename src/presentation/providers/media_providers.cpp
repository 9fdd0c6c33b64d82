/*
 * Runs application-wide audio playback over two paths and publishes one value describing it. A
 * toggle first decides whether it only pauses or resumes the current attachment; otherwise it
 * silences what sounds, tries file names that look like memos on the native player, and falls back
 * to the plug-in player with a media-server URL. Both players report back into the same value, and
 * a flag tells which of them owns it. Since starts wait on loading and devices, each carries a
 * generation number and gives way when a newer start or stop has raised the counter.
 */
#include "presentation/providers/media_providers.h"

#include <glib.h>

#include <algorithm>
#include <exception>

#include "core/async/callback_operation.h"
#include "core/async/spawn.h"
#include "data/services/audio/memo_player.h"
#include "data/services/media/attachment_media_server.h"
#include "domain/repositories/attachment_repository.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/providers/voice_memo_notifier.h"
#include "presentation/providers/audio_check_notifier.h"
#include "qiv/engine/plugins/audio_player.h"

namespace qiv {

using std::chrono::milliseconds;

namespace {
// Shown when there is no URL or no player to start with; the other text is for a player that was
// asked to play and failed.
constexpr const char* kUnavailable = "Playback is unavailable";
constexpr const char* kCannotPlay = "Cannot play this file";
}  // namespace

const Provider<std::shared_ptr<AttachmentMediaServer>> attachmentMediaServerProvider(
    "attachmentMediaServerProvider", [](ProviderRef& ref) -> std::shared_ptr<AttachmentMediaServer> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return nullptr;
      auto server = std::make_shared<AttachmentMediaServer>(*database);
      // A failed start must not escape the provider, so the server is handed out even then.
      try {
        server->start();
      } catch (const std::exception& error) {
        // Left not listening: the playback that reads it retries the start
        // and reports the failure.
        g_printerr("Attachment media server: %s\n", error.what());
      }
      ref.onDispose([server] { server->stop(); });
      return server;
    });

// An empty field means "keep", so this cannot clear an error or the attachment. After a failure, a
// copy with playing set to true would still carry the error text; starts and stops therefore
// assign a fresh value to get rid of it.
AudioPlayback AudioPlayback::copyWith(const Changes& changes) const {
  AudioPlayback next = *this;
  if (changes.attachmentId) next.attachmentId = changes.attachmentId;
  if (changes.playing) next.playing = *changes.playing;
  if (changes.position) next.position = *changes.position;
  if (changes.duration) next.duration = *changes.duration;
  if (changes.error) next.error = changes.error;
  return next;
}

AudioPlaybackNotifier::AudioPlaybackNotifier(std::shared_ptr<engine::AudioPlayerFactory> factory,
                                             ServerSource server, NativeSource native)
    : factory_(std::move(factory)), server_(std::move(server)), nativeSource_(std::move(native)) {}

AudioPlaybackNotifier::~AudioPlaybackNotifier() {
  // The handlers capture this object, so they are detached before the player is torn down, in case
  // it still reports something while closing.
  if (player_) player_->setEvents({});
  player_.reset();
  // The memo itself keeps sounding: the voice engine outlives the store.
  nativePositions_.reset();
}

bool AudioPlaybackNotifier::nativeIdle() const {
  return !nativeSource_.player || nativeSource_.player->idle();
}

// Equal values are dropped, so a player repeating the same position or state does not wake the
// listeners.
void AudioPlaybackNotifier::set(AudioPlayback value) {
  if (value == value_) return;
  value_ = std::move(value);
  changed_.emit();
}

// Judges by the text after the last dot, ignoring ASCII case: "note.OPUS" gives true,
// "clip.ogg.mp3" and "README" give false. A true answer only means the native path is tried; the
// player still decides whether the content is a memo.
bool AudioPlaybackNotifier::looksLikeMemo(const std::string& fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = fileName.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
  return extension == "opus" || extension == "ogg" || extension == "oga";
}

// Creates the plug-in player on first need and keeps it for later files. Null means there is no
// factory or it made nothing, and the next call tries again.
engine::AudioPlayer* AudioPlaybackNotifier::ensurePlayer() {
  if (player_) return player_.get();
  if (!factory_) return nullptr;
  player_ = factory_->createPlayer();
  if (!player_) return nullptr;
  // The source stays after a stop or the end, so a later resume plays it
  // again.
  player_->setReleaseMode(engine::AudioReleaseMode::stop);
  player_->setEvents({
      .stateChanged =
          [this](engine::AudioPlayerState state) {
            // Late reports that arrive after a stop find no attachment and are ignored, so they
            // cannot bring the cleared value back to life.
            if (value_.attachmentId) set(value_.copyWith({.playing = state == engine::AudioPlayerState::playing}));
          },
      .durationChanged =
          [this](milliseconds duration) {
            if (value_.attachmentId) set(value_.copyWith({.duration = duration}));
          },
      .positionChanged =
          [this](milliseconds position) {
            if (value_.attachmentId) set(value_.copyWith({.position = position}));
          },
      .completed = [this] { set(value_.copyWith({.playing = false, .position = milliseconds(0)})); },
      .error = [this](const std::string& error) { handlePlayerError(error); },
  });
  return player_.get();
}

void AudioPlaybackNotifier::handlePlayerError(const std::string& error) {
  g_print("Audio playback failed: %s\n", error.c_str());
  // The attachment stays current with its error set, which makes the next toggle of it start
  // afresh instead of resuming.
  if (value_.attachmentId) set(value_.copyWith({.playing = false, .error = std::string(kCannotPlay)}));
}

// Silences whichever path is sounding without touching the published value or a pending seek, so a
// restart of an ended memo can still use that seek.
void AudioPlaybackNotifier::quiet() {
  if (native_) {
    // Cleared before the stop is sent, together with the position updates, so that nothing from
    // the old memo is written into the value while the engine winds down.
    native_ = false;
    nativePositions_.reset();
    // The memo goes silent now, whatever the engine answers.
    spawn([](std::shared_ptr<audio::MemoPlayer> player) -> Task<void> {
      try {
        co_await player->stop();
      } catch (const std::exception&) {
      }
    }(nativeSource_.player));
  }
  if (player_) player_->stop();
}

Task<bool> AudioPlaybackNotifier::playMemo(domain::Attachment attachment, std::uint64_t generation) {
  std::shared_ptr<domain::AttachmentRepository> repository =
      nativeSource_.repository ? nativeSource_.repository() : nullptr;
  // Local copies of the shared pointers keep the repository and player usable across the waits
  // below, even if the notifier goes away.
  std::shared_ptr<audio::MemoPlayer> player = nativeSource_.player;
  if (!repository || !player) co_return false;
  LifetimeToken alive = lifetime_.token();
  // Liveness is tested first because the counter belongs to the notifier. For example, a start
  // holding generation 5 finds 6 after another toggle and knows it has been replaced.
  auto current = [this, alive, generation] { return alive.alive() && generation == generation_; };
  try {
    domain::Attachment loaded = co_await repository->loadAttachmentContent(attachment);
    // Without content there is nothing to play natively, so the media server gets its turn.
    if (!loaded.content || loaded.content->empty()) co_return false;
    std::optional<tamboro::AudioDevice> speaker;
    if (nativeSource_.speaker) speaker = co_await nativeSource_.speaker();
    // A later toggle or stop took over meanwhile: it reports "played" so
    // that this start leaves everything to it.
    if (!current()) co_return true;
    const std::optional<milliseconds> started = co_await player->start(std::move(*loaded.content), speaker);
    if (!started) co_return false;  // not a memo
    const milliseconds length = *started;
    if (!current()) {
      co_await player->stop();
      co_return true;
    }
    milliseconds start{0};
    // Only a position strictly inside the memo is used. With a 30 s memo, a pending 12 s starts
    // there, while a pending 30 s starts from the beginning.
    if (pendingSeekId_ == attachment.id && pendingSeek_ > milliseconds(0) && pendingSeek_ < length) {
      co_await player->seek(pendingSeek_);
      start = pendingSeek_;
    }
    // Dropped whether or not it was used, so it applies to one start at most.
    pendingSeekId_.reset();
    native_ = true;
    set(AudioPlayback{.attachmentId = attachment.id, .playing = true, .position = start, .duration = length});
    const std::int64_t id = attachment.id;
    nativePositions_ = player->positionUpdates(
        [this, id](milliseconds position) {
          // Both callbacks check the owner and the attachment, so a report from a memo that is no
          // longer current is ignored. At the end the native flag stays set, which lets a seek or
          // toggle recognise an ended memo.
          if (native_ && value_.attachmentId == id) set(value_.copyWith({.position = position}));
        },
        [this, id] {
          if (native_ && value_.attachmentId == id) set(value_.copyWith({.playing = false, .position = milliseconds(0)}));
        });
    co_return true;
  } catch (const std::exception& error) {
    g_print("Memo playback failed, falling back: %s\n", error.what());
  }
  // Only a start that is still current may write the flag; otherwise it could belong to a newer
  // one.
  if (current()) native_ = false;
  co_return false;
}

// Handles three cases in order: pause or resume on the native path, pause or resume on the
// plug-in, and a full start. An ended memo fails the first test because its player is idle and the
// second because the native flag is still set, so it starts again.
Task<void> AudioPlaybackNotifier::toggle(domain::Attachment attachment) {
  const bool same = value_.attachmentId == attachment.id;
  if (same && native_ && !nativeIdle()) {
    // The engine's own errors reach the caller; the value keeps what it had.
    if (value_.playing) {
      co_await nativeSource_.player->pause();
    } else {
      co_await nativeSource_.player->resume();
    }
    set(value_.copyWith({.playing = !value_.playing}));
    co_return;
  }
  // A current attachment with an error skips this, since resuming would not recover it. The
  // playing flag is not written here; the player's state event does that.
  if (same && !native_ && !value_.error) {
    engine::AudioPlayer* player = ensurePlayer();
    if (!player) co_return;
    if (value_.playing) {
      player->pause();
    } else {
      player->resume();
    }
    co_return;
  }
  quiet();
  // Raised after silencing and before the first wait, so every earlier start still waiting sees
  // itself as outdated.
  const std::uint64_t generation = ++generation_;
  LifetimeToken alive = lifetime_.token();
  if (looksLikeMemo(attachment.filename)) {
    const bool played = co_await playMemo(attachment, generation);
    // Falls through to the media server only when the memo path declined and this start is still
    // the current one.
    if (!alive.alive() || generation != generation_ || played) co_return;
  }
  std::optional<std::string> url;
  try {
    std::shared_ptr<AttachmentMediaServer> server = server_ ? server_() : nullptr;
    if (server) {
      // A server whose listener failed, or that could not bind before, is
      // started again here; a failure to bind ends in the message below.
      server->start();
      url = server->urlFor(attachment.worldId.value, attachment.filename);
    }
  } catch (const std::exception& error) {
    g_print("Attachment media server: %s\n", error.what());
  }
  // The plug-in player is not even created when there is no URL to give it.
  engine::AudioPlayer* player = url ? ensurePlayer() : nullptr;
  if (!player) {
    set(value_.copyWith({.attachmentId = attachment.id, .playing = false, .error = std::string(kUnavailable)}));
    co_return;
  }
  set(AudioPlayback{.attachmentId = attachment.id, .playing = true});
  // Waits for the player's completion callback; an empty result means success, and a text is the
  // reason it failed. The URL lives in this coroutine's frame, so it stays valid through the wait.
  const std::optional<std::string> failure = co_await callbackOperation<std::optional<std::string>>(
      [&](auto done) { player->play(*url, std::move(done)); });
  // A later toggle or stop owns the player now: this start writes nothing.
  if (!alive.alive() || generation != generation_) co_return;
  if (failure) {
    g_print("Audio playback failed: %s\n", failure->c_str());
    set(value_.copyWith({.playing = false, .error = std::string(kCannotPlay)}));
  }
}

// The new position is published first, so a view shows it without waiting for the player.
Task<void> AudioPlaybackNotifier::seek(milliseconds position) {
  if (!value_.attachmentId) co_return;
  set(value_.copyWith({.position = position}));
  if (native_) {
    if (nativeIdle()) {
      // The memo is over: its next start begins here.
      pendingSeekId_ = value_.attachmentId;
      // Kept with the attachment's id, so starting a different memo does not begin at this
      // position.
      pendingSeek_ = position;
    } else {
      co_await nativeSource_.player->seek(position);
    }
    co_return;
  }
  if (player_) player_->seek(position);
}

Task<void> AudioPlaybackNotifier::stop() {
  // Comes first, so a start still waiting on its content or device finds itself replaced and does
  // not publish.
  ++generation_;
  quiet();
  pendingSeekId_.reset();
  set(AudioPlayback{});
  co_return;
}

Task<void> AudioPlaybackNotifier::stopIfPlaying(std::int64_t attachmentId) {
  if (value_.attachmentId == attachmentId) co_await stop();
}

const NotifierProvider<AudioPlaybackNotifier> audioPlaybackProvider(
    "audioPlaybackProvider", [](ProviderRef& ref) {
      // Watched, so a new factory rebuilds the notifier. The server, repository and speaker are
      // looked up through the container at each start instead, which follows a change of database
      // without a rebuild.
      std::shared_ptr<engine::AudioPlayerFactory> factory = ref.watch(audioPlayerFactoryProvider);
      ProviderContainer& container = ref.container();
      return std::make_unique<AudioPlaybackNotifier>(
          std::move(factory), [&container] { return container.read(attachmentMediaServerProvider); },
          AudioPlaybackNotifier::NativeSource{
              .repository = [&container] { return container.read(attachmentRepositoryProvider); },
              .speaker = [&container] { return selectedSpeaker(container); },
              .player = container.read(memoPlayerProvider),
          });
    });

}  // namespace qiv
